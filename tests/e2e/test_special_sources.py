"""Sources whose metadata does not describe their content: files of pseudo file
systems, whose size says nothing (0 for most of proc, a page for sysfs)."""
import os
import subprocess

import pytest

# Pseudo files bind-mounted into a source tree: proc reports size 0, sysfs a whole page.
PSEUDO = {"version": "/proc/version", "online": "/sys/devices/system/cpu/online"}


@pytest.fixture
def pseudo_tree(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    mounted = []
    for name, origin in PSEUDO.items():
        (src / name).write_bytes(b"")
        r = subprocess.run(["mount", "--bind", origin, str(src / name)], capture_output=True)
        if r.returncode != 0:
            break
        mounted.append(src / name)
    try:
        if len(mounted) < len(PSEUDO):
            pytest.skip("cannot bind-mount here: " + r.stderr.decode().strip())
        yield src
    finally:
        for path in mounted:
            subprocess.run(["umount", str(path)], check=False)


def test_pseudo_files_are_read_to_their_end(trx, tmp_path, pseudo_tree):
    expected = {}
    for name, origin in PSEUDO.items():
        with open(origin, "rb") as f:
            expected[name] = f.read()
        assert os.stat(pseudo_tree / name).st_size != len(expected[name])  # the size lies
    r = trx.run(pseudo_tree, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    assert "\n No Errors\n" in r.stdout.decode()
    for name in PSEUDO:
        assert (tmp_path / "dst" / "src" / name).read_bytes() == expected[name], name
