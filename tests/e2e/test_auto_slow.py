"""Automatic slow-down by I/O pressure: with the setting io_pressure_file naming a file the
test rewrites, the run lowers its level while the pressure stays up during a held interval,
and raises it when the pressure has gone. Without pressure figures the run goes on as before
and says so once."""
import os
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import TRX, wait_until

HELPER = Path(TRX).resolve().parent / "trx_eio_fuse"


def configure(trx, pressure_file):
    trx.user_dir.mkdir(parents=True, exist_ok=True)
    (trx.user_dir / "Tarvonix2.ini").write_bytes(
        f'[main]\r\nini_version="2"\r\nio_pressure_file="{pressure_file}"\r\n'.encode())


class ScriptedPressure:
    """Keeps a pressure file whose "some" total grows at twice the wall time while high (more
    than any interval can hold: 100 %) and stands still while calm. Replaced whole on each
    write, so a reader never sees half a file."""

    def __init__(self, path):
        self.path = path
        self.total = 0
        self.high = threading.Event()
        self.stop = threading.Event()
        self.write()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def write(self):
        tmp = self.path.with_suffix(".tmp")
        tmp.write_text(f"some avg10=0.00 avg60=0.00 avg300=0.00 total={self.total}\n"
                       "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n")
        os.replace(tmp, self.path)

    def run(self):
        last = time.monotonic_ns()
        while not self.stop.wait(0.02):  # the pace of the figures, not an order of events
            now = time.monotonic_ns()
            if self.high.is_set():
                self.total += 2 * (now - last) // 1000
                self.write()
            last = now

    def close(self):
        self.stop.set()
        self.thread.join()


def fuse_daemon_pid(point):
    """The pid of the file-system process serving point (it runs in the background)."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            args = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if args[0] == str(HELPER).encode() and str(point).encode() in args:
            return int(entry.name)
    raise AssertionError(f"no file-system process for {point}")


@pytest.fixture
def stalled_subtree(tmp_path):
    """A source whose sub-directory "slow" is a FUSE mount whose process is stopped: the
    reader waits there while the run's controller goes on. Yields (src, resume)."""
    if not os.path.exists("/dev/fuse") or not HELPER.exists() or not shutil.which("fusermount3"):
        pytest.skip("needs /dev/fuse, fusermount3 and the trx_eio_fuse helper")
    backing = tmp_path / "back"
    backing.mkdir()
    (backing / "inside").write_bytes(b"i")
    src = tmp_path / "src"
    point = src / "slow"
    point.mkdir(parents=True)
    (src / "first").write_bytes(b"f" * 1000)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    r = subprocess.run([str(HELPER), str(backing), str(point)], capture_output=True, env=env,
                       timeout=30)
    if r.returncode != 0:
        pytest.skip("cannot mount FUSE here: " + r.stderr.decode(errors="replace"))
    pid = fuse_daemon_pid(point)
    os.kill(pid, signal.SIGSTOP)
    try:
        yield src, lambda: os.kill(pid, signal.SIGCONT)
    finally:
        os.kill(pid, signal.SIGCONT)
        if subprocess.run(["fusermount3", "-u", str(point)], capture_output=True).returncode:
            subprocess.run(["umount", "-l", str(point)], capture_output=True)


def test_level_follows_the_scripted_pressure(trx, tmp_path, stalled_subtree):
    src, resume = stalled_subtree
    pressure = ScriptedPressure(tmp_path / "io")
    configure(trx, pressure.path)
    trace = tmp_path / "trace"
    trx.env["TRX_TRACE"] = str(trace)
    dst = tmp_path / "dst"
    pressure.high.set()
    p = trx.start("/auto_slow", src, f"/to={dst}/")
    try:
        def traced(text):
            return lambda: trace.exists() and text in trace.read_text()

        # Held for a probe, still under pressure: other tasks stall; one level at a time.
        wait_until(traced("; holding the run to measure it\n"), "a probe", alive=p)
        wait_until(traced("while held; level 10 -> 9\n"), "the first lowering", alive=p)
        wait_until(traced("while held; level 9 -> 8\n"), "the second lowering", alive=p)
        pressure.high.clear()
        wait_until(traced("I/O pressure 0%; level 8 -> 9\n"), "a raise", alive=p)
    finally:
        resume()
        pressure.close()
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, (out, err)
    assert err == b""
    assert (dst / "src" / "first").read_bytes() == b"f" * 1000
    assert (dst / "src" / "slow").is_dir()
    lines = [line.split(": ", 2)[2] for line in trace.read_text().splitlines()
             if "Auto slow-down" in line]
    changes = [line for line in lines if "->" in line]
    # Never two levels at once, never below what the pressure asked for.
    assert changes[:3] == ["Auto slow-down: I/O pressure 100% while held; level 10 -> 9",
                           "Auto slow-down: I/O pressure 100% while held; level 9 -> 8",
                           "Auto slow-down: I/O pressure 0%; level 8 -> 9"], lines


@pytest.mark.parametrize("content", [None, "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"])
def test_without_pressure_figures_the_run_goes_on_and_says_so_once(trx, tmp_path, content):
    pressure = tmp_path / "io"
    if content is not None:
        pressure.write_text(content)
    configure(trx, pressure)
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(b"data")
    r = trx.run("/auto_slow", src, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stderr.decode()
    reason = "No such file or directory" if content is None else 'no "some" total in it'
    assert r.stderr.decode() == (f"trx: Automatic slow-down: no I/O pressure figures ({pressure}: "
                                 f"{reason}); the run goes on at background priority\n")
    assert (tmp_path / "dst" / "src" / "f").read_bytes() == b"data"


def test_pressure_file_setting_is_not_written_while_at_its_default(trx, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    r = trx.run(src, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stderr.decode()
    assert b"io_pressure_file" not in (trx.user_dir / "Tarvonix2.ini").read_bytes()
