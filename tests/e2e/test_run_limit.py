"""Concurrent runs: the run limit, runs on one disk taking turns in order of arrival, runs on
other disks starting at once, /force_start, a dead or interrupted run, a damaged or unsafe
shared block, the processors of the reader and the writer, and the power countdown that waits
for other runs. Every test has a runtime directory of its own; a run is kept busy by starting it
held (/speed=suspend) until the test ends it."""
import os
import select
import shutil
import signal
import struct
import subprocess
import time

import pytest

from conftest import scratch_mount, wait_until

WAITING_LINE = b"Waiting for other tarvonix...\n"
RUNNING, WAITING = 1, 2


def block_path(t):
    return t.tmp / "trx" / "TarvonixInfoMMap"


def run_entries(t):
    """The run table of the shared block: [(number, state)], in table order."""
    try:
        data = block_path(t).read_bytes()
    except FileNotFoundError:
        return []
    if len(data) < 8192:
        return []
    count = min(struct.unpack_from("<H", data, 8)[0], 454)
    return [struct.unpack_from("<HH", data, 672 + 16 * i) for i in range(count)]


def states(t):
    return [state for _, state in run_entries(t)]


def write_main_settings(t, text):
    t.user_dir.mkdir(parents=True, exist_ok=True)
    (t.user_dir / "Tarvonix2.ini").write_bytes(
        b'[main]\r\nini_version="2"\r\n' + text.encode() + b"\r\n")


def tree(where, name="src"):
    src = where / name
    src.mkdir(parents=True, exist_ok=True)
    (src / "f").write_bytes(b"data of f")
    return src


class Held:
    """A run that holds its slot until stopped: started held, it never finishes on its own."""

    def __init__(self, t, where, *options):
        self.before = {n for n, _ in run_entries(t)}
        self.p = t.start(*options, "/speed=suspend", tree(where, "held_src"),
                         f"/to={where / 'held_dst'}/")
        wait_until(lambda: self.number(t) is not None and self.state(t) == RUNNING,
                   "the held run's start", alive=self.p)

    def number(self, t):
        new = [n for n, _ in run_entries(t) if n not in self.before]
        return new[0] if new else None

    def state(self, t):
        return dict(run_entries(t)).get(self.number(t))

    def stop(self, sig=signal.SIGINT):
        self.p.send_signal(sig)
        self.p.communicate(timeout=60)
        return self.p.returncode


def read_until(pipe, text, proc, deadline=60.0):
    """Reads pipe until text has appeared; returns everything read."""
    got = b""
    end = time.monotonic() + deadline
    while text not in got:
        assert time.monotonic() < end, f"no {text!r} within {deadline} s: {got!r}"
        ready, _, _ = select.select([pipe], [], [], 0.5)
        if ready:
            chunk = os.read(pipe.fileno(), 65536)
            assert chunk or text in got, f"trx ended before {text!r}: {got!r} {proc.wait()}"
            got += chunk
    return got


def start_waiting(t, where, name, *options):
    """Starts a copy run that must wait: returns the process once its waiting line is out."""
    p = t.start(*options, tree(where, name), f"/to={where / (name + '_dst')}/")
    read_until(p.stderr, WAITING_LINE, p)
    assert p.poll() is None
    return p


def finished(p):
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err.decode()
    return out, err


def test_run_limit_one_makes_the_second_run_wait_until_the_first_ends(trx, tmp_path, capsys):
    write_main_settings(trx, 'max_runnum="1"')
    with scratch_mount(tmp_path / "one", "tmpfs") as one, \
            scratch_mount(tmp_path / "two", "tmpfs") as two:
        first = Held(trx, one)
        # Another disk: only the limit holds it back.
        second = start_waiting(trx, two, "s")
        assert sorted(states(trx)) == [RUNNING, WAITING]
        assert not (two / "s_dst").exists()
        assert first.stop() == 0
        ended = time.monotonic()
        wait_until(lambda: states(trx) != [WAITING], "the waiting run's start", step=0.001)
        latency = time.monotonic() - ended
        finished(second)
        assert (two / "s_dst" / "s" / "f").read_bytes() == b"data of f"
        assert run_entries(trx) == []
        with capsys.disabled():
            print(f"\nstart latency of a waiting run after the first ended: {latency * 1000:.0f} ms")


def test_runs_on_one_disk_queue_runs_on_another_disk_start(trx, tmp_path):
    with scratch_mount(tmp_path / "one", "tmpfs") as one, \
            scratch_mount(tmp_path / "two", "tmpfs") as two:
        first = Held(trx, one)
        same = start_waiting(trx, one, "same")
        other = trx.run(tree(two, "other"), f"/to={two / 'other_dst'}/")
        assert other.returncode == 0, other.stderr.decode()
        assert other.stderr == b""
        assert (two / "other_dst" / "other" / "f").exists()
        assert same.poll() is None and not (one / "same_dst").exists()
        assert first.stop() == 0
        finished(same)
        assert (one / "same_dst" / "same" / "f").exists()


