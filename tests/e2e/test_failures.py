"""Runs that do not end as planned: stopped by a signal, a full destination, an
unreadable source, a source file that vanishes. Each ends with its texts and
status, and never leaves at the destination what a later run would take for a
good copy: a second "diff" run must complete the copy byte for byte."""
import os
import re
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest

import trees
from conftest import wait_until

DASH_LINE = b"-" * 49 + b"\n"
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"
MIB = 1 << 20

# The summary of a copy run whose figures vary.
SUMMARY = (r"TotalRead  = [\d.,]+ MiB\n"
           r"TotalWrite = [\d.,]+ MiB\n"
           r"TotalFiles = [\d,]+ \([\d,]+\)\n"
           r"(TotalSkip  = [\d.,]+ MiB\nSkipFiles  = [\d,]+ \([\d,]+\)\n)?"
           r"TotalTime  = (\d+\.\d sec|\d\d:\d\d)\n"
           r"TransRate  = [\d.,]+ MB/s\n"
           r"FileRate   = [\d.,]+ files/s\n")


def read_until(stream, marker, deadline_s=60):
    """Reads a child's pipe until marker has arrived; returns what was read."""
    fd = stream.fileno()
    data = b""
    end = time.monotonic() + deadline_s
    while marker not in data:
        left = end - time.monotonic()
        assert left > 0, f"no {marker!r} in {data!r}"
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 65536)
            assert chunk, f"pipe closed before {marker!r}: {data!r}"
            data += chunk
    return data


def assert_no_false_copy(src, dst):
    """Every destination file a size-and-date comparison would skip holds the source's
    bytes: an interrupted or failed copy never looks finished."""
    for rel in trees.files(dst):
        s, d = src / rel, dst / rel
        if not s.exists():
            continue
        ss, ds = s.stat(), d.stat()
        if ss.st_size == ds.st_size and ss.st_mtime_ns // 100 == ds.st_mtime_ns // 100:
            assert d.read_bytes() == s.read_bytes(), rel


def finish_with_diff(t, src, dst_dir):
    """A later "diff" run completes the copy."""
    r = t.run("/cmd=diff", src, f"/to={dst_dir}/")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    trees.assert_same(src, dst_dir / src.name, fields=("content", "mtime"), only=("file",))


# --- stop signals ---------------------------------------------------------------------------

STOP_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


@pytest.mark.parametrize("sig", STOP_SIGNALS, ids=lambda s: s.name)
def test_stop_signal_ends_the_run_with_its_summary(trx, tmp_path, sig):
    """The run is held (speed "suspend"): only a stop signal ends it. It ends as a run
    without errors that was aborted: status 0, the summary, the abort mark."""
    src = tmp_path / "src"
    trees.build(src, {"a": 3 * MIB, "b": 100, "c": 0})
    dst = tmp_path / "dst"
    p = trx.start("/speed=suspend", src, f"/to={dst}/")
    out = read_until(p.stdout, DASH_LINE)
    p.send_signal(sig)
    rest, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    out = (out + rest).decode()
    assert err.decode() == " Aborted by User\n"
    assert re.fullmatch(r"={49}\ntrx\(ver[^\n]*\) start at " + STAMP + r"\n"
                        + rf"<Source>  {re.escape(str(src))}\n<DestDir> {re.escape(str(dst))}/\n"
                        + r"<Command> Diff \(Size/Date\)\n<FileLog> [^\n]+\n-{49}\n"
                        + r"\n" + SUMMARY
                        + rf"\nResult : \(ErrFiles : 0 / ErrDirs : 0\) at {STAMP}\n\n", out), out
    # Held from its first step: not a file was written.
    assert "\nTotalWrite = 0.0 MiB\nTotalFiles = 0 (" in out
    log = (trx.user_dir / "Tarvonix.log").read_bytes().decode()
    assert "-" * 49 + "\r\n Aborted by User\r\n\r\nTotalRead  = " in log
    assert "No Errors" not in log
    assert not dst.exists() or trees.files(dst) == set()
    finish_with_diff(trx, src, dst)


def test_stop_signal_in_an_unattended_run(trx, tmp_path):
    """Without console output the stop is recorded as an error report of its own; the
    run still ends as one without errors."""
    src = tmp_path / "src"
    trees.build(src, {"a": 1000})
    p = trx.start("/no_ui", "/speed=suspend", src, f"/to={tmp_path / 'dst'}/")
    wait_until(lambda: list((trx.user_dir / "Log").glob("*.log")), "the run's start", alive=p)
    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0
    assert out == b""
    assert err.decode() == "trx: CancelCopy (aborted by system or etc.)\n Aborted by User\n"
    log = (trx.user_dir / "Tarvonix.log").read_bytes().decode()
    blocks = log.split("=" * 49 + "\r\n")
    assert len(blocks) == 3
    assert blocks[1].endswith("\r\nCancelCopy (aborted by system or etc.)\r\n\r\n")
    assert "-" * 49 + "\r\n Aborted by User\r\n\r\nTotalRead  = " in blocks[2]


