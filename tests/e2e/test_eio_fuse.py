"""Real I/O errors from the kernel: copies from and to a FUSE file system of the tests
(trx_eio_fuse, built beside trx) that fails a chosen read or write with EIO. The failed file
gets its error line, the others are copied, the exit status is 255, and the failed copy never
looks like a good one (the source's size and time). The same file system can also hand back a
chosen file with one byte changed, and refuse O_DIRECT while keeping a page cache."""
import errno
import fcntl
import mmap
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import trees
from conftest import TRX

HELPER = Path(TRX).resolve().parent / "trx_eio_fuse"
MIB = 1 << 20


def unmount(point):
    """Unmounts whatever happened in the test; lazily when the mount is still busy."""
    if subprocess.run(["fusermount3", "-u", str(point)], capture_output=True).returncode != 0:
        subprocess.run(["umount", "-l", str(point)], capture_output=True)


@pytest.fixture
def eio_mount(tmp_path):
    """mount(backing, **faults) -> the mount point of a FUSE view of backing; always unmounted."""
    if not os.path.exists("/dev/fuse") or not HELPER.exists() or not shutil.which("fusermount3"):
        pytest.skip("needs /dev/fuse, fusermount3 and the trx_eio_fuse helper")
    mounted = []

    def mount(backing, read_eio=None, write_eio=None, flip=None, no_direct=False):
        point = tmp_path / f"mnt{len(mounted)}"
        point.mkdir()
        argv = [str(HELPER)]
        if read_eio:
            argv += ["--read-eio", f"{read_eio[0]}:{read_eio[1]}"]
        if write_eio:
            argv += ["--write-eio", write_eio]
        if flip:
            argv += ["--flip", flip]
        if no_direct:
            argv += ["--no-direct"]
        argv += [str(backing), str(point)]
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        r = subprocess.run(argv, capture_output=True, env=env, timeout=30)
        if r.returncode != 0:
            pytest.skip("cannot mount FUSE here: " + r.stderr.decode(errors="replace"))
        mounted.append(point)
        return point

    yield mount
    for point in mounted:
        unmount(point)


TIMES_NS = (1_500_000_000_000_000_000, 1_600_000_000_000_000_000)


def assert_not_good_looking(src_file, dst_file):
    """A failed copy is gone, or differs from its source in size or modification time."""
    if not os.path.lexists(dst_file):
        return
    s, d = os.stat(src_file), os.lstat(dst_file)
    assert (d.st_size, d.st_mtime_ns) != (s.st_size, s.st_mtime_ns), f"{dst_file} looks copied"


FILES = {"a_first": 1000, "bad": 3 * MIB + 5, "z_last": 70000}


def test_read_error_fails_the_file_and_the_run_goes_on(trx, tmp_path, eio_mount):
    backing = tmp_path / "back"
    trees.build(backing, FILES, TIMES_NS)
    src = eio_mount(backing, read_eio=("bad", MIB))
    dst = tmp_path / "dst"
    r = trx.run(src, f"/to={dst}/")
    err = r.stderr.decode()
    assert r.returncode == 255, err
    assert err == f"ReadFile(Input/output error 5) : {src}/bad\n"
    for name in ("a_first", "z_last"):
        assert (dst / src.name / name).read_bytes() == (backing / name).read_bytes()
    assert_not_good_looking(backing / "bad", dst / src.name / "bad")
    assert "Result : (ErrFiles : 1 / ErrDirs : 0) at " in r.stdout.decode()


