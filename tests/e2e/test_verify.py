"""Digests and verification: the per-file log's digests against the outside tools, the check of
every written file by reading it back from the file system, the failure actions, the verify
information, the verify commands and verified moves."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import Trx

MIB = 1 << 20


def write_settings(t: Trx, **values):
    t.user_dir.mkdir(parents=True, exist_ok=True)
    body = "".join(f'{k}="{v}"\r\n' for k, v in values.items())
    (t.user_dir / "Tarvonix2.ini").write_bytes(b'[main]\r\nini_version="2"\r\n' + body.encode())


def log_lines(t: Trx):
    """Every line of the per-file logs of the runs so far."""
    out = []
    log_dir = t.user_dir / "Log"
    for p in sorted(log_dir.iterdir()) if log_dir.is_dir() else []:
        out += p.read_bytes().decode("utf-8", "surrogateescape").split("\r\n")
    return out


def entry_digest(lines, path):
    """(algorithm, hex) of the log line of path."""
    for line in lines:
        if line.startswith(f"+ {path}   <"):
            m = re.search(r" ([A-Za-z0-9_]+)=([0-9a-f]+)>$", line)
            assert m, line
            return m.group(1), m.group(2)
    raise AssertionError(f"no line for {path} in {lines}")


def tool_digest(argv, path):
    out = subprocess.run([*argv, str(path)], capture_output=True, check=True, text=True).stdout
    # "hex  name" (coreutils, xxhsum) or "ALG(name)= hex" (openssl)
    return out.split("= ")[-1].split()[0] if "= " in out else out.split()[0]


# hash_mode3 setting, the algorithm's name in the log, the outside tool.
ALGORITHMS = [
    (0, "MD5", ["md5sum"]),
    (1, "SHA1", ["sha1sum"]),
    (2, "SHA256", ["sha256sum"]),
    (3, "SHA512", ["sha512sum"]),
    (5, "XXHASH", ["xxhsum", "-H1"]),
    (6, "XXH3", ["xxhsum", "-H2"]),
    (7, "SHA3_256", ["openssl", "dgst", "-sha3-256", "-r"]),
    (8, "SHA3_512", ["openssl", "dgst", "-sha3-512", "-r"]),
]


@pytest.mark.parametrize("mode,name,tool", ALGORITHMS, ids=[a[1] for a in ALGORITHMS])
def test_logged_digest_matches_the_outside_tool(trx, tmp_path, mode, name, tool):
    if not shutil.which(tool[0]):
        pytest.skip(f"{tool[0]} is not installed")
    src = tmp_path / "src"
    src.mkdir()
    files = {"empty": b"", "small": b"hello\n", "big": os.urandom(5 * MIB + 123)}
    for n, data in files.items():
        (src / n).write_bytes(data)
    write_settings(trx, hashAdd=1, hash_mode3=mode)
    dst = tmp_path / "dst"
    r = trx.run("/filelog", src, f"/to={dst}/")
    assert r.returncode == 0, r.stderr
    lines = log_lines(trx)
    for n in files:
        algo, hexval = entry_digest(lines, dst / "src" / n)
        assert algo == name
        assert hexval == tool_digest(tool, src / n), n


# --- verification of written files ------------------------------------------------------------

FUSE_HELPER = Path(os.environ.get("TRX_BIN") or "build/trx").resolve().parent / "trx_eio_fuse"


@pytest.fixture
def flip_mount(tmp_path):
    """mount(no_direct) -> an empty FUSE destination whose reads of files named "bad" come back
    with their first byte inverted; always unmounted."""
    if not os.path.exists("/dev/fuse") or not FUSE_HELPER.exists() or not shutil.which("fusermount3"):
        pytest.skip("needs /dev/fuse, fusermount3 and the trx_eio_fuse helper")
    mounted = []

    def mount(no_direct=False, backing=None):
        backing = backing or tmp_path / f"back{len(mounted)}"
        backing.mkdir(exist_ok=True)
        point = tmp_path / f"mnt{len(mounted)}"
        point.mkdir()
        argv = [str(FUSE_HELPER), "--flip", "bad", *(["--no-direct"] if no_direct else []),
                str(backing), str(point)]
        r = subprocess.run(argv, capture_output=True, timeout=30,
                           env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        if r.returncode != 0:
            pytest.skip("cannot mount FUSE here: " + r.stderr.decode(errors="replace"))
        mounted.append(point)
        return point, backing

    yield mount
    for point in mounted:
        if subprocess.run(["fusermount3", "-u", str(point)], capture_output=True).returncode:
            subprocess.run(["umount", "-l", str(point)], capture_output=True)


def make_tree(src: Path, bad_size=3 * MIB + 5):
    """Three files; "bad" is the one the FUSE destination corrupts on read (a small one is
    read back together with the other small files, a large one on its own)."""
    files = {"a_first": os.urandom(1000), "bad": os.urandom(bad_size), "z_last": b""}
    src.mkdir()
    for n, data in files.items():
        (src / n).write_bytes(data)
    return files


def xxh3(data: bytes):
    out = subprocess.run(["xxhsum", "-H2", "-"], input=data, capture_output=True, check=True)
    return out.stdout.split()[0].decode()


def flipped(data: bytes):
    return bytes([data[0] ^ 0xFF]) + data[1:]


@pytest.mark.parametrize("verify_mode", [0, 1], ids=["conventional", "perfect"])
@pytest.mark.parametrize("no_direct", [False, True], ids=["direct", "no-direct"])
def test_read_back_reaches_the_file_system(trx, tmp_path, flip_mount, no_direct, verify_mode):
    if not shutil.which("xxhsum"):
        pytest.skip("xxhsum is not installed")
    files = make_tree(tmp_path / "src")
    # Without verification the same copy is a success: the bytes written are right.
    plain, _ = flip_mount(no_direct)
    r = trx.run(tmp_path / "src", f"/to={plain}/")
    assert r.returncode == 0, r.stderr

    write_settings(trx, verifyMode=verify_mode, verifyRemove=3)
    dst, backing = flip_mount(no_direct)
    r = trx.run("/verify", "/filelog", tmp_path / "src", f"/to={dst}/")
    assert r.returncode == 255
    err = r.stderr.decode()
    bad = files["bad"]
    want = (f"Verify Error src:{xxh3(bad)} dst:{xxh3(flipped(bad))}  : "
            f"{dst}/src/bad")
    assert [line for line in err.splitlines() if "Verify" in line] == [want], err
    assert b"(ErrFiles : 1 / ErrDirs : 0)" in r.stdout
    for n, data in files.items():
        assert (backing / "src" / n).read_bytes() == data  # kept: the copy itself is right
    lines = log_lines(trx)
    assert any(line.startswith(f"+ {dst}/src/bad !!   <") for line in lines), lines
    assert entry_digest(lines, f"{dst}/src/a_first") == ("xxh3", xxh3(files["a_first"]))


JAN_1980 = 315532800  # 1980-01-01 00:00:00 UTC


# verifyRemove, what the error line adds, what is left of "bad" in the destination.
ACTIONS = [
    (0, "in and it was renamed (.tx_verify_err)", "renamed"),
    (1, "and it was deleted", "deleted"),
    (2, "and the timestamp was changed to 1980-01-01", "stamped"),
    (3, "", "kept"),
]


@pytest.mark.parametrize("remove,text,outcome", ACTIONS, ids=[a[2] for a in ACTIONS])
def test_failure_action(trx, tmp_path, flip_mount, remove, text, outcome):
    if not shutil.which("xxhsum"):
        pytest.skip("xxhsum is not installed")
    files = make_tree(tmp_path / "src", bad_size=100_000)
    os.utime(tmp_path / "src" / "bad", (1_600_000_000, 1_600_000_000))
    backing = tmp_path / "back"
    (backing / "src").mkdir(parents=True)
    (backing / "src" / "bad.tx_verify_err").write_bytes(b"older failure")  # replaced
    write_settings(trx, verifyMode=0, verifyRemove=remove)
    dst, _ = flip_mount(backing=backing)
    r = trx.run("/verify", tmp_path / "src", f"/to={dst}/")
    assert r.returncode == 255
    bad = files["bad"]
    base = f"Verify Error src:{xxh3(bad)} dst:{xxh3(flipped(bad))} "
    want = f"{base}{text} : {dst}/src/bad" if text else f"{base} : {dst}/src/bad"
    assert [l for l in r.stderr.decode().splitlines() if "Verify" in l] == [want]
    left = backing / "src"
    err_copy = (left / "bad.tx_verify_err").read_bytes()
    if outcome == "renamed":
        assert not (left / "bad").exists() and err_copy == bad
    else:
        assert err_copy == b"older failure"
    if outcome == "deleted":
        assert not (left / "bad").exists()
    if outcome in ("stamped", "kept"):
        assert (left / "bad").read_bytes() == bad
        want_mtime = JAN_1980 if outcome == "stamped" else 1_600_000_000
        assert os.stat(left / "bad").st_mtime == want_mtime
    assert (left / "a_first").read_bytes() == files["a_first"]


def test_verify_info_stamp_and_hard_links(trx, tmp_path):
    """A verified file carries its record and gets the source's time back; a hard link shares
    the record of its inode (never a record of its own, which would say size 0); symlinks and
    hard links log with their markers."""
    src = tmp_path / "src"
    src.mkdir()
    data = os.urandom(2 * MIB + 7)
    (src / "f").write_bytes(data)
    os.link(src / "f", src / "g")
    os.symlink("f", src / "l")
    os.utime(src / "f", ns=(1_600_000_000_123_456_700, 1_600_000_000_123_456_700))
    write_settings(trx, verifyMode=0, verifyTimestamp=1)
    dst = tmp_path / "dst"
    r = trx.run("/verify", "/verifyinfo", "/linkdest", "/filelog", src, f"/to={dst}/")
    assert r.returncode == 0, r.stderr
    assert b"VerifyFiles= 2" in r.stdout
    f, g = dst / "src" / "f", dst / "src" / "g"
    assert os.stat(f).st_ino == os.stat(g).st_ino and f.read_bytes() == data
    assert os.stat(f).st_mtime_ns == 1_600_000_000_123_456_700
    record = os.getxattr(f, "user.tx_verify").decode()
    digest = xxh3(data) if shutil.which("xxhsum") else r"[0-9a-f]{32}"
    assert re.fullmatch(r"\{done=\d{8}-\d{6}\(0x[0-9a-f]+\), ftime=20200913-122640\(0x[0-9a-f]+\), "
                        rf"size={len(data)}, xxh3={digest}\}}", record), record
    lines = log_lines(trx)
    assert sum(1 for line in lines if line.startswith(f"+ {dst}/src/") and " =>" in line) == 1
    assert any(line.startswith(f"+ {dst}/src/l ->") for line in lines), lines


@pytest.mark.parametrize("serial", [1, 0], ids=["serial", "batched"])
def test_verified_move_keeps_the_sources_that_did_not_verify(trx, tmp_path, flip_mount, serial):
    files = make_tree(tmp_path / "src")
    write_settings(trx, verifyMode=0, verifyRemove=3, serial_verify_move=serial)
    dst, backing = flip_mount()
    r = trx.run("/cmd=move", "/verify", tmp_path / "src", f"/to={dst}/")
    assert r.returncode == 255
    assert sorted(p.name for p in (tmp_path / "src").iterdir()) == ["bad"]
    assert (tmp_path / "src" / "bad").read_bytes() == files["bad"]
    for n, data in files.items():
        assert (backing / "src" / n).read_bytes() == data


def corrupt_keeping_time(path: Path):
    """Inverts the first byte of path; size and modification time stay as they were."""
    st = os.stat(path)
    with open(path, "r+b") as f:
        first = f.read(1)
        f.seek(0)
        f.write(bytes([first[0] ^ 0xFF]))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def test_verify_commands_find_a_byte_flipped_after_the_copy(trx, tmp_path):
    src = tmp_path / "src"
    files = make_tree(src)
    (src / "only_src").write_bytes(b"x")
    write_settings(trx, verifyMode=0)
    dst = tmp_path / "dst"
    r = trx.run("/verify", "/verifyinfo", src, f"/to={dst}/")
    assert r.returncode == 0, r.stderr
    (dst / "src" / "only_src").unlink()
    (dst / "src" / "only_dst").write_bytes(b"y")

    r = trx.run("/cmd=verify_check", dst)
    out = r.stdout.decode()
    assert r.returncode == 0 and "VerifyNG" not in out
    assert f"{dst}/src/:\n" in out and "  VerifyOK: bad : {done=" in out
    assert "  NoInfo: only_dst:\n" in out

    corrupt_keeping_time(dst / "src" / "bad")
    r = trx.run("/cmd=verify_check", dst)
    out = r.stdout.decode()
    assert r.returncode == 255
    assert "  VerifyNG: bad : {done=" in out and "  VerifyOK: a_first : {done=" in out
    assert f"  {dst}/src/bad !!   <" in out

    r = trx.run("/cmd=verify", src, f"/to={dst}/")
    assert r.returncode == 255
    bad = files["bad"]
    err = [line for line in r.stderr.decode().splitlines() if "Verify" in line]
    if shutil.which("xxhsum"):
        assert err == [f"Verify Error src:{xxh3(bad)} dst:{xxh3(flipped(bad))}  : {dst}/src/bad"]
    out = r.stdout.decode()
    assert f"\n  {dst}/src/bad !!\n" in out
    assert f" VerifyOK {dst}/src/a_first   <" in out
    assert f" Skip {src}/only_src   <" in out and f" Skip {dst}/src/only_dst   <" in out
    assert "VerifyFiles= 2" in out  # a_first and the empty z_last


def test_verify_read_shows_records_and_failed_records_do_not_check(trx, tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    for name, record in {"err": b"{error=20240101-000000(0x1), ftime=20240101-000000(0x1), "
                                b"size=1, xxh3(src=00, dst=11)}",
                         "md5": b"{done=20240101-000000(0x1), ftime=20240101-000000(0x1), "
                                b"size=1, md5=0cc175b9c0f1b6a831c399e269772661}"}.items():
        (d / name).write_bytes(b"a")
        os.setxattr(d / name, "user.tx_verify", record)
    os.symlink("err", d / "link")
    r = trx.run("/cmd=verify_read", d)
    out = r.stdout.decode()
    assert r.returncode == 0
    assert "  Info: err : {error=" in out and "  Symlink/etc: link:\n" in out
    r = trx.run("/cmd=verify_check", d)
    out = r.stdout.decode()
    assert "  InfoErr: err : {error=" in out and "  InfoErr: md5 : {done=" in out


def test_destination_without_user_xattrs_says_so_once(trx, tmp_path, flip_mount):
    src = tmp_path / "src"
    src.mkdir()
    for i in range(3):
        (src / f"f{i}").write_bytes(b"data %d" % i)
    write_settings(trx, verifyMode=0)
    dst, backing = flip_mount()  # the test file system keeps no extended attributes
    r = trx.run("/verify", "/verifyinfo", src, f"/to={dst}/")
    assert r.returncode == 0, r.stderr
    assert r.stderr.decode() == ("Verify information not written: the destination cannot hold "
                                 f"user extended attributes : {dst}/\n")
    assert b"VerifyFiles= 3" in r.stdout
    assert (backing / "src" / "f2").read_bytes() == b"data 2"


@pytest.mark.parametrize("disk_mode, own_thread", [("same", False), ("diff", True)])
def test_files_checked_beside_the_copy_are_each_checked_once(trx, tmp_path, disk_mode,
                                                             own_thread):
    """More than one early flush of small files: files already flushed may be read back in
    slices while the copy goes on (by the writer when reads and writes take turns, else by a
    read-back thread beside the writes), the rest at its end. However the reads were split,
    every file gets exactly one checked log line with its own digest."""
    if not shutil.which("xxhsum"):
        pytest.skip("xxhsum is not installed")
    src = tmp_path / "src"
    count, size = 2400, 60 * 1024  # about 140 MiB written through the cache
    for d in range(8):
        (src / f"d{d}").mkdir(parents=True)
    names = [f"d{i % 8}/f{i:05d}" for i in range(count)]
    for i, name in enumerate(names):
        (src / name).write_bytes(os.urandom(64) + bytes([i % 251]) * (size - 64))
    write_settings(trx, verifyMode=0, hash_mode3=6)
    dst = tmp_path / "dst"
    dst.mkdir()
    trace = tmp_path / "trace.txt"
    trx.env["TRX_TRACE"] = str(trace)
    r = trx.run("/verify", "/filelog", f"/disk_mode={disk_mode}", src, f"/to={dst}/")
    assert r.returncode == 0, r.stderr
    assert f"VerifyFiles= {count:,}".encode() in r.stdout, r.stdout
    assert ("read back on a thread of its own" in trace.read_text()) == own_thread
    out = subprocess.run(["xxhsum", "-H2", *names], cwd=src, capture_output=True, check=True,
                         text=True).stdout
    want = {f"{dst}/src/{name}": digest
            for digest, name in (line.split(None, 1) for line in out.splitlines())}
    got = {}
    for line in log_lines(trx):
        m = re.match(r"\+ (.*?)   <.* xxh3=([0-9a-f]+)>$", line)
        if m:
            assert m.group(1) not in got, line
            got[m.group(1)] = m.group(2)
    assert got == want
