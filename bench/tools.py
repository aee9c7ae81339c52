"""The copy tools compared, and one durable, timed run of one of them."""
import os
import select
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

# Short names (for --tools) -> the label printed.
LABELS = {"trx": "trx", "cp": "cp -a", "rsync": "rsync -a", "rclone": "rclone"}


def command(tool: str, trx: str, src: Path, dst: Path):
    """The command line that copies the contents of src into the existing directory dst."""
    if tool == "trx":
        # diff copies what differs in size or time, as rsync -a does; cp -a copies everything.
        # No "/" after the destination: the contents of src go into dst, not a folder src.
        return [trx, "/cmd=diff", f"{src}", f"/to={dst}"]
    if tool == "cp":
        return ["cp", "-a", f"{src}/.", f"{dst}/"]
    if tool == "rsync":
        return ["rsync", "-a", f"{src}/", f"{dst}/"]
    if tool == "rclone":
        # --links: symbolic links as links; file times are kept by default; empty directories
        # too. Not --metadata (modes): rclone 1.60 then changes the mode through each link,
        # failing on dangling ones and retrying the whole copy, and gives targets the link's 0777.
        return ["rclone", "copy", "--links", "--create-empty-src-dirs", f"{src}/", f"{dst}/"]
    raise ValueError(tool)


def available(tool: str, trx: str) -> bool:
    if tool == "trx":
        return os.access(trx, os.X_OK)
    return shutil.which({"cp": "cp", "rsync": "rsync", "rclone": "rclone"}[tool]) is not None


@dataclass
class RunResult:
    seconds: float
    status: int
    error: str       # the last line the tool wrote on standard error
    rss_kib: int     # peak resident set of the tool's largest process; 0: ended unseen
    vm_peak_kib: int  # peak address space (VmPeak) of its main process, the last value seen
    rss_bound_kib: int  # what rss_kib is known to stay below when it is 0


def _status(pid, keys=("VmPeak", "VmHWM")) -> dict:
    """The given /proc/<pid>/status fields in KiB; those missing (process gone) are 0."""
    found = dict.fromkeys(keys, 0)
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in found:
                    found[key] = int(value.split()[0])
    except (OSError, ValueError, IndexError):
        pass
    return found


def _descendants(pid: int) -> list:
    """pid and every process below it (rsync, for one, works in three processes)."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except (OSError, ValueError):
            pass
    return found


def fresh_env(work: Path) -> dict:
    """An environment whose settings and home directory are new and empty: trx (and every other
    tool) runs with its shipped defaults and writes its logs there, outside the copied trees."""
    home = Path(tempfile.mkdtemp(prefix="home-", dir=work))
    return dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"))


def run_durable(cmd, env: dict, sync: bool = True) -> RunResult:
    """Runs cmd and, when sync is set, sync(2) right after it; the time covers both.

    Memory: a child's ru_maxrss starts at its parent's peak (the kernel keeps the peak of the
    memory it had before exec, which with vfork is this Python process's), so wait4 tells the
    tool's own peak only where it exceeds ours. Below that, the peaks the tool's processes show
    in /proc (VmHWM), read every 10 ms while it runs, tell it; VmPeak likewise. Its exit is seen
    at once through a pidfd."""
    own_peak = _status("self")["VmHWM"]
    with tempfile.TemporaryFile() as err:
        start = time.monotonic()
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
        pidfd = os.pidfd_open(proc.pid)
        vm_peak = rss_seen = polls = 0
        try:
            poller = select.poll()
            poller.register(pidfd, select.POLLIN)
            while True:
                vm_peak = _status(proc.pid)["VmPeak"] or vm_peak
                rss_seen = max([rss_seen] + [_status(p)["VmHWM"]
                                             for p in _descendants(proc.pid)])
                polls += 1
                if poller.poll(10):
                    break
            _, wait_status, usage = os.wait4(proc.pid, 0)
        finally:
            os.close(pidfd)
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
        if sync:
            os.sync()
        elapsed = time.monotonic() - start
        err.seek(0)
        lines = err.read().decode(errors="replace").strip().splitlines()
    if polls < 2:
        # Ended before a second look: the first may have caught it still loading.
        vm_peak = rss_seen = 0
    rss = usage.ru_maxrss if usage.ru_maxrss > own_peak else rss_seen
    return RunResult(elapsed, proc.returncode, lines[-1] if lines else "", rss, vm_peak,
                     own_peak)


def run_untimed(cmd, env: dict) -> int:
    return subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode
