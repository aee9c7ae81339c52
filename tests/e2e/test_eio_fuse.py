"""Real I/O errors from the kernel: copies from and to a FUSE file system of the tests
(trx_eio_fuse, built beside trx) that fails a chosen read or write with EIO. The failed file
gets its error line, the others are copied, the exit status is 255, and the failed copy never
looks like a good one (the source's size and time)."""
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

    def mount(backing, read_eio=None, write_eio=None):
        point = tmp_path / f"mnt{len(mounted)}"
        point.mkdir()
        argv = [str(HELPER)]
        if read_eio:
            argv += ["--read-eio", f"{read_eio[0]}:{read_eio[1]}"]
        if write_eio:
            argv += ["--write-eio", write_eio]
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
