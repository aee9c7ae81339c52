"""Digests and verification: the per-file log's digests against the outside tools, the check of
every written file by reading it back from the file system, the failure actions, the verify
information, the verify commands and verified moves."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import Trx

MIB = 1 << 20


def write_settings(t: Trx, **values):
    t.user_dir.mkdir(parents=True, exist_ok=True)
    body = "".join(f'{k}="{v}"\r\n' for k, v in values.items())
    (t.user_dir / "Tarvonix2.ini").write_bytes(b'[main]\r\nini_version="2"\r\n' + body.encode())


def log_lines(t: Trx):
    """Every line of the per-file logs of the runs so far."""
    out = []
    log_dir = t.user_dir / "Log"
    for p in sorted(log_dir.iterdir()) if log_dir.is_dir() else []:
        out += p.read_bytes().decode("utf-8", "surrogateescape").split("\r\n")
    return out


def entry_digest(lines, path):
    """(algorithm, hex) of the log line of path."""
    for line in lines:
        if line.startswith(f"+ {path}   <"):
            m = re.search(r" ([A-Za-z0-9_]+)=([0-9a-f]+)>$", line)
            assert m, line
            return m.group(1), m.group(2)
    raise AssertionError(f"no line for {path} in {lines}")


def tool_digest(argv, path):
    out = subprocess.run([*argv, str(path)], capture_output=True, check=True, text=True).stdout
    # "hex  name" (coreutils, xxhsum) or "ALG(name)= hex" (openssl)
    return out.split("= ")[-1].split()[0] if "= " in out else out.split()[0]


# hash_mode3 setting, the algorithm's name in the log, the outside tool.
ALGORITHMS = [
    (0, "MD5", ["md5sum"]),
    (1, "SHA1", ["sha1sum"]),
    (2, "SHA256", ["sha256sum"]),
    (3, "SHA512", ["sha512sum"]),
    (5, "XXHASH", ["xxhsum", "-H1"]),
    (6, "XXH3", ["xxhsum", "-H2"]),
    (7, "SHA3_256", ["openssl", "dgst", "-sha3-256", "-r"]),
    (8, "SHA3_512", ["openssl", "dgst", "-sha3-512", "-r"]),
]


@pytest.mark.parametrize("mode,name,tool", ALGORITHMS, ids=[a[1] for a in ALGORITHMS])
def test_logged_digest_matches_the_outside_tool(trx, tmp_path, mode, name, tool):
    if not shutil.which(tool[0]):
        pytest.skip(f"{tool[0]} is not installed")
    src = tmp_path / "src"
    src.mkdir()
    files = {"empty": b"", "small": b"hello\n", "big": os.urandom(5 * MIB + 123)}
    for n, data in files.items():
        (src / n).write_bytes(data)
    write_settings(trx, hashAdd=1, hash_mode3=mode)
    dst = tmp_path / "dst"
    r = trx.run("/filelog", src, f"/to={dst}/")
    assert r.returncode == 0, r.stderr
    lines = log_lines(trx)
    for n in files:
        algo, hexval = entry_digest(lines, dst / "src" / n)
        assert algo == name
        assert hexval == tool_digest(tool, src / n), n