def test_write_error_fails_the_file_and_the_run_goes_on(trx, tmp_path, eio_mount):
    src = tmp_path / "src"
    trees.build(src, FILES, TIMES_NS)
    backing = tmp_path / "dst_back"
    backing.mkdir()
    dst = eio_mount(backing, write_eio="bad")
    r = trx.run(src, f"/to={dst}/")
    err = r.stderr.decode()
    assert r.returncode == 255, err
    lines = err.splitlines()
    assert len(lines) == 1, err
    assert lines[0].endswith(f"(Input/output error 5) : {dst}/src/bad"), err
    assert lines[0].split("(")[0] in ("WriteFile", "WriteFileWait"), err
    for name in ("a_first", "z_last"):
        assert (backing / "src" / name).read_bytes() == (src / name).read_bytes()
    assert_not_good_looking(src / "bad", backing / "src" / "bad")
    assert "Result : (ErrFiles : 1 / ErrDirs : 0) at " in r.stdout.decode()


def read_direct(path, size):
    """The file's first size bytes read with O_DIRECT set after the open (as trx does)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_DIRECT)
        buf = mmap.mmap(-1, size)
        n = os.preadv(fd, [buf], 0)
        return buf[:n]
    finally:
        os.close(fd)


def read_from_device(path):
    """The file read after its dirty data was written out and its cached pages dropped."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        return os.pread(fd, os.fstat(fd).st_size, 0)
    finally:
        os.close(fd)


@pytest.mark.parametrize("no_direct", [False, True], ids=["direct", "no_direct"])
def test_flip_and_the_two_direct_modes(tmp_path, eio_mount, no_direct):
    backing = tmp_path / "back"
    backing.mkdir()
    data = bytes(range(256)) * 64
    flipped = bytes([data[0] ^ 0xFF]) + data[1:]
    (backing / "f").write_bytes(data)
    (backing / "g").write_bytes(data)
    mnt = eio_mount(backing, flip="f", no_direct=no_direct)

    # Only the chosen name reads changed: same size, first byte inverted, no error.
    assert (mnt / "f").read_bytes() == flipped
    assert (mnt / "g").read_bytes() == data
    if no_direct:
        with pytest.raises(OSError) as opened:
            os.open(mnt / "g", os.O_RDONLY | os.O_DIRECT)
        assert opened.value.errno == errno.EINVAL
        with pytest.raises(OSError) as read:
            read_direct(mnt / "g", len(data))
        assert read.value.errno == errno.EINVAL
    else:
        os.close(os.open(mnt / "g", os.O_RDONLY | os.O_DIRECT))
        assert read_direct(mnt / "f", len(data)) == flipped

    # A file written through the mount: with a page cache, a plain read-back sees the written
    # bytes; only a read that reaches the file system sees the flip.
    (backing / "f").unlink()
    (mnt / "f").write_bytes(data)
    assert (backing / "f").read_bytes() == data
    assert (mnt / "f").read_bytes() == (data if no_direct else flipped)
    assert read_from_device(mnt / "f") == flipped


# With no_direct the mount takes O_DIRECT on an open descriptor and refuses every transfer
# through it (EINVAL when the read or write ends): each file is read and written through the
# cache instead, small ones and those of several pieces, with io_uring and with plain calls.
@pytest.mark.parametrize("mode", ["direct", "no_direct", "no_direct_sync"])
@pytest.mark.parametrize("side", ["source", "destination"])
def test_copy_from_and_onto_either_mode(trx, tmp_path, eio_mount, side, mode):
    backing = tmp_path / "back"
    trees.build(backing / "src", FILES, TIMES_NS)
    mnt = eio_mount(backing, no_direct=mode != "direct")
    if mode == "no_direct_sync":
        trx.env["TRX_NO_IO_URING"] = "1"
    if side == "source":
        src, dst, written = mnt / "src", tmp_path / "dst", tmp_path / "dst" / "src"
    else:
        src, dst, written = tmp_path / "src", mnt / "dst", backing / "dst" / "src"
        trees.build(src, FILES, TIMES_NS)
    r = trx.run(src, f"/to={dst}/")
    assert (r.returncode, r.stderr) == (0, b"")
    for name in FILES:
        assert (written / name).read_bytes() == (src / name).read_bytes()
        assert os.stat(written / name).st_mtime_ns == os.stat(src / name).st_mtime_ns
