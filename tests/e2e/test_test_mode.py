"""The built-in benchmark (/cmd=test with the setting test_mode): w= writes a numbered tree of
self-describing files through the writer, r= reads it back."""
import os
import shutil
import struct

import pytest

MIB = 1 << 20
FORMAT_ERROR = "format err (w=file-size,n-dirs,n-files[,opt,loop] | r=[opt,loop]) : "


@pytest.fixture
def tester(trx):
    trx.user_dir.mkdir(parents=True, exist_ok=True)
    (trx.user_dir / "Tarvonix2.ini").write_bytes(b'[main]\r\nini_version="2"\r\ntest_mode="1"\r\n')
    return trx


def run_test(trx, test_text, root, *options):
    # The test text is the first source; trx makes it a full path, as any source.
    return trx.run("/cmd=test", *options, test_text, f"/to={root}")


def summary(r):
    out = r.stdout.decode()
    lines = {}
    for line in out.splitlines():
        if " = " in line:
            key, value = line.split(" = ", 1)
            lines[key.strip()] = value.strip()
    return lines


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def words(data, start, count):
    return struct.unpack_from(f"<{count}Q", data, start)


def check_pattern(data, seq):
    """The head, offset and marker words of the file's first KiB, and the trailer at its end."""
    head = 0xDAFC | seq << 16
    marker = 0xDCFC | seq << 16
    first = words(data, 0, 128)
    assert first[0] == head
    for i in range(1, 128):
        want = marker if i == 102 else (8 * i) | 0x1A00000000000000
        assert first[i] == want, f"word {i} of seq {seq}"
    trailer = data[-22:]
    assert trailer[:2] == b"\xfc\xde"
    assert trailer[16:22] == seq.to_bytes(6, "little")


def test_write_test_makes_the_numbered_tree_with_its_pattern(tester, tmp_path):
    root = tmp_path / "bench"
    ini = (tester.user_dir / "Tarvonix2.ini").read_bytes()
    r = run_test(tester, "w=1M,2,3", root)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    # A test keeps no history: the settings file stays as it was.
    assert (tester.user_dir / "Tarvonix2.ini").read_bytes() == ini
    assert tree(root) == ["dname_0", "dname_0/fname_0", "dname_0/fname_1", "dname_0/fname_2",
                          "dname_1", "dname_1/fname_0", "dname_1/fname_1", "dname_1/fname_2"]
    s = summary(r)
    assert s["TotalWrite"] == "6.0 MiB"
    assert s["TotalFiles"].startswith("6 ")
    # Entries are numbered in the order they are sent: dname_0 1, its files 2..4, dname_1 5...
    seq = 1
    for d in range(2):
        seq += 1
        for f in range(3):
            data = (root / f"dname_{d}" / f"fname_{f}").read_bytes()
            assert len(data) == MIB
            check_pattern(data, seq)
            seq += 1


def test_unaligned_size_is_written_to_the_byte(tester, tmp_path):
    root = tmp_path / "bench"
    r = run_test(tester, "w=1M+100,1,1", root)
    assert r.returncode == 0, r.stderr.decode()
    data = (root / "dname_0" / "fname_0").read_bytes()
    assert len(data) == MIB + 100
    check_pattern(data, 2)


def test_delete_on_close_leaves_nothing_behind(tester, tmp_path):
    root = tmp_path / "bench"
    # Twice over: the same names are made and removed again in each loop.
    r = run_test(tester, "w=1M+100,2,2,4,2", root)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    assert tree(root) == []
    s = summary(r)
    assert s["TotalWrite"] == "8.0 MiB"
    assert s["TotalFiles"].startswith("8 ")


@pytest.mark.parametrize("option, verified, kept", [
    ("0", 2, True),
    # Whatever the ring holds is written, and read back to the same digest.
    ("1", 2, True),
    # Written from the ring's start: not the bytes digested, so not read back.
    ("2", 0, True),
    # Deleted on close: nothing is left to read back.
    ("4", 0, False),
])
def test_verify_in_test_mode(tester, tmp_path, option, verified, kept):
    root = tmp_path / "bench"
    r = run_test(tester, f"w=1M+100,1,2,{option}", root, "/verify")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    assert f"VerifyFiles= {verified}\n" in r.stdout.decode()
    if kept:
        for name in ("fname_0", "fname_1"):
            assert (root / "dname_0" / name).stat().st_size == MIB + 100
    else:
        assert tree(root) == []


