"""Copies of real trees from the command line: contents byte for byte, times,
permission bits, links and odd names, and what each copy command does with an
existing destination."""
import os

import pytest

import trees


def test_copy_into_empty_destination(trx, tmp_path):
    src = tmp_path / "src"
    trees.build_sample(src)
    r = trx.run(src, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    trees.assert_same(src, tmp_path / "dst" / "src")
    out = r.stdout.decode()
    assert "\n No Errors\n" in out
    assert "Result : (ErrFiles : 0 / ErrDirs : 0) at " in out


def test_second_run_copies_nothing(trx, tmp_path):
    src = tmp_path / "src"
    trees.build_sample(src)
    trx.run(src, f"/to={tmp_path / 'dst'}/")
    r = trx.run(src, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0
    assert "TotalFiles = 0 (0)\n" in r.stdout.decode()
    trees.assert_same(src, tmp_path / "dst" / "src")


# Destination states against each copy command: whether the file is replaced.
STATES = ["missing", "same", "older", "newer", "other_size"]
EXPECTED = {
    #             missing same   older  newer  other_size
    "noexist_only": (True, False, False, False, False),
    "diff": (True, False, True, True, True),
    "update": (True, False, True, False, False),
    "force_copy": (True, True, True, True, True),
    "exist_diff": (False, False, True, True, True),
    "exist_update": (False, False, True, False, False),
}


@pytest.mark.parametrize("command", list(EXPECTED))
def test_commands_against_destination_states(trx, tmp_path, command):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    src.mkdir()
    dst.mkdir()
    base = 1_600_000_000
    for state in STATES:
        (src / state).write_bytes(b"source " + state.encode())
        os.utime(src / state, (base, base))
        if state == "missing":
            continue
        data = b"source " + state.encode() if state != "other_size" else b"different length"
        if state in ("older", "newer"):
            data = b"dest!! " + state.encode()  # same size, other content
        (dst / state).write_bytes(data)
        when = {"same": base, "older": base - 3600 * 24, "newer": base + 3600 * 24,
                "other_size": base}[state]
        os.utime(dst / state, (when, when))
    r = trx.run(f"/cmd={command}", src, f"/to={dst}")
    assert r.returncode == 0, r.stderr.decode()
    for state, copied in zip(STATES, EXPECTED[command]):
        target = dst / state
        if copied:
            assert target.read_bytes() == (src / state).read_bytes(), state
            assert target.stat().st_mtime == base, state
        elif state == "missing":
            assert not target.exists()
        else:
            assert target.read_bytes() != (src / state).read_bytes() or state == "same", state


def test_unreadable_source_file_is_an_error_and_leaves_no_good_copy(nobody_trx):
    t = nobody_trx
    src = t.root / "src"
    src.mkdir(mode=0o755)
    (src / "ok").write_text("fine")
    secret = src / "secret"
    secret.write_text("hidden")
    os.chmod(secret, 0)
    dst = t.root / "dst"
    dst.mkdir()
    os.chmod(dst, 0o777)
    r = t.run(src, f"/to={dst}")
    assert r.returncode == 255
    err = r.stderr.decode()
    assert f"(Permission denied 13) : {secret}" in err
    assert (dst / "ok").read_text() == "fine"
    if (dst / "secret").exists():
        assert (dst / "secret").stat().st_mtime != secret.stat().st_mtime


def test_times_are_copied_to_the_nanosecond(trx, tmp_path):
    """Comparisons work at 100 ns, but the copy gets the source's own nanoseconds: a file, a
    directory and a link each keep .123456789 / .987654321."""
    src = tmp_path / "src"
    (src / "dir").mkdir(parents=True)
    (src / "file").write_bytes(b"data")
    os.symlink("file", src / "link")
    atime_ns = 1_700_000_000_987_654_321  # after mtime: reading it leaves it alone
    mtime_ns = 1_600_000_000_123_456_789
    for name in ("file", "link", "dir", ""):
        os.utime(src / name, ns=(atime_ns, mtime_ns), follow_symlinks=False)
    r = trx.run(src, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    for name in ("file", "link", "dir", ""):
        st = os.lstat(tmp_path / "dst" / "src" / name)
        assert (st.st_atime_ns, st.st_mtime_ns) == (atime_ns, mtime_ns), name or "root"


def test_up_to_date_directories_count_as_skipped(trx, tmp_path):
    """A directory counts as skipped when nothing inside it needed copying; one that
    received a file does not."""
    src = tmp_path / "src"
    for name in ("a", "b", "c"):
        (src / name).mkdir(parents=True)
        (src / name / "f").write_bytes(name.encode())
    dst = f"/to={tmp_path / 'dst'}/"
    assert trx.run(src, dst).returncode == 0
    r = trx.run(src, dst)
    assert r.returncode == 0
    assert "\nSkipFiles  = 3 (3)\n" in r.stdout.decode(), r.stdout.decode()
    (src / "c" / "new").write_bytes(b"new")
    r = trx.run(src, dst)
    out = r.stdout.decode()
    assert r.returncode == 0
    assert "\nTotalFiles = 1 (0)\n" in out and "\nSkipFiles  = 3 (2)\n" in out, out
    trees.assert_same(src, tmp_path / "dst" / "src")


MiB = 1 << 20
# Sparse sources: (size, data ranges as (offset, length)).
SPARSE = {
    "a few ranges in 1 GiB": (1 << 30, [(0, 4096), (100 * MiB, MiB), ((1 << 30) - 8192, 8192)]),
    "ending in a hole": (256 * MiB, [(3 * MiB, 64 * 1024)]),
    "alternating 4 KiB": (8 * MiB, [(off, 4096) for off in range(0, 8 * MiB, 8192)]),
}


@pytest.mark.parametrize("case", list(SPARSE))
def test_sparse_files_keep_their_holes(trx, tmp_path, case):
    import filecmp
    size, ranges = SPARSE[case]
    src = tmp_path / "src"
    src.mkdir()
    with open(src / "sparse", "wb") as f:
        f.truncate(size)
        for off, length in ranges:
            f.seek(off)
            f.write(os.urandom(length))
    before = os.stat(src / "sparse")
    if before.st_blocks * 512 >= size:
        pytest.skip("this file system made no holes")
    r = trx.run(src, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    copy = tmp_path / "dst" / "src" / "sparse"
    os.sync()  # blocks of the file system's own (extent tree) count once allocated
    before = os.stat(src / "sparse")
    after = os.stat(copy)
    assert after.st_size == size
    assert after.st_blocks <= before.st_blocks
    assert filecmp.cmp(src / "sparse", copy, shallow=False)
