#!/usr/bin/env python3
"""trx's own benchmark (/cmd=test) against fio doing the same I/O on the same directory.

For each case (file size x file count) and each of three interleaved rounds: trx writes the files
(w=), fio writes the same amount with trx's I/O pattern, trx reads its files back (r=), fio reads
its own. fio is held to what trx does: O_DIRECT, io_uring, blocks of trx's I/O size (max_ovlsize,
1 MiB by default) with as many in flight as trx keeps per file (max_ovlnum3, 8), and a final
fsync of what it wrote (trx's write test ends with a flush of the file system). Prints the median
of the three rounds in MB/s (10^6 bytes a second) as trx reports it (its TransRate) and as fio
reports it (bw), and their ratio.

trx keeps its ring in transparent huge pages; fio's buffers are plain pages. Where the device is
fast (a virtual disk served from its host's cache) pinning the pages of each transfer costs more
than the transfer, so trx is also run with huge pages turned off for the process
(PR_SET_THP_DISABLE): the "trx-4k" columns are the same I/O from the same kind of memory as
fio's."""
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


def run_trx(trx, env, spec, root, small_pages=False):
    r = subprocess.run([trx, "/cmd=test", "/log=false", spec, f"/to={root}"],
                       env=env, cwd=root.parent, capture_output=True, text=True,
                       preexec_fn=no_huge_pages if small_pages else None)
    if r.returncode != 0:
        sys.exit(f"trx failed: {r.stderr}")
    m = re.search(r"TransRate\s*=\s*([\d,.]+) (\S+)", r.stdout)
    value = float(m.group(1).replace(",", ""))
    return value * {"MB/s": 1, "GB/s": 1000, "KB/s": 0.001}[m.group(2)]


def run_fio(rw, where: Path, size, files):
    cmd = ["fio", "--output-format=json", "--name=job", f"--directory={where}", "--direct=1",
           "--ioengine=io_uring", f"--bs={IO_SIZE}", f"--iodepth={DEPTH}", f"--rw={rw}",
           f"--nrfiles={files}", f"--filesize={size}", f"--size={size * files}",
           "--file_service_type=sequential", "--randrepeat=0"]
    if rw == "write":
        cmd += ["--end_fsync=1", "--create_on_open=1"]
    r = subprocess.run(cmd, capture_output=True, text=True)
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
        print(f"{'case':<14} {'trx w':>6} {'trx-4k w':>8} {'fio w':>6} {'ratio':>5}"
              f" {'trx r':>6} {'trx-4k r':>8} {'fio r':>6} {'ratio':>5}")
        for size, files in CASES:
            got = {k: [] for k in ("tw", "tw4k", "fw", "tr", "tr4k", "fr")}
            spec = f"w={size // MiB}M,1,{files}"
            troot = base / "trx"
            froot = base / "fio"
            for _ in range(args.rounds):
                for key, small in (("tw", False), ("tw4k", True)):
                    shutil.rmtree(troot, ignore_errors=True)
                    got[key].append(run_trx(args.trx, env, spec, troot, small))
                shutil.rmtree(froot, ignore_errors=True)
                froot.mkdir()
                got["fw"].append(run_fio("write", froot, size, files))
                got["tr"].append(run_trx(args.trx, env, "r=", troot))
                got["tr4k"].append(run_trx(args.trx, env, "r=", troot, True))
                got["fr"].append(run_fio("read", froot, size, files))
            med = {k: statistics.median(v) for k, v in got.items()}
            print(f"{f'{size // MiB} MiB x {files}':<14} {med['tw']:>6.0f} {med['tw4k']:>8.0f}"
                  f" {med['fw']:>6.0f} {med['tw'] / med['fw']:>5.2f} {med['tr']:>6.0f}"
                  f" {med['tr4k']:>8.0f} {med['fr']:>6.0f} {med['tr'] / med['fr']:>5.2f}")
            print("  rounds: " + "; ".join(f"{k} {', '.join(f'{x:.0f}' for x in v)}"
                                           for k, v in got.items()), flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
