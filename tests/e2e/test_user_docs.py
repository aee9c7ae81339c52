"""The manual page and the bash completion beside the binary: the page renders without
warnings, and the completion completes option names, their fixed values and commands."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import TRX

MANUAL = Path(TRX).resolve().parent / "trx.1"
COMPLETION = Path(TRX).resolve().parent / "trx-completion.bash"


def test_manual_page_renders_without_warnings():
    assert MANUAL.is_file(), "the build puts trx.1 beside trx"
    if not shutil.which("groff"):
        pytest.skip("groff is not installed (Debian package groff-base)")
    r = subprocess.run(["groff", "-man", "-ww", "-z", str(MANUAL)], capture_output=True)
    assert (r.returncode, r.stderr) == (0, b"")
    if not shutil.which("man"):
        pytest.skip("man is not installed (Debian package man-db)")
    r = subprocess.run(["man", "--warnings", "-l", str(MANUAL)], capture_output=True,
                       env=dict(os.environ, MANWIDTH="80"))
    assert r.returncode == 0 and r.stderr == b"", r.stderr.decode()
    text = re.sub(".\b", "", r.stdout.decode())  # no overstruck bold
    assert "EXIT STATUS" in text and "/auto_slow" in text


def complete(line):
    """The replies the completion function gives for line, the cursor at its end, as bash
    would call it (COMP_WORDBREAKS as bash sets it: "=" and ":" split words)."""
    script = (f"source {COMPLETION}\n"
              "COMP_LINE=$1; COMP_POINT=${#COMP_LINE}\n"
              "read -ra COMP_WORDS <<< \"$COMP_LINE\"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
              "_trx_complete; printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    r = subprocess.run(["bash", "-c", script, "bash", line], capture_output=True)
    assert r.returncode == 0 and r.stderr == b"", r.stderr.decode()
    return [w for w in r.stdout.decode().split("\n") if w]


def test_completion_is_registered_for_trx():
    r = subprocess.run(["bash", "-c", f"source {COMPLETION}; complete -p trx"],
                       capture_output=True)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"complete -F _trx_complete trx\n", b"")


@pytest.mark.parametrize("line, replies", [
    ("trx /sp", ["/speed="]),
    ("trx --sp", ["--speed="]),
    ("trx /SPEED=a", ["autoslow"]),  # bash replaces what follows "="
    ("trx /speed=", ["full", "autoslow", "suspend", "9", "8", "7", "6", "5", "4", "3", "2",
                     "1"]),
    ("trx /disk_mode=", ["auto", "same", "diff"]),
    ("trx /dlsvt=a", ["auto", "always"]),
    ("trx /cmd=sync", ["sync", "sync_update"]),
    ("trx /cmd=verify_", ["verify_read", "verify_check"]),
    ("trx /auto_s", ["/auto_slow"]),
    ("trx /max_del", ["/max_delete=", "/max_delete_pct="]),
])
def test_completion_of_options_values_and_commands(line, replies):
    assert complete(line) == replies


def test_completion_of_paths(tmp_path):
    (tmp_path / "logdir").mkdir()
    (tmp_path / "other").mkdir()
    # An absolute path is no option name: it completes as a path, also as an option's value.
    assert complete(f"trx {tmp_path}/lo") == [f"{tmp_path}/logdir"]
    assert complete(f"trx /to={tmp_path}/lo") == [f"{tmp_path}/logdir"]
