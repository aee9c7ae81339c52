"""The helper scripts: what scripts/run.sh prints on standard output."""
import os
import shutil
import subprocess
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def write_tool(bin_dir: Path, name: str, body: str):
    tool = bin_dir / name
    tool.write_text("#!/bin/sh\n" + textwrap.dedent(body))
    tool.chmod(0o755)


def test_run_script_prints_only_trx_output_on_a_fresh_machine(tmp_path):
    # A copy of the scripts in a fresh tree, with stand-ins for the package tools and the build:
    # nothing is installed yet, and every tool is as talkative on stdout as the real ones.
    tree = tmp_path / "tree"
    shutil.copytree(REPO / "scripts", tree / "scripts")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_tool(bin_dir, "dpkg-query", "exit 1\n")
    write_tool(bin_dir, "apt-get", 'echo "apt-get $*: Reading package lists..."\n')
    write_tool(bin_dir, "sudo", 'exec "$@"\n')
    write_tool(bin_dir, "cmake", """\
        echo "cmake $*: -- Configuring done"
        case "$1" in
          --build) mkdir -p "$2"
                   printf '#!/bin/sh\\necho "trx ran with $*"\\n' > "$2/trx"
                   chmod 755 "$2/trx"
                   echo "[100%] Built target trx" ;;
        esac
        """)
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": str(tmp_path), "LC_ALL": "C"}
    r = subprocess.run([str(tree / "scripts" / "run.sh"), "/cmd=diff", "a"], env=env,
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"trx ran with /cmd=diff a\n"
    # The installer's and the build's output is not lost: it went to standard error.
    assert b"Reading package lists" in r.stderr
    assert b"Built target trx" in r.stderr