@pytest.mark.parametrize("option, holders, starts", [
    ("/force_start", 2, True),        # at once, whatever runs
    ("/force_start=3", 2, True),      # below the limit, the shared disk does not count
    ("/force_start=2", 2, False),     # the limit is reached
    ("/force_start=0", 1, False),     # waits as usual
])
def test_force_start(trx, tmp_path, option, holders, starts):
    held = [Held(trx, tmp_path / f"h{i}", "/force_start") for i in range(holders)]
    p = trx.start(option, tree(tmp_path, "src"), f"/to={tmp_path / 'dst'}/")
    if starts:
        _, err = finished(p)
        assert WAITING_LINE not in err
        assert (tmp_path / "dst" / "src" / "f").exists()
    else:
        read_until(p.stderr, WAITING_LINE, p)
        p.send_signal(signal.SIGINT)
        finished(p)
        assert not (tmp_path / "dst").exists()
    for h in held:
        assert h.stop() == 0


def test_delete_never_waits(trx, tmp_path):
    write_main_settings(trx, 'max_runnum="1"')
    first = Held(trx, tmp_path)
    victim = tree(tmp_path, "victim")
    r = trx.run("/cmd=delete", victim)
    assert r.returncode == 0, r.stderr.decode()
    assert WAITING_LINE not in r.stderr
    assert not victim.exists()
    assert first.stop() == 0


def test_killed_run_lets_the_waiting_one_start(trx, tmp_path):
    first = Held(trx, tmp_path)
    second = start_waiting(trx, tmp_path, "second")
    first.stop(signal.SIGKILL)
    # The dead run's entry goes once it has been quiet for 3 s and its lock is free.
    finished(second)
    assert (tmp_path / "second_dst" / "second" / "f").exists()
    assert run_entries(trx) == []
    assert [n for n in os.listdir(trx.tmp / "trx") if n.startswith("tarvonix_")] == []


def test_stop_signal_while_waiting_ends_with_status_0_and_no_finish_action(trx, tmp_path):
    marker = tmp_path / "finish-action-ran"
    write_main_settings(trx, "")
    with open(trx.user_dir / "Tarvonix2.ini", "ab") as ini:
        ini.write(f'[finaction_0]\r\ntitle="A"\r\ncmd="touch {marker}"\r\nflags="16"\r\n'.encode())
    first = Held(trx, tmp_path)
    for sig in (signal.SIGINT, signal.SIGTERM):
        p = start_waiting(trx, tmp_path, "w", "/postproc=A")
        p.send_signal(sig)
        out, err = finished(p)
        assert err == b"", err
        assert out == b""
        assert not (tmp_path / "w_dst").exists()
        assert not marker.exists()
        assert len(run_entries(trx)) == 1
    assert first.stop() == 0


def test_three_waiting_runs_start_in_arrival_order(trx, tmp_path):
    first = Held(trx, tmp_path)
    waiting = []
    for name in ("b", "c", "d"):
        before = {n for n, _ in run_entries(trx)}
        p = trx.start("/speed=suspend", tree(tmp_path, name), f"/to={tmp_path / (name + '_dst')}/")
        read_until(p.stderr, WAITING_LINE, p)
        (number,) = {n for n, _ in run_entries(trx)} - before
        waiting.append((number, p))
    runner = first.p
    for number, p in waiting:
        runner.send_signal(signal.SIGINT)
        runner.communicate(timeout=60)
        assert runner.returncode == 0
        wait_until(lambda: RUNNING in states(trx), "the next run's start")
        assert [n for n, s in run_entries(trx) if s == RUNNING] == [number]
        runner = p
    runner.send_signal(signal.SIGINT)
    runner.communicate(timeout=60)


@pytest.mark.parametrize("damage", [
    "random", "short", "future-version", "counts-past-end", "directory"])
