"""What the destination's permissions and extra data come from: directories trx makes on the
way to the destination, device nodes with and without /acl, and /acl onto a file system that
cannot hold extended attributes."""
import os
import stat

import pytest

from conftest import scratch_mount


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002], ids=oct)
def test_directories_made_on_the_way_get_the_users_mkdir_mode(trx, tmp_path, umask):
    src = tmp_path / "src"
    src.mkdir()
    os.chmod(src, 0o750)
    (src / "f").write_bytes(b"x")
    dst = tmp_path / "a" / "b" / "dst"
    old = os.umask(umask)
    try:
        r = trx.run(src, f"/to={dst}/")
    finally:
        os.umask(old)
    assert r.returncode == 0, r.stderr.decode()
    for made in (tmp_path / "a", tmp_path / "a" / "b", dst):
        assert mode_of(made) == 0o777 & ~umask, made
    assert mode_of(dst / "src") == 0o750  # a copied directory keeps its source's mode


NOBODY = 65534


@pytest.fixture
def devices(tmp_path):
    """A source tree another user (uid 65534) controls, holding world-writable device nodes."""
    if os.geteuid() != 0:
        pytest.skip("making device nodes needs root")
    src = tmp_path / "src"
    src.mkdir()
    os.mknod(src / "null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    os.mknod(src / "disk", 0o646 | stat.S_IFBLK, os.makedev(7, 200))
    (src / "plain").write_bytes(b"p")
    os.chmod(src / "null", 0o666)
    os.chmod(src / "disk", 0o646)
    os.chmod(src / "plain", 0o664)
    for path in (src, src / "null", src / "disk", src / "plain"):
        os.lchown(path, NOBODY, NOBODY)
    return src


@pytest.mark.parametrize("acl,want,owner", [
    ([], {"null": 0o600, "disk": 0o600, "plain": 0o664}, 0),
    (["/acl"], {"null": 0o666, "disk": 0o646, "plain": 0o664}, NOBODY),
], ids=["plain", "acl"])
def test_device_nodes_are_limited_to_their_owner_without_acl(trx, tmp_path, devices, acl, want,
                                                               owner):
    r = trx.run(*acl, devices, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stderr.decode()
    copied = tmp_path / "dst" / "src"
    assert {name: mode_of(copied / name) for name in want} == want
    # Without /acl the runner owns the copies, so nobody else can reach the disk through them.
    assert {os.lstat(copied / name).st_uid for name in want} == {owner}
    assert os.lstat(copied / "null").st_rdev == os.makedev(1, 3)
    assert stat.S_ISBLK(os.lstat(copied / "disk").st_mode)


@pytest.fixture
def no_xattr_fs(tmp_path):
    """A ramfs: it holds files but no user extended attributes."""
    with scratch_mount(tmp_path / "ram", "ramfs") as mnt:
        yield mnt


def test_acl_onto_a_destination_without_xattrs_says_so_once(trx, tmp_path, no_xattr_fs):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    for name in ("a", "b", "d/c"):
        (src / name).write_bytes(name.encode())
        os.setxattr(src / name, "user.tag", b"v")
    os.setxattr(src / "d", "user.tag", b"dir")

    r = trx.run("/acl", src, f"/to={no_xattr_fs}/")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr.decode() == (
        "Extended attributes and ACLs not copied: the destination cannot hold them"
        f" : {no_xattr_fs}/\n")
    for name in ("a", "b", "d/c"):
        assert (no_xattr_fs / "src" / name).read_bytes() == name.encode()