def blocked_signals(pid):
    """The signal mask of the process's main thread."""
    status = Path(f"/proc/{pid}/task/{pid}/status").read_text()
    return int(re.search(r"^SigBlk:\s*([0-9a-f]+)$", status, re.M)[1], 16)


@pytest.mark.parametrize("sig", STOP_SIGNALS, ids=lambda s: s.name)
def test_second_stop_signal_ends_the_process_at_once(trx, tmp_path, sig):
    """After the first signal the process is ending but stuck: its output is not read
    (a full pipe, as on a terminal held with Ctrl+S). A second signal ends it at once
    with the signal's status, and no summary appears."""
    src = tmp_path / "src"
    trees.build(src, {"a": 1000})
    r, w = os.pipe()
    with open(tmp_path / "stderr", "wb") as errfile:
        p = trx.start("/speed=suspend", src, f"/to={tmp_path / 'dst'}/", stdout=w, stderr=errfile)
    try:
        reader = os.fdopen(r, "rb", buffering=0)
        read_until(reader, DASH_LINE)
        # Fill the pipe to the last byte, so the summary cannot be written. A descriptor
        # of its own: the child's must stay blocking.
        filler = os.open(f"/proc/self/fd/{w}", os.O_WRONLY | os.O_NONBLOCK)
        for size in (4096, 1):
            try:
                while True:
                    os.write(filler, b"f" * size)
            except BlockingIOError:
                pass
        os.close(filler)
        p.send_signal(sig)
        # Once the first signal is taken, the main thread no longer blocks the three.
        wait_until(lambda: not blocked_signals(p.pid) & (1 << (sig - 1)), "first signal taken")
        p.send_signal(sig)
        assert p.wait(timeout=60) == -sig
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(w)
    rest = reader.read()
    reader.close()
    assert rest.strip(b"f") == b""
    assert b"Result :" not in rest


def test_stop_signal_during_a_copy(trx, tmp_path):
    """A stop while files are being written: whatever was cut short is not taken for a
    copy by the next run."""
    src = tmp_path / "src"
    trees.build(src, {f"f{i}": 3 * MIB + i for i in range(6)})
    dst = tmp_path / "dst"
    p = trx.start("/speed=5", src, f"/to={dst}/")
    read_until(p.stdout, DASH_LINE)
    wait_until(lambda: p.poll() is not None or any((dst / "src").glob("f*")), "a first file",
               step=0.005)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    assert b"Result : (ErrFiles : 0 / ErrDirs : 0) at " in out
    assert err in (b"", b" Aborted by User\n")  # empty when it had just ended
    assert_no_false_copy(src, dst / "src")
    finish_with_diff(trx, src, dst)


def waits_for_lock(pid):
    """True once the process waits for a file lock (a blocked request in /proc/locks)."""
    for line in Path("/proc/locks").read_text().splitlines():
        fields = line.split()
        if "->" in fields and str(pid) in fields:
            return True
    return False


@pytest.mark.parametrize("held, sig", [
    ("settings", signal.SIGTERM),
    ("main-log", signal.SIGINT),
    ("main-log", signal.SIGHUP),
])
def test_stop_signal_ends_a_process_waiting_before_its_run(trx, tmp_path, held, sig):
    """Before a run starts, a process that waits for something (here: a lock another
    process holds, before the event loop runs or while an option error is recorded)
    is ended by a stop signal."""
    import fcntl
    assert trx.run().returncode == 0  # makes the settings directory and file
    if held == "settings":
        lock_path, args = trx.user_dir / "Tarvonix2.ini.lock", ("/cmd=foo",)
    else:
        lock_path = tmp_path / "main.log"
        args = (f"/logfile={lock_path}", "/cmd=foo")
    with open(lock_path, "ab") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        p = trx.start(*args)
        try:
            wait_until(lambda: waits_for_lock(p.pid), "a wait for the lock", alive=p)
            p.send_signal(sig)
            assert p.wait(timeout=60) == -sig
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()


# --- full destination -------------------------------------------------------------------------

def write_settings(t, **values):
    t.user_dir.mkdir(parents=True, exist_ok=True)
    lines = "".join(f'{k}="{v}"\r\n' for k, v in values.items())
    (t.user_dir / "Tarvonix2.ini").write_bytes(
        ('[main]\r\nini_version="2"\r\n' + lines).encode())


