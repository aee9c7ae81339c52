#!/usr/bin/python3
"""Times trx against cp -a, rsync -a and rclone copy on the same trees, in one run.

Data sets are built under a temporary directory: a few large files, tens of
thousands of small files in a nested tree, a mixed tree (a copy of
/usr/share), and a sparse file (10 GiB holding 1 MiB of data: its holes must
cost neither time nor blocks). For each data set and each case (copy into an
empty destination, the same followed by sync, a re-run on an up-to-date
destination, and a re-copy after a fifth of the destination's files were
changed; page cache warm and, as root, dropped) the tools run interleaved,
several rounds.
Only ratios within one run mean anything: page-cache timings swing widely
between runs on a shared machine.

Usage: bench/copy_bench.py [--trx PATH] [--rounds N] [--scale S] [--sets large,small,mixed,sparse]
                           [--cases copy,cold,sync,uptodate,changed] [--tools trx,cp,...] [--keep]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MiB = 1 << 20


def make_large(root: Path, scale: float):
    root.mkdir(parents=True)
    rng = random.Random(1)
    for i in range(3):
        size = int(300 * MiB * scale)
        with open(root / f"big{i}.bin", "wb") as f:
            block = rng.randbytes(4 * MiB)
            left = size
            while left > 0:
                f.write(block[:min(left, len(block))])
                left -= len(block)


def make_small(root: Path, scale: float):
    rng = random.Random(2)
    count = int(30000 * scale)
    payload = rng.randbytes(64 * 1024)
    for i in range(count):
        d = root / f"d{i % 37:02d}" / f"e{i % 11:02d}" / f"f{i % 5}"
        d.mkdir(parents=True, exist_ok=True)
        size = rng.randint(1024, 64 * 1024)
        (d / f"file{i}.dat").write_bytes(payload[:size])


def make_sparse(root: Path, scale: float):
    root.mkdir(parents=True)
    size = int(10 * 1024 * MiB * scale)
    with open(root / "sparse.bin", "wb") as f:
        f.truncate(size)
        for i in range(4):  # 1 MiB of data in four pieces spread over the file
            f.seek(size // 4 * i)
            f.write(random.Random(i).randbytes(256 * 1024))


def make_mixed(root: Path, scale: float):
    src = Path("/usr/share")
    subprocess.run(["cp", "-a", str(src), str(root)], check=False,
                   stderr=subprocess.DEVNULL)


def tools(trx: str, env: dict):
    rclone = shutil.which("rclone")
    result = {
        "trx": lambda s, d: [trx, "/cmd=diff", "/log=false", "/filelog=false", f"{s}/", f"/to={d}/"],
        "cp -a": lambda s, d: ["cp", "-a", f"{s}/.", f"{d}/"],
        "rsync -a": lambda s, d: ["rsync", "-a", f"{s}/", f"{d}/"],
    }
    if rclone:
        result["rclone"] = lambda s, d: [rclone, "copy", "--links", "--local-no-check-updated",
                                         f"{s}/", f"{d}/"]
    return result


def change_share(root: Path, every: int = 5):
    """Changes every fifth file below root as an edit would: another size and an older time,
    so that every tool takes it for changed and copies it again over the existing file."""
    files = sorted(p for p in root.rglob("*") if p.is_file() and not p.is_symlink())
    for i, path in enumerate(files):
        if i % every == 0:
            os.truncate(path, path.stat().st_size // 2)
            os.utime(path, (1_000_000_000, 1_000_000_000))


def allocated_kib(root: Path):
    """Disk space the files below root take (st_blocks), in KiB."""
    total = 0
    for dirpath, _, files in os.walk(root):
        for name in files:
            total += os.lstat(os.path.join(dirpath, name)).st_blocks
    return total // 2


def drop_caches():
    if os.geteuid() != 0:
        return False
    subprocess.run(["sync"])
    try:
        Path("/proc/sys/vm/drop_caches").write_text("3\n")
        return True
    except OSError:
        return False


def run_once(cmd, env, with_sync: bool):
    """Runs one command; returns seconds, status, the tail of its errors and its peak RSS (KiB)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if with_sync:
        subprocess.run(["sync"])
    elapsed = time.monotonic() - start
    return elapsed, proc.returncode, err.decode(errors="replace")[-300:], usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trx", default=str(Path(__file__).resolve().parents[1] / "build" / "trx"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--sets", default="large,small,mixed,sparse",
                    help="comma-separated data sets to run (large, small, mixed, sparse)")
    ap.add_argument("--cases", default="copy,cold,sync,uptodate,changed",
                    help="comma-separated cases to run (copy, cold, sync, uptodate, changed)")
    ap.add_argument("--tools", default="",
                    help="comma-separated tools to run (trx, cp, rsync, rclone); default all")
    args = ap.parse_args()
    wanted_cases = set(args.cases.split(","))
    wanted_tools = {t for t in args.tools.split(",") if t}

    work = Path(tempfile.mkdtemp(prefix="trx-bench-", dir=os.environ.get("BENCH_DIR")))
    env = dict(os.environ, XDG_CONFIG_HOME=str(work / "config"), HOME=str(work / "home"))
    (work / "home").mkdir()
    makers = {"large": make_large, "small": make_small, "mixed": make_mixed,
              "sparse": make_sparse}
    sets = {name: makers[name] for name in args.sets.split(",") if name in makers}
    print(f"work directory: {work}", flush=True)
    try:
        for name, make in sets.items():
            src = work / f"src-{name}"
            if name == "mixed":
                src.mkdir()
                make(src, args.scale)
            else:
                make(src, args.scale)
            cases = [("copy, warm", False, False, "copy"),
                     ("copy+sync, warm", True, False, "sync"),
                     ("up to date", False, False, "uptodate"),
                     ("re-copy of changed files", False, False, "changed")]
            if os.geteuid() == 0:
                cases.insert(1, ("copy, cold", False, True, "cold"))
            for case, with_sync, cold, key in cases:
                if key not in wanted_cases:
                    continue
                rerun = key in ("uptodate", "changed")
                times = {t: [] for t in tools(args.trx, env)
                         if not wanted_tools or t.split()[0] in wanted_tools}
                space = {}
                failures = {}
                peak_trx = 0
                for rnd in range(args.rounds):
                    order = list(times)
                    random.Random(rnd).shuffle(order)
                    for tool in order:
                        dst = work / "dst"
                        shutil.rmtree(dst, ignore_errors=True)
                        dst.mkdir()
                        if rerun:
                            # Bring the destination up to date with the same tool first.
                            subprocess.run(tools(args.trx, env)[tool](src, dst), env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        if key == "changed":
                            change_share(dst)
                        if cold:
                            drop_caches()
                        secs, rc, err, peak = run_once(tools(args.trx, env)[tool](src, dst),
                                                       env, with_sync)
                        if rc != 0:
                            failures[tool] = err.strip().splitlines()[-1:] or [f"status {rc}"]
                        times[tool].append(secs)
                        space[tool] = allocated_kib(dst)
                        if tool == "trx":
                            peak_trx = max(peak_trx, peak)
                        shutil.rmtree(dst, ignore_errors=True)
                base = statistics.median(times["trx"] if "trx" in times else next(iter(times.values())))
                print(f"\n[{name}] {case}")
                print(f"  {'tool':10} {'median s':>9} {'min s':>8} {'ratio to trx':>13}"
                      f" {'dest KiB':>10}   (source {allocated_kib(src)} KiB)")
                for tool, ts in times.items():
                    med = statistics.median(ts)
                    print(f"  {tool:10} {med:9.3f} {min(ts):8.3f} {med / base:13.2f}"
                          f" {space.get(tool, 0):10}"
                          + (f"   FAILED: {failures[tool][0]}" if tool in failures else ""))
                print(f"  trx peak memory: {peak_trx // 1024} MiB")
            shutil.rmtree(src, ignore_errors=True)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