@pytest.mark.parametrize("change, files", [
    (None, 6),
    # A missing file ends its directory; the next directory is read whole.
    (lambda root: (root / "dname_0" / "fname_1").unlink(), 4),
    # A directory in a file's place ends the directory too.
    (lambda root: ((root / "dname_1" / "fname_0").unlink(),
                   (root / "dname_1" / "fname_0").mkdir()), 3),
    # A missing directory ends the test: dname_2 beyond the gap is not read.
    (lambda root: (shutil.rmtree(root / "dname_1"),
                   shutil.copytree(root / "dname_0", root / "dname_2")), 3),
], ids=["whole", "file-gap", "dir-as-file", "dir-gap"])
def test_read_test_reads_back_up_to_the_first_gap(tester, tmp_path, change, files):
    root = tmp_path / "bench"
    assert run_test(tester, "w=1M+100,2,3", root).returncode == 0
    if change is not None:
        change(root)
    before = {p: p.read_bytes() for p in root.rglob("fname_*") if p.is_file()}
    r = run_test(tester, "r=", root)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    s = summary(r)
    assert s["TotalFiles"].startswith(f"{files} ")
    assert s["TotalRead"] == f"{files * (MIB + 100) / MIB:.1f} MiB"
    assert s["TotalWrite"] == "0.0 MiB"
    # Reading changes nothing.
    assert {p: p.read_bytes() for p in root.rglob("fname_*") if p.is_file()} == before


@pytest.mark.parametrize("test_text", ["r=0,3", "r=2,3"])
def test_read_test_loops(tester, tmp_path, test_text):
    root = tmp_path / "bench"
    assert run_test(tester, "w=1M+100,1,2", root).returncode == 0
    r = run_test(tester, test_text, root)
    assert r.returncode == 0, r.stderr.decode()
    assert summary(r)["TotalRead"] == f"{6 * (MIB + 100) / MIB:.1f} MiB"
    assert summary(r)["TotalFiles"].startswith("6 ")


@pytest.mark.parametrize("test_text", [
    "x=1", "w=1M,0,3", "w=1M,2", "w=0,1,1", "w=1M-2M,1,1", "w=1Q,1,1", "w=1M,1,1,g",
    "w=1M,1,1,0,1,9", "r=1,2,3", "W=1M,1,1",
])
def test_malformed_test_text_stops_the_run_before_anything_is_made(tester, tmp_path, test_text):
    root = tmp_path / "bench"
    r = run_test(tester, test_text, root)
    assert r.returncode == 255
    assert r.stderr.decode() == FORMAT_ERROR + "\n"
    assert not root.exists()


def test_test_command_needs_the_setting(trx, tmp_path):
    r = trx.run("/cmd=test", "w=1M,1,1", f"/to={tmp_path / 'bench'}")
    assert r.returncode == 255
    assert r.stderr.decode() == "trx: Illegal Command: /cmd=test is not recognized.\n\n"
    assert not (tmp_path / "bench").exists()


def test_files_the_writer_cannot_create_are_errors_and_the_test_goes_on(nobody_trx):
    if os.geteuid() != 0:
        pytest.skip("needs root to make a directory another user cannot write")
    t = nobody_trx
    t.user_dir.mkdir(mode=0o700)
    (t.user_dir / "Tarvonix2.ini").write_bytes(b'[main]\r\nini_version="2"\r\ntest_mode="1"\r\n')
    for p in (t.user_dir, t.user_dir / "Tarvonix2.ini"):
        os.chown(p, 65534, 65534)
    root = t.root / "bench"
    (root / "dname_0").mkdir(parents=True)
    os.chmod(root, 0o777)
    # Files big enough that the writer's refusal reaches the generator while it still sends.
    r = run_test(t, "w=64M,2,2", root)
    assert r.returncode == 255
    assert r.stderr.decode() == "".join(
        f"CreateFile(Permission denied 13) : {root}/dname_0/fname_{i}\n" for i in range(2))
    assert sorted(os.listdir(root / "dname_0")) == []
    for i in range(2):
        data = (root / "dname_1" / f"fname_{i}").read_bytes()
        assert len(data) == 64 * MIB
        check_pattern(data, 5 + i)
    assert summary(r)["TotalWrite"] == "128 MiB"