@pytest.mark.parametrize("settings,stops", [
    ({}, True),                              # pre-sizing reserves the blocks: it fails first
    ({"preAlloc2": 0}, True),                 # only the length is set: the writes fail
    ({"allow_cont_fsize": 100000}, False),    # a file this big is a file error, the run goes on
], ids=["reserved", "length_only", "goes_on"])
def test_full_destination(trx, tmp_path, small_fs, settings, stops):
    write_settings(trx, **settings)
    src = tmp_path / "src"
    trees.build(src, {"a": 300 * 1024, "big": 900 * 1024, "c": 10 * 1024})
    r = trx.run("/cmd=diff", src, f"/to={small_fs}/")
    assert r.returncode == 255
    err = r.stderr.decode()
    assert re.fullmatch(r"(SetEndOfFile|WriteFile|WriteFileWait)\(No space left on device 28\) : "
                        + re.escape(f"{small_fs}/src/big") + r"\n", err), err
    out = r.stdout.decode()
    assert re.search(r"\n\n" + SUMMARY + rf"\nResult : \(ErrFiles : 1 / ErrDirs : 0\) at {STAMP}"
                     r"\n\n$", out), out
    assert "No Errors" not in out
    assert not (small_fs / "src" / "big").exists()
    assert_no_false_copy(src, small_fs / "src")
    if not stops:
        assert trees.files(small_fs / "src") == {"a", "c"}
    # More room, and the same command completes the copy.
    subprocess.run(["mount", "-o", "remount,size=4m", str(small_fs)], check=True)
    finish_with_diff(trx, src, small_fs)


# --- unreadable and vanishing sources ---------------------------------------------------------

def test_unreadable_file_and_directory(nobody_trx):
    t = nobody_trx
    if not t.prefix:
        pytest.skip("needs root to run as another user")
    src = t.root / "src"
    trees.build(src, {"ok": 5000, "secret": 7000})
    trees.build(src / "closed", {"inner": 10})
    os.chmod(src / "secret", 0)
    os.chmod(src / "closed", 0o700)  # root's: the run's user cannot list it
    dst = t.root / "dst"
    dst.mkdir()
    os.chmod(dst, 0o777)
    r = t.run(src, f"/to={dst}/")
    assert r.returncode == 255
    assert sorted(r.stderr.decode().splitlines()) == sorted([
        f"FindFirstFileEx(Permission denied 13) : {src}/closed/",
        f"OpenFile(Permission denied 13) : {src}/secret"])
    assert re.search(rf"\nResult : \(ErrFiles : 1 / ErrDirs : 1\) at {STAMP}\n\n$",
                     r.stdout.decode())
    assert (dst / "src" / "ok").read_bytes() == (src / "ok").read_bytes()
    assert_no_false_copy(src, dst / "src")
    os.chmod(src / "secret", 0o644)
    os.chmod(src / "closed", 0o755)
    finish_with_diff(t, src, dst)


def open_files_below(pid, root):
    found = []
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith(f"{root}/"):
                found.append(target)
    except OSError:
        pass
    return found


def test_source_file_vanishes_during_the_run(trx, tmp_path):
    """Files removed after the directory was listed are either copied whole (opened
    before) or reported as missing; the run's status says which."""
    # Files are opened a few at a time ahead of reading: the last ones are still closed
    # when the first is copied.
    write_settings(trx, max_openfiles=8)
    src = tmp_path / "src"
    trees.build(src, {f"f{i:03}": 20000 for i in range(200)})
    listed = os.listdir(src)
    doomed = {listed[-1], sorted(listed)[-1], listed[len(listed) // 2]}
    kept = {name: ((src / name).read_bytes(), (src / name).stat().st_mtime_ns) for name in doomed}
    dst = tmp_path / "dst"
    p = trx.start("/speed=5", src, f"/to={dst}/")
    read_until(p.stdout, DASH_LINE)
    # A source file held open shows that the directory has been listed.
    wait_until(lambda: p.poll() is not None or open_files_below(p.pid, src), "an open source",
               step=0.001)
    for name in doomed:
        (src / name).unlink()
    out, err = p.communicate(timeout=120)
    missing = sorted(n for n in doomed if not (dst / "src" / n).exists())
    lines = [f"OpenFile(No such file or directory 2) : {src}/{n}" for n in missing]
    assert sorted(err.decode().splitlines()) == lines
    assert p.returncode == (255 if missing else 0)
    assert f"Result : (ErrFiles : {len(missing)} / ErrDirs : 0) at ".encode() in out
    for name in doomed - set(missing):
        assert (dst / "src" / name).read_bytes() == kept[name][0]
    assert trees.files(dst / "src") == set(listed) - set(missing)
    assert_no_false_copy(src, dst / "src")
    for name, (data, mtime) in kept.items():
        (src / name).write_bytes(data)
        os.utime(src / name, ns=(mtime, mtime))
    finish_with_diff(trx, src, dst)
