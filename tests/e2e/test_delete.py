"""The delete command on real trees: what goes, what stays (links, mounts, filtered and
undeletable entries), the error lines, the summary and the exit status; and the wipe, which
must leave none of a file's old bytes on the device."""
import os
import shutil
import subprocess
import uuid

import pytest

import trees


def delete(trx, *args):
    return trx.run("/cmd=delete", *args)


def summary_line(out, key):
    for line in out.splitlines():
        if line.startswith(key):
            return line
    return None


TREE = {"a/b/f1": b"12345", "a/f2": b"x" * 1000, "c/f3": b"", "top": b"top"}


def test_delete_removes_tree_with_read_only_entries(nobody_trx):
    """Read-only files and directories go too (here for a user who is not root)."""
    root = nobody_trx.root / "victim"
    trees.build(root, TREE)
    os.chmod(root / "a" / "b" / "f1", 0o444)
    os.chmod(root / "top", 0o400)
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            os.lchown(os.path.join(dirpath, name), 65534, 65534)
    os.lchown(root, 65534, 65534)
    os.chmod(root / "a" / "b", 0o555)
    os.chmod(root / "c", 0o500)
    os.chmod(root, 0o555)
    os.chmod(nobody_trx.root, 0o777)
    r = delete(nobody_trx, root)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    assert not root.exists()
    out = r.stdout.decode()
    assert "\n No Errors\n" in out
    assert summary_line(out, "DelFiles") == "DelFiles   = 4 (4)"
    assert summary_line(out, "TotalDel") == "TotalDel   = 0.0 MiB"
    assert "Result : (ErrFiles : 0 / ErrDirs : 0) at " in out


def test_delete_single_file_and_missing_root(trx, tmp_path):
    f = tmp_path / "one"
    f.write_bytes(b"abc")
    r = delete(trx, f)
    assert r.returncode == 0, r.stderr.decode()
    assert not f.exists()
    assert summary_line(r.stdout.decode(), "DelFiles") == "DelFiles   = 1 (0)"

    r = delete(trx, f)
    assert r.returncode == 255
    assert r.stderr.decode() == f"FindFirstFileEx(del)(No such file or directory 2) : {f}\n"


def test_delete_root_is_refused(trx):
    r = delete(trx, "/")
    assert r.returncode == 255
    assert "Root directory can not be deleted or synchronized." in r.stderr.decode()