def test_damaged_block_neither_crashes_nor_hangs_a_run(trx, tmp_path, damage):
    path = block_path(trx)
    path.parent.mkdir(mode=0o700)
    header = struct.pack("<IIHHH", 8192, 1, 0, 0, 0)
    if damage == "random":
        path.write_bytes(os.urandom(8192))
    elif damage == "short":
        path.write_bytes(header[:10])
    elif damage == "future-version":
        path.write_bytes(struct.pack("<II", 8192, 7) + os.urandom(8184))
    elif damage == "counts-past-end":
        path.write_bytes(struct.pack("<IIHHH", 8192, 1, 0xffff, 0xffff, 0xfffe) + b"\x5a" * 8178)
    else:
        path.mkdir()
    if path.is_file():
        path.chmod(0o600)
    p = trx.start(tree(tmp_path), f"/to={tmp_path / 'dst'}/")
    _, err = finished(p)
    assert (tmp_path / "dst" / "src" / "f").exists()
    if damage == "directory":
        assert err.decode().startswith(f"trx: Runs are not coordinated ({path}: ")
    else:
        assert err == b""
        assert path.stat().st_size == 8192
        assert struct.unpack_from("<II", path.read_bytes()) == (8192, 1)


@pytest.mark.parametrize("plant", ["symlink", "other-owner", "open-mode"])
def test_unsafe_runtime_directory_is_refused_and_runs_go_on(trx, tmp_path, plant):
    run_dir = trx.tmp / "trx"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    if plant == "symlink":
        run_dir.symlink_to(elsewhere)
        reason = "is not a directory (a symbolic link or a file)"
    elif plant == "other-owner":
        if os.geteuid() != 0:
            pytest.skip("needs root to give the directory away")
        run_dir.mkdir(mode=0o700)
        os.chown(run_dir, 65534, 65534)
        reason = "is owned by another user"
    else:
        run_dir.mkdir()
        run_dir.chmod(0o755)
        reason = "is open to other users (its mode must be 0700)"
    held = trx.start("/speed=suspend", tree(tmp_path, "h"), f"/to={tmp_path / 'h_dst'}/")
    read_until(held.stdout, b"-" * 49 + b"\n", held)
    # Without coordination nobody waits: the same disk does not hold this run back.
    r = trx.run(tree(tmp_path), f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0
    assert r.stderr.decode() == (f"trx: Runs are not coordinated ({run_dir}: {reason}): this run"
                                 " starts without waiting for other runs\n")
    assert (tmp_path / "dst" / "src" / "f").exists()
    assert os.listdir(elsewhere) == []
    held.send_signal(signal.SIGINT)
    held.communicate(timeout=60)


def single_cpu_threads(pid):
    """The processors of the threads of pid that are bound to exactly one."""
    bound = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith("Cpus_allowed_list:"):
                    cpus = line.split(":", 1)[1].strip()
                    if cpus.isdigit():
                        bound.append(int(cpus))
    return sorted(bound)


def test_reader_and_writer_run_on_different_processors(trx, tmp_path):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2 or not shutil.which("taskset"):
        pytest.skip("needs two processors and taskset")
    pair = f"{allowed[0]},{allowed[1]}"
    trx.prefix = ["taskset", "-c", pair]
    # Another disk for the destination, so the reader and the writer do not take turns.
    p = trx.start("/speed=suspend", "/disk_mode=diff", tree(tmp_path), f"/to={tmp_path / 'dst'}/")
    try:
        wait_until(lambda: len(single_cpu_threads(p.pid)) >= 2, "the bound threads", alive=p)
        assert single_cpu_threads(p.pid) == allowed[:2]
    finally:
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=60)
    assert p.returncode == 0

    # With the spreading off, nothing is bound.
    write_main_settings(trx, 'cpuAffinity="0"')
    p = trx.start("/speed=suspend", "/disk_mode=diff", tree(tmp_path), f"/to={tmp_path / 'dst'}/")
    try:
        read_until(p.stdout, b"-" * 49 + b"\n", p)
        wait_until(lambda: states(trx) == [RUNNING], "the run's start", alive=p)
        assert single_cpu_threads(p.pid) == []
    finally:
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=60)


def test_power_countdown_starts_again_while_another_run_is_active(trx, tmp_path):
    write_main_settings(trx, "")
    with open(trx.user_dir / "Tarvonix2.ini", "ab") as ini:
        ini.write(b'[finaction_0]\r\ntitle="Off"\r\nshutdown_time="1"\r\nflags="256"\r\n')
    first = Held(trx, tmp_path)
    p = trx.start("/postproc=Off", "/force_start", tree(tmp_path), f"/to={tmp_path / 'dst'}/")
    waiting = b"Shutting down (Waiting for another running Tarvonix...)\n"
    err = read_until(p.stderr, waiting * 2, p)
    assert b"power action" not in err and b"Auto executing" not in err
    assert first.stop() == 0
    _, rest = finished(p)
    lines = (err + rest).decode().splitlines()
    assert lines[-2:] == ["Shutting down (Auto executing will be done in  1sec)",
                          "trx: power action (dry run): systemctl poweroff"]
    assert set(lines[:-2]) == {waiting.decode().rstrip("\n")}
