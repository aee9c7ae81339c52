"""Shared fixtures of the black-box tests: the trx binary and an isolated user."""
import os
import subprocess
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

    def run(self, *args, cwd=None, timeout=60, stdin=subprocess.DEVNULL):
        return subprocess.run([*self.prefix, TRX, *[a if isinstance(a, bytes) else str(a) for a in args]], cwd=cwd or self.root,
                              env=self.env, stdin=stdin, capture_output=True, timeout=timeout)


@pytest.fixture
def trx(tmp_path):
    return Trx(tmp_path)
