"""Moves from the command line: the destination gets the whole tree byte for byte with its
times, and a source goes only when its copy is there. Failed copies, kept files, filtered
files and undeletable sources stay where they are; links move as links."""
import os
import re
import subprocess

import pytest

import trees

STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"


def file_log(trx):
    logs = sorted((trx.user_dir / "Log").glob("*.log"))
    assert len(logs) == 1
    return logs[0].read_bytes().decode("utf-8", "replace").replace("\r\n", "\n")


def test_move_leaves_nothing_and_copies_everything(trx, tmp_path):
    src = tmp_path / "src"
    trees.build_sample(src)
    before = trees.listing(src)
    r = trx.run("/cmd=move", "/filelog", src, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    assert not src.exists(), trees.paths(src)
    assert trees.listing(tmp_path / "dst" / "src") == before
    out = r.stdout.decode()
    # 13 files and links; src and its 3 directories (dst itself was made too).
    assert "\nTotalFiles = 13 (5)\n" in out
    assert "\nDelFiles   = 13 (4)\n" in out
    assert re.search(rf"\nResult : \(ErrFiles : 0 / ErrDirs : 0\) at {STAMP}\n", out)
    log = file_log(trx)
    assert f"\n- {src}/sub/deeper/\n" in log or f"\n- {src}/sub/deeper/   <" in log
    assert f"\n- {src}/link ->   <" in log
    one = (tmp_path / "dst" / "src" / "sub" / "one").stat()
    assert re.search(rf"\n- {re.escape(str(src))}/sub/one   <\d{{8}}-\d{{6}} 1>\n", log)
    # Contents before their directory, the source root last.
    assert log.index(f"- {src}/sub/one") < log.index(f"- {src}/sub/   <")
    assert log.rstrip().split("\n- ")[-1].startswith(f"{src}/   <")
    assert one.st_size == 1


def test_move_of_a_single_file(trx, tmp_path):
    (tmp_path / "in").mkdir()
    f = tmp_path / "in" / "only.bin"
    f.write_bytes(os.urandom(70000))
    data = f.read_bytes()
    os.utime(f, ns=(1_600_000_000_000_000_000, 1_600_000_000_123_456_700))
    r = trx.run("/cmd=move", f, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stderr.decode()
    assert not f.exists()
    assert (tmp_path / "in").is_dir()
    copy = tmp_path / "dst" / "only.bin"
    assert copy.read_bytes() == data
    assert copy.stat().st_mtime_ns == 1_600_000_000_123_456_700


def test_source_whose_copy_failed_is_kept(trx, tmp_path):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "blocked").write_bytes(b"keep me")
    (src / "sub" / "fine").write_bytes(b"moved")
    (src / "top").write_bytes(b"moved too")
    dst_sub = tmp_path / "dst" / "src" / "sub"
    dst_sub.mkdir(parents=True)
    (dst_sub / "blocked").write_bytes(b"old")
    if subprocess.run(["chattr", "+i", str(dst_sub / "blocked")]).returncode != 0:
        pytest.skip("no immutable flag here")
    try:
        r = trx.run("/cmd=move", src, f"/to={tmp_path / 'dst'}/")
    finally:
        subprocess.run(["chattr", "-i", str(dst_sub / "blocked")], check=True)
    assert r.returncode == 255
    err = r.stderr.decode().splitlines()
    assert f"CreateFile(Operation not permitted 1) : {dst_sub}/blocked" in err
    # The source of the failed copy stays, and so do the directories holding it.
    assert trees.paths(src) == {"sub/", "sub/blocked"}
    assert (src / "sub" / "blocked").read_bytes() == b"keep me"
    assert (dst_sub / "blocked").read_bytes() == b"old"
    assert (dst_sub / "fine").read_bytes() == b"moved"
    assert (tmp_path / "dst" / "src" / "top").read_bytes() == b"moved too"
    assert all(line.startswith(("CreateFile(", "RemoveDirectory(move)(")) for line in err), err
    assert re.search(rf"\nResult : \(ErrFiles : 1 / ErrDirs : 2\) at {STAMP}\n",
                     r.stdout.decode())


def test_move_noexist_keeps_sources_whose_destination_exists(trx, tmp_path):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    (src / "d" / "exists").write_bytes(b"source version")
    (src / "d" / "new").write_bytes(b"new file")
    (src / "other").mkdir()
    (src / "other" / "alone").write_bytes(b"alone")
    dst = tmp_path / "dst" / "src"
    (dst / "d").mkdir(parents=True)
    (dst / "d" / "exists").write_bytes(b"destination version")
    r = trx.run("/cmd=move_noexist", src, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    assert trees.paths(src) == {"d/", "d/exists"}
    assert (src / "d" / "exists").read_bytes() == b"source version"
    assert (dst / "d" / "exists").read_bytes() == b"destination version"
    assert (dst / "d" / "new").read_bytes() == b"new file"
    assert (dst / "other" / "alone").read_bytes() == b"alone"
    out = r.stdout.decode()
    assert "\nSkipFiles  = 1 (0)\n" in out
    assert "\nDelFiles   = 2 (1)\n" in out


def test_filtered_out_file_keeps_its_directories(trx, tmp_path):
    src = tmp_path / "src"
    (src / "a" / "b").mkdir(parents=True)
    (src / "c").mkdir()
    (src / "a" / "b" / "keep.log").write_bytes(b"log")
    (src / "a" / "b" / "go.txt").write_bytes(b"go")
    (src / "a" / "go2.txt").write_bytes(b"go2")
    (src / "c" / "go3.txt").write_bytes(b"go3")
    r = trx.run("/cmd=move", "/exclude=*.log", src, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    assert trees.paths(src) == {"a/", "a/b/", "a/b/keep.log"}
    assert trees.paths(tmp_path / "dst" / "src") == {"a/", "a/b/", "a/b/go.txt", "a/go2.txt",
                                                   "c/", "c/go3.txt"}


def test_links_move_as_links_and_their_targets_stay(trx, tmp_path):
    outside = tmp_path / "outside"
    (outside / "dir").mkdir(parents=True)
    (outside / "dir" / "inner").write_bytes(b"inner")
    (outside / "file").write_bytes(b"target")
    src = tmp_path / "src"
    src.mkdir()
    os.symlink(outside / "file", src / "filelink")
    os.symlink("../outside/dir", src / "dirlink")
    r = trx.run("/cmd=move", src, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stderr.decode()
    assert not src.exists()
    dst = tmp_path / "dst" / "src"
    assert os.readlink(dst / "filelink") == str(outside / "file")
    assert os.readlink(dst / "dirlink") == "../outside/dir"
    assert (outside / "file").read_bytes() == b"target"
    assert trees.paths(outside) == {"dir/", "dir/inner", "file"}


def test_undeletable_source_stays_after_its_copy(nobody_trx):
    t = nobody_trx
    if not t.prefix:
        pytest.skip("needs root to run as another user")
    src = t.root / "src"
    src.mkdir()
    (src / "locked").write_bytes(b"data")
    os.chmod(src / "locked", 0o644)  # root's directory: the run's user cannot unlink in it
    dst = t.root / "dst"
    dst.mkdir()
    os.chmod(dst, 0o777)
    r = t.run("/cmd=move", src, f"/to={dst}/")
    assert r.returncode == 255
    assert (dst / "src" / "locked").read_bytes() == b"data"
    assert (src / "locked").read_bytes() == b"data"
    err = r.stderr.decode().splitlines()
    assert f"DeleteFile(move)(Permission denied 13) : {src}/locked" in err
    assert f"RemoveDirectory(move)(Permission denied 13) : {src}" in err


def ini_with(trx, text):
    trx.user_dir.mkdir(parents=True, exist_ok=True)
    (trx.user_dir / "Tarvonix2.ini").write_bytes(b'[main]\r\nini_version="2"\r\n' + text)


@pytest.mark.parametrize("serial", [True, False], ids=["serial", "batched"])
def test_serial_move_deletes_each_source_once_copied(trx, tmp_path, serial):
    # The small file is copied before the large one, which is larger than the ring: by the time
    # the large one's copy is done, a serial move has deleted the small source, a batched one
    # still holds it until the end of the pass.
    ini_with(trx, b'serial_move="%d"\r\n' % (1 if serial else 0))
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "small").write_bytes(b"small")
    (src / "sub" / "large").write_bytes(os.urandom(64 << 20))
    r = trx.run("/cmd=move", "/filelog", "/disk_mode=diff", "/bufsize=17", src,
                f"/to={tmp_path / 'dst'}/", timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    assert not src.exists()
    log = file_log(trx)
    deleted_small = log.index(f"\n- {src}/small   <")
    copied_large = log.index(f"\n+ {tmp_path / 'dst' / 'src' / 'sub' / 'large'}   <")
    assert (deleted_small < copied_large) == serial, log


def test_move_with_verification_deletes_the_verified_sources(trx, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(b"x")
    r = trx.run("/cmd=move", "/verify", src, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stderr
    assert b"VerifyFiles= 1" in r.stdout
    assert not src.exists()
    assert (tmp_path / "dst" / "src" / "f").read_bytes() == b"x"
