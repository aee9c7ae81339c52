#!/usr/bin/env python3
"""trx's own benchmark (/cmd=test) against fio doing the same I/O on the same directory.

For each case (file size x file count) and each of three interleaved rounds: trx writes the files
(w=), fio writes the same amount with trx's I/O pattern, trx reads its files back (r=), fio reads
its own. fio is held to what trx does: O_DIRECT, io_uring, blocks of trx's I/O size (max_ovlsize,
1 MiB by default) with as many in flight as trx keeps per file (max_ovlnum3, 8), and a final
fsync of what it wrote (trx's write test ends with a flush of the file system). Prints the median
of the three rounds in MB/s (10^6 bytes a second) as trx reports it (its TransRate) and as fio
reports it (bw), and their ratio.

trx keeps its ring in transparent huge pages; fio's buffers are plain pages unless its allocator
is told to ask for huge pages (GLIBC_TUNABLES=glibc.malloc.hugetlb=1). Where the device is fast
(a virtual disk served from its host's cache) pinning the pages of each transfer costs more than
the transfer, so the kind of memory decides the figure. Each side is therefore measured both
ways: trx against fio on huge pages, and trx with huge pages turned off for the process
(PR_SET_THP_DISABLE, "trx-4k") against fio on plain pages ("fio-4k")."""
import argparse
import ctypes
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

MiB = 1 << 20
IO_SIZE = MiB  # max_ovlsize default (settings/settings.h)
DEPTH = 8      # max_ovlnum3 default
CASES = [(1024 * MiB, 1), (256 * MiB, 4)]  # (file size, files)


def trx_env(config: Path):
    (config / "trx").mkdir(parents=True, exist_ok=True)
    (config / "trx" / "Tarvonix2.ini").write_bytes(
        b'[main]\r\nini_version="2"\r\ntest_mode="1"\r\n')
    env = dict(os.environ)
    env.update({"XDG_CONFIG_HOME": str(config), "HOME": str(config), "LC_ALL": "C", "TZ": "UTC"})
    return env


def no_huge_pages():
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_THP_DISABLE = 41
    if libc.prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_THP_DISABLE)")


def run_trx(trx, env, test_text, root, small_pages=False):
    r = subprocess.run([trx, "/cmd=test", "/log=false", test_text, f"/to={root}"],
                       env=env, cwd=root.parent, capture_output=True, text=True,
                       preexec_fn=no_huge_pages if small_pages else None)
    if r.returncode != 0:
        sys.exit(f"trx failed: {r.stderr}")
    m = re.search(r"TransRate\s*=\s*([\d,.]+) (\S+)", r.stdout)
    value = float(m.group(1).replace(",", ""))
    return value * {"MB/s": 1, "GB/s": 1000, "KB/s": 0.001}[m.group(2)]


def run_fio(rw, where: Path, size, files, huge):
    cmd = ["fio", "--output-format=json", "--name=job", f"--directory={where}", "--direct=1",
           "--ioengine=io_uring", f"--bs={IO_SIZE}", f"--iodepth={DEPTH}", f"--rw={rw}",
           f"--nrfiles={files}", f"--filesize={size}", f"--size={size * files}",
           "--file_service_type=sequential", "--randrepeat=0"]
    if rw == "write":
        cmd += ["--end_fsync=1", "--create_on_open=1"]
    env = dict(os.environ)
    env.pop("GLIBC_TUNABLES", None)
    if huge:
        env["GLIBC_TUNABLES"] = "glibc.malloc.hugetlb=1"
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit(f"fio failed: {r.stderr}")
    job = json.loads(r.stdout)["jobs"][0]
    return job["write" if rw == "write" else "read"]["bw_bytes"] / 1e6


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--trx", default="build/trx")
    ap.add_argument("--dir", default=None, help="where the files go (default: a new temp dir)")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    args.trx = os.path.abspath(args.trx)
    if shutil.which("fio") is None:
        sys.exit("fio is missing: scripts/deps.sh --bench installs it")
    base = Path(tempfile.mkdtemp(prefix="trx-testmode-", dir=args.dir))
    env = trx_env(base / "config")
    try:
        print(f"directory {base}, I/O size {IO_SIZE // MiB} MiB, depth {DEPTH}, "
              f"median of {args.rounds}; MB/s")
        cols = ("trx", "fio", "ratio", "trx-4k", "fio-4k", "ratio")
        print(f"{'':<14} " + " ".join(f"{c + ' w':>8}" for c in cols) + " "
              + " ".join(f"{c + ' r':>8}" for c in cols))
        for size, files in CASES:
            got = {k: [] for k in ("tw", "fw", "tw4k", "fw4k", "tr", "fr", "tr4k", "fr4k")}
            test_text = f"w={size // MiB}M,1,{files}"
            troot = base / "trx"
            froot = base / "fio"
            for _ in range(args.rounds):
                for key, small in (("tw", False), ("tw4k", True)):
                    shutil.rmtree(troot, ignore_errors=True)
                    got[key].append(run_trx(args.trx, env, test_text, troot, small))
                for key, huge in (("fw", True), ("fw4k", False)):
                    shutil.rmtree(froot, ignore_errors=True)
                    froot.mkdir()
                    got[key].append(run_fio("write", froot, size, files, huge))
                got["tr"].append(run_trx(args.trx, env, "r=", troot))
                got["tr4k"].append(run_trx(args.trx, env, "r=", troot, True))
                got["fr"].append(run_fio("read", froot, size, files, True))
                got["fr4k"].append(run_fio("read", froot, size, files, False))
            med = {k: statistics.median(v) for k, v in got.items()}
            row = []
            for side in ("w", "r"):
                t, f, t4, f4 = (med[k] for k in (f"t{side}", f"f{side}", f"t{side}4k", f"f{side}4k"))
                row += [f"{t:>8.0f}", f"{f:>8.0f}", f"{t / f:>8.2f}", f"{t4:>8.0f}", f"{f4:>8.0f}",
                        f"{t4 / f4:>8.2f}"]
            print(f"{f'{size // MiB} MiB x {files}':<14} " + " ".join(row))
            print("  rounds: " + "; ".join(f"{k} {', '.join(f'{x:.0f}' for x in v)}"
                                           for k, v in got.items()), flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