def test_symlink_to_directory_outside_is_removed_as_link(trx, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_bytes(b"keep me")
    root = tmp_path / "victim"
    root.mkdir()
    os.symlink(outside, root / "dirlink")
    os.symlink(outside / "keep", root / "filelink")
    r = delete(trx, root)
    assert r.returncode == 0, r.stderr.decode()
    assert not root.exists()
    assert (outside / "keep").read_bytes() == b"keep me"
    assert summary_line(r.stdout.decode(), "DelFiles") == "DelFiles   = 2 (1)"


def test_symlink_root_is_removed_as_link(trx, tmp_path):
    target = tmp_path / "target"
    target.mkdir()
    (target / "keep").write_bytes(b"k")
    os.symlink(target, tmp_path / "link")
    r = delete(trx, tmp_path / "link")
    assert r.returncode == 0, r.stderr.decode()
    assert not os.path.lexists(tmp_path / "link")
    assert (target / "keep").read_bytes() == b"k"


def test_immutable_file_is_reported_and_the_rest_goes(trx, tmp_path):
    root = tmp_path / "victim"
    trees.build(root, TREE)
    stuck = root / "a" / "b" / "f1"
    if subprocess.run(["chattr", "+i", str(stuck)], capture_output=True).returncode != 0:
        pytest.skip("the file system has no immutable flag")
    try:
        r = delete(trx, root)
    finally:
        subprocess.run(["chattr", "-i", str(stuck)], capture_output=True)
    assert r.returncode == 255
    err = r.stderr.decode()
    assert f"DeleteFile(Operation not permitted 1) : {stuck}\n" in err
    # The directories holding it stay, each with its failed removal.
    for d in (root / "a" / "b", root / "a", root):
        assert f"RemoveDirectory(Directory not empty 39) : {d}\n" in err
    assert stuck.read_bytes() == b"12345"
    assert sorted(p.name for p in root.rglob("*")) == ["a", "b", "f1"]
    out = r.stdout.decode()
    assert summary_line(out, "DelFiles") == "DelFiles   = 3 (1)"
    assert "Result : (ErrFiles : 1 / ErrDirs : 3) at " in out


def test_bind_mount_inside_tree_is_not_entered(trx, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("bind mounts need root")
    other = tmp_path / "other"
    other.mkdir()
    (other / "precious").write_bytes(b"precious")
    root = tmp_path / "victim"
    (root / "mnt").mkdir(parents=True)
    (root / "plain").write_bytes(b"p")
    if subprocess.run(["mount", "--bind", str(other), str(root / "mnt")],
                      capture_output=True).returncode != 0:
        pytest.skip("bind mount refused")
    try:
        r = delete(trx, root)
    finally:
        subprocess.run(["umount", str(root / "mnt")], capture_output=True)
    assert (other / "precious").read_bytes() == b"precious"
    assert r.returncode == 255
    err = r.stderr.decode()
    assert f"RemoveDirectory(Device or resource busy 16) : {root / 'mnt'}\n" in err
    assert not (root / "plain").exists()


def test_excluded_file_keeps_its_directories(trx, tmp_path):
    root = tmp_path / "victim"
    trees.build(root, TREE)
    (root / "a" / "b" / "keep.txt").write_bytes(b"keep")
    r = delete(trx, "/exclude=keep.txt", root)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    assert sorted(str(p.relative_to(root)) for p in root.rglob("*")) == \
        ["a", "a/b", "a/b/keep.txt"]
    assert summary_line(r.stdout.decode(), "DelFiles") == "DelFiles   = 4 (1)"


def test_file_log_lists_each_deletion(trx, tmp_path):
    root = tmp_path / "victim"
    (root / "d").mkdir(parents=True)
    (root / "d" / "f").write_bytes(b"1234567")
    os.symlink("d", root / "l")
    r = delete(trx, "/filelog", root)
    assert r.returncode == 0, r.stderr.decode()
    logs = list((trx.user_dir / "Log").glob("*.log"))
    assert len(logs) == 1
    lines = [ln for ln in logs[0].read_bytes().decode().split("\r\n") if ln.startswith("- ")]
    shown = [ln.split("   <")[0] for ln in lines]
    assert sorted(shown) == sorted([f"- {root}/d/f", f"- {root}/d/", f"- {root}/l ->",
                                    f"- {root}/"])
    assert any(ln.startswith(f"- {root}/d/f   <") and ln.endswith(" 7>") for ln in lines)


# ---------------------------------------------------------------------------------------------
# Wiping


@pytest.fixture
def loop_ext4(tmp_path):
    """A fresh ext4 on a loop device, mounted; yields (mount point, image path, unmount)."""
    if os.geteuid() != 0 or not shutil.which("mkfs.ext4") or not shutil.which("losetup"):
        pytest.skip("loop-mounted ext4 needs root, mkfs.ext4 and losetup")
    image = tmp_path / "fs.img"
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    if subprocess.run(["mkfs.ext4", "-q", "-F", str(image)], capture_output=True).returncode:
        pytest.skip("mkfs.ext4 failed")
    dev = subprocess.run(["losetup", "-f", "--show", str(image)], capture_output=True, text=True)
    if dev.returncode != 0:
        pytest.skip("no loop device")
    device = dev.stdout.strip()
    state = {"mounted": False}
    if subprocess.run(["mount", device, str(mnt)], capture_output=True).returncode != 0:
        subprocess.run(["losetup", "-d", device], capture_output=True)
        pytest.skip("mount refused")
    state["mounted"] = True

    def unmount():
        if state["mounted"]:
            subprocess.run(["umount", str(mnt)], check=True)
            state["mounted"] = False

    try:
        yield mnt, image, unmount
    finally:
        unmount()
        subprocess.run(["losetup", "-d", device], capture_output=True)


def test_mount_root_loses_its_contents_but_stays(trx, loop_ext4):
    mnt, _, _ = loop_ext4
    (mnt / "d").mkdir()
    (mnt / "d" / "f").write_bytes(b"f")
    (mnt / "g").write_bytes(b"g")
    r = delete(trx, mnt)
    assert r.returncode == 0, r.stderr.decode()
    assert os.path.ismount(mnt)
    assert os.listdir(mnt) == []


WIPES = [
    # name, options, settings lines, pattern left on the device
    ("plain_delete", [], b"", True),
    ("one_pass", ["/wipe_del"], b"", False),
    ("three_passes", ["/wipe_del"], b'nsa_del="1"\r\n', False),
    ("system_random", ["/wipe_del"], b'default_copy_flags="8192"\r\n', False),
]


@pytest.mark.parametrize("name,options,settings,left", WIPES, ids=[w[0] for w in WIPES])
def test_wipe_leaves_no_old_bytes_on_the_device(trx, loop_ext4, name, options, settings, left):
    mnt, image, unmount = loop_ext4
    if settings:
        trx.user_dir.mkdir(parents=True)
        (trx.user_dir / "Tarvonix2.ini").write_bytes(b"[main]\r\nini_version=\"2\"\r\n" + settings)
    # Each 4 KiB block of the file starts with a marker of its own, so that any block left
    # anywhere on the device is found.
    tag = uuid.uuid4().hex.encode()
    blocks = [tag + b"-%06d-" % i + os.urandom(4096 - len(tag) - 8) for i in range(300)]
    victim = mnt / "dir.x" / "secret.bin"
    victim.parent.mkdir()
    victim.write_bytes(b"".join(blocks))
    (mnt / "dir.x" / "small").write_bytes(tag + b"-small")
    os.sync()
    r = delete(trx, *options, mnt / "dir.x")
    assert r.returncode == 0, r.stderr.decode()
    assert not (mnt / "dir.x").exists()
    out = r.stdout.decode()
    if options:
        assert "OverWrite  = " in out
    unmount()
    data = image.read_bytes()
    assert (tag in data) == left


def test_wipe_keeps_data_of_a_file_with_another_name(trx, tmp_path):
    root = tmp_path / "victim"
    root.mkdir()
    (root / "shared").write_bytes(b"shared data")
    os.link(root / "shared", tmp_path / "outside")
    (root / "alone.txt").write_bytes(b"alone")
    r = delete(trx, "/wipe_del", root)
    assert r.returncode == 0, r.stderr.decode()
    assert not root.exists()
    assert (tmp_path / "outside").read_bytes() == b"shared data"
    assert os.stat(tmp_path / "outside").st_nlink == 1
    assert summary_line(r.stdout.decode(), "DelFiles") == "DelFiles   = 2 (1)"
