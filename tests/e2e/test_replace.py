"""Replacing existing destination files: the new content goes to a new file that takes the
name at the end, so other names of the old file (hard links into the source, older snapshots
of a backup rotation), descriptors already open on it and its owner's access never see the
new data, and a failed copy leaves the old file as it was."""
import os
import signal
import stat
import subprocess

import pytest

import trees
from conftest import wait_until
from test_failures import DASH_LINE, MIB, read_until

NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


def assert_no_temporaries(root):
    left = [p for p in trees.files(root) if os.path.basename(p).startswith(".trx")]
    assert left == [], left


def test_destination_link_of_a_source_file_leaves_the_source_intact(trx, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a").write_bytes(b"a's own bytes")
    (src / "b").write_bytes(b"b's bytes, longer than a's")
    (tmp_path / "dst" / "src").mkdir(parents=True)
    os.link(src / "a", tmp_path / "dst" / "src" / "b")

    r = trx.run("/cmd=diff", src, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stderr.decode()
    assert (src / "a").read_bytes() == b"a's own bytes"
    assert (tmp_path / "dst" / "src" / "b").read_bytes() == (src / "b").read_bytes()
    assert (src / "a").stat().st_nlink == 1
    assert_no_temporaries(tmp_path / "dst")


@pytest.mark.parametrize("size", [100, 3 * MIB + 5], ids=["small", "unbuffered"])
def test_recopy_leaves_an_older_hard_link_snapshot_unchanged(trx, tmp_path, size):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(os.urandom(size))
    (src / "same").write_bytes(b"unchanged")
    dst = tmp_path / "dst"
    assert trx.run(src, f"/to={dst}/").returncode == 0
    snap = tmp_path / "snap"
    subprocess.run(["cp", "-al", str(dst), str(snap)], check=True)
    old = (snap / "src" / "f").read_bytes()
    (src / "f").write_bytes(os.urandom(size + 1))

    r = trx.run("/cmd=diff", src, f"/to={dst}/")
    assert r.returncode == 0, r.stderr.decode()
    assert (dst / "src" / "f").read_bytes() == (src / "f").read_bytes()
    assert (snap / "src" / "f").read_bytes() == old
    # What was not copied again is still shared with the snapshot.
    assert (snap / "src" / "same").stat().st_ino == (dst / "src" / "same").stat().st_ino
    assert_no_temporaries(dst)


def test_file_of_another_user_replaced_by_a_private_source(nobody_trx):
    """trx runs as root over a file another user owns and can read; the source is root's
    alone. That user's open descriptor keeps the old content, and the new file is root's
    with the source's mode."""
    t = nobody_trx
    if os.geteuid() != 0:
        pytest.skip("needs root to act as two users")
    t.prefix = []  # trx itself runs as root; the tree is one the other user can reach
    src = t.root / "src"
    src.mkdir()
    (src / "secret").write_bytes(b"root only")
    os.chmod(src / "secret", 0o600)
    target = t.root / "dst" / "src" / "secret"
    target.parent.mkdir(parents=True)
    target.write_bytes(b"public old content")
    os.chown(target, NOBODY, NOBODY)
    os.chmod(target, 0o644)
    holder = subprocess.Popen(
        [*AS_NOBODY, "/usr/bin/python3", "-c",
         "import sys; f = open(sys.argv[1], 'rb'); print('open', flush=True); "
         "sys.stdin.readline(); sys.stdout.buffer.write(f.read())", str(target)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"open\n"
        r = t.run("/cmd=force_copy", src, f"/to={t.root / 'dst'}/")
        assert r.returncode == 0, r.stderr.decode()
        out, _ = holder.communicate(b"go\n", timeout=60)
    finally:
        if holder.poll() is None:
            holder.kill()
    assert out == b"public old content"
    st = os.stat(target)
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (0, 0o600)
    assert target.read_bytes() == b"root only"
    peek = subprocess.run([*AS_NOBODY, "cat", str(target)], capture_output=True)
    assert peek.returncode != 0 and peek.stdout == b""


def test_failed_replacement_keeps_the_old_file(trx, tmp_path, small_fs):
    src = tmp_path / "src"
    src.mkdir()
    (src / "big").write_bytes(os.urandom(2 * MIB))
    old = os.urandom(200 * 1024)
    (small_fs / "src").mkdir()
    (small_fs / "src" / "big").write_bytes(old)
    os.utime(small_fs / "src" / "big", ns=(1_500_000_000_000_000_000,) * 2)
    before = os.stat(small_fs / "src" / "big")

    r = trx.run("/cmd=force_copy", src, f"/to={small_fs}/")
    assert r.returncode == 255
    assert "(No space left on device 28) : " in r.stderr.decode()
    after = os.stat(small_fs / "src" / "big")
    assert (small_fs / "src" / "big").read_bytes() == old
    assert (after.st_ino, after.st_mtime_ns, after.st_mode) == \
        (before.st_ino, before.st_mtime_ns, before.st_mode)
    assert trees.files(small_fs) == {"src/big"}


def test_stopped_replacement_leaves_old_or_new_files_and_no_temporaries(trx, tmp_path):
    src = tmp_path / "src"
    trees.build(src, {f"f{i}": 3 * MIB + i for i in range(6)})
    old = tmp_path / "dst" / "src"
    trees.build(old, {f"f{i}": 1000 + i for i in range(6)})
    before = {name: (old / name).read_bytes() for name in trees.files(old)}
    p = trx.start("/cmd=force_copy", "/speed=5", src, f"/to={tmp_path / 'dst'}/")
    read_until(p.stdout, DASH_LINE)
    wait_until(lambda: p.poll() is not None or any(old.glob(".trx-new-*")), "a replacement",
               step=0.005)
    p.send_signal(signal.SIGINT)
    p.communicate(timeout=60)
    assert p.returncode == 0
    assert_no_temporaries(old)
    for name, data in before.items():
        assert (old / name).read_bytes() in (data, (src / name).read_bytes()), name
