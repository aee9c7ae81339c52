"""Shared fixtures of the black-box tests: the trx binary and an isolated user."""
import contextlib
import os
import subprocess
import time
from pathlib import Path

import pytest

TRX = os.environ.get("TRX_BIN") or str(Path(__file__).resolve().parents[2] / "build" / "trx")


class Trx:
    """Runs the trx binary in an environment of its own (home, config, temp, time zone)."""

    def __init__(self, root: Path):
        self.root = root
        self.prefix = []  # e.g. setpriv to run as another user
        self.home = root / "home"
        self.config = root / "config"
        self.tmp = root / "tmp"
        for d in (self.home, self.config, self.tmp):
            d.mkdir()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config),
            "XDG_RUNTIME_DIR": str(self.tmp),
            "TMPDIR": str(self.tmp),
            "TZ": "UTC",
            "LC_ALL": "C",
            "TRX_POWER_DRYRUN": "1",
        }

    @property
    def user_dir(self) -> Path:
        return self.config / "trx"

    def argv(self, *args):
        return [*self.prefix, TRX, *[a if isinstance(a, bytes) else str(a) for a in args]]

    def run(self, *args, cwd=None, timeout=60, stdin=subprocess.DEVNULL):
        return subprocess.run(self.argv(*args), cwd=cwd or self.root,
                              env=self.env, stdin=stdin, capture_output=True, timeout=timeout)

    def start(self, *args, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        """Starts trx without waiting for it (signals, concurrent changes)."""
        return subprocess.Popen(self.argv(*args), cwd=self.root, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)


@pytest.fixture
def trx(tmp_path):
    return Trx(tmp_path)


@pytest.fixture
def nobody_trx():
    """A trx environment in a directory every user can reach, run as uid 65534 when root
    (root passes every permission check)."""
    import shutil
    import tempfile
    root = Path(tempfile.mkdtemp(prefix="trx-e2e-", dir="/tmp"))
    os.chmod(root, 0o755)
    t = Trx(root)
    for p in (t.home, t.config, t.tmp):
        os.chmod(p, 0o777)
    if os.geteuid() == 0:
        t.prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    yield t
    shutil.rmtree(root, ignore_errors=True)


@contextlib.contextmanager
def scratch_mount(where: Path, fstype: str, options: str = ""):
    """Mounts a file system of its own at where (made here) for one test, unmounted afterwards;
    the test is skipped without root or when the kernel refuses the mount."""
    if os.geteuid() != 0:
        pytest.skip("mounting needs root")
    where.mkdir()
    cmd = ["mount", "-t", fstype, *(["-o", options] if options else []), fstype, str(where)]
    r = subprocess.run(cmd, capture_output=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a {fstype} here: " + r.stderr.decode())
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)], check=False)


@pytest.fixture
def small_fs(tmp_path):
    """A 1 MiB tmpfs, mounted for the test."""
    with scratch_mount(tmp_path / "small", "tmpfs", "size=1m,mode=0755") as mnt:
        yield mnt


def wait_until(cond, what="the condition", alive=None, step=0.01, deadline=60.0):
    """Polls cond until it holds: the wait ends on the condition; the deadline only stops a
    broken test. With alive (a process), that process must not end meanwhile."""
    end = time.monotonic() + deadline
    while not cond():
        if alive is not None:
            assert alive.poll() is None, f"trx ended before {what}: {alive.communicate()}"
        assert time.monotonic() < end, f"no {what} within {deadline} s"
        time.sleep(step)
