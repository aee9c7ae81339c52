#!/usr/bin/python3
"""Times trx against cp -a, rsync -a and rclone copy, durably, on the same trees, in one run.

Every command is followed by the same sync(2) and timed until it returns, so that each copy is
measured until its data is on stable storage. Data sets (built once, outside any timing): big
(2 x 1 GiB of random bytes), small (30,000 files of 1-64 KiB in a nested tree), mixed (a copy of
/usr/share and more of /usr, about 60,000 files with their symbolic links); sparse on request.
Cases: a copy into an empty destination with the page cache dropped (cold, root only) and with
the source read just before (warm); a re-run on a destination the same tool brought up to date;
a re-copy after a fifth of the destination's files were changed. The tools run interleaved, in a
new order each round; each destination is checked against its source after the timed run. The
disk's own limits come from fio in the same run. See docs/performance.md.

Only ratios within one run mean anything: timings swing widely between runs on a shared machine.
"""
import argparse
import os
import platform
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import check_tree  # noqa: E402
import datasets  # noqa: E402
import fio_limits  # noqa: E402
import report  # noqa: E402
import tools  # noqa: E402

MiB = 1 << 20
CASES = {  # key -> (title, caches, the destination holds the tool's own copy first)
    "cold": ("copy into an empty destination, cold", "cold", False),
    "warm": ("copy into an empty destination, warm", "warm", False),
    "uptodate": ("up-to-date re-run, warm", "warm", True),
    "changed": ("re-copy of changed files (a fifth), warm", "warm", True),
}


def default_trx() -> str:
    repo = Path(__file__).resolve().parents[1]
    for build in ("build", "build-ci", "build-rel"):
        if (repo / build / "trx").exists():
            return str(repo / build / "trx")
    return str(repo / "build" / "trx")


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--trx", default=default_trx(), help="the trx binary (default: build/trx)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds per case (default 3)")
    ap.add_argument("--scale", type=float, default=1.0,
                    help="scales every data set and the fio file (e.g. 0.02 for a quick try)")
    ap.add_argument("--sets", default="big,small,mixed",
                    help="comma-separated data sets: big, small, mixed, sparse")
    ap.add_argument("--cases", default="cold,warm,uptodate,changed",
                    help="comma-separated cases: cold, warm, uptodate, changed")
    ap.add_argument("--tools", default="trx,cp,rsync,rclone",
                    help="comma-separated tools: trx, cp, rsync, rclone")
    ap.add_argument("--dir", default=os.environ.get("BENCH_DIR"),
                    help="where the work directory goes (default $BENCH_DIR, else /tmp)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--out", help="also write the whole output to this file")
    ap.add_argument("--fio-size", type=int, default=None,
                    help="MiB per fio file (default 1024 times --scale, at least 64)")
    ap.add_argument("--fio-runtime", type=int, default=5, help="seconds per fio run (default 5)")
    ap.add_argument("--no-fio", action="store_true", help="skip the disk limits")
    args = ap.parse_args()
    args.sets = [datasets.ALIASES.get(s, s) for s in args.sets.split(",") if s]
    args.cases = [c for c in args.cases.split(",") if c]
    args.tools = [t for t in args.tools.split(",") if t]
    for kind, given, known in (("set", args.sets, datasets.MAKERS), ("case", args.cases, CASES),
                               ("tool", args.tools, tools.LABELS)):
        bad = [g for g in given if g not in known]
        if bad:
            sys.exit(report.fail(f"unknown {kind}: {', '.join(bad)} (known: {', '.join(known)})"))
    if args.rounds < 1:
        sys.exit(report.fail("--rounds must be at least 1"))
    if args.fio_size is None:
        args.fio_size = max(int(1024 * args.scale), 64)
    return args


def drop_caches() -> bool:
    os.sync()
    try:
        Path("/proc/sys/vm/drop_caches").write_text("3\n")
        return True
    except OSError:
        return False


def run_case(out, args, work: Path, src: Path, case: str, toolset: list, set_name: str):
    """Every round of one case; returns the short tool name -> report.ToolCase."""
    _, caches, rerun = CASES[case]
    results = {t: report.ToolCase(tools.LABELS[t]) for t in toolset}
    dst = work / "dst"
    for rnd in range(args.rounds):
        order = list(toolset)
        random.Random(f"{set_name}/{case}/{rnd}").shuffle(order)
        for tool in order:
            r = results[tool]
            shutil.rmtree(dst, ignore_errors=True)
            dst.mkdir()
            if rerun:
                status = tools.run_untimed(tools.command(tool, args.trx, src, dst),
                                           tools.fresh_env(work))
                if status != 0:
                    r.errors.append(f"round {rnd + 1}: the first copy (untimed): exit {status}")
                if case == "changed":
                    datasets.change_share(dst)
            env = tools.fresh_env(work)
            # Nothing of the preparation may be left for the timed sync to write.
            os.sync()
            if caches == "cold" and not drop_caches() and not run_case.warned:
                out("  the page cache could not be dropped: the cold cases are not cold")
                run_case.warned = True
            else:
                datasets.read_all(src)
            run = tools.run_durable(tools.command(tool, args.trx, src, dst), env)
            r.seconds.append(run.seconds)
            r.rss_kib = max(r.rss_kib, run.rss_kib)
            r.vm_peak_kib = max(r.vm_peak_kib, run.vm_peak_kib)
            r.rss_bound_kib = max(r.rss_bound_kib, run.rss_bound_kib)
            if run.status != 0:
                r.errors.append(f"round {rnd + 1}: exit {run.status}"
                                + (f": {run.error}" if run.error else ""))
            r.checks.append(check_tree.check_tree(src, dst))
            if set_name == "sparse" and rnd == 0:
                out(f"  ({r.label}: the copy takes {check_tree.allocated_kib(dst)} KiB, its source"
                    f" {check_tree.allocated_kib(src)} KiB)")
            shutil.rmtree(Path(env["HOME"]), ignore_errors=True)
    shutil.rmtree(dst, ignore_errors=True)
    for home in work.glob("home-*"):
        shutil.rmtree(home, ignore_errors=True)
    return results


run_case.warned = False


def main():
    args = parse_args()
    out = report.Output(args.out)
    work = Path(tempfile.mkdtemp(prefix="trx-bench-", dir=args.dir))
    is_root = os.geteuid() == 0
    toolset = []
    for tool in args.tools:
        if tools.available(tool, args.trx):
            toolset.append(tool)
        else:
            out(f"{tools.LABELS[tool]}: not found, left out"
                + (f" ({args.trx}; give --trx)" if tool == "trx" else ""))
    out(f"trx copy benchmark, {time.strftime('%Y-%m-%d %H:%M:%S')}, {platform.node()},"
        f" Linux {platform.release()}")
    out(f"command: {' '.join(sys.argv)}")
    out(f"trx: {args.trx}; work directory: {work}; rounds: {args.rounds}; scale: {args.scale}")
    if "cold" in args.cases and not is_root:
        out("cold cases need root (to drop the page cache): left out")
    limits = None
    rows = []
    try:
        if not args.no_fio:
            out()
            limits = fio_limits.measure(work, args.fio_size * MiB, args.fio_runtime, out)
            if limits:
                for line in fio_limits.describe(limits):
                    out(line)
        for set_name in args.sets:
            src = work / f"src-{set_name}"
            started = time.monotonic()
            datasets.MAKERS[set_name](src, args.scale)
            os.sync()
            files, links, dirs, size = datasets.tree_stats(src)
            out()
            out(f"== {set_name}: {files} files, {links} symbolic links, {dirs} directories,"
                f" {size / MiB:.1f} MiB (built in {time.monotonic() - started:.0f} s)")
            for case in args.cases:
                if case == "cold" and not is_root:
                    continue
                results = run_case(out, args, work, src, case, toolset, set_name)
                title, _, _ = CASES[case]
                report.case_table(out, f"{set_name}: {title}", results)
                row = report.SummaryRow(set_name, title, results)
                trx = results.get("trx")
                if set_name == "big" and not CASES[case][2] and trx and trx.median > 0:
                    row.trx_mbs = size / 1e6 / trx.median
                    line = f"  trx: {row.trx_mbs:.1f} MB/s"
                    if limits and limits.both.copy_mbs > 0:
                        row.limit_mbs = limits.both.copy_mbs
                        line += (f" = {100 * row.trx_mbs / row.limit_mbs:.0f} % of fio's"
                                 f" read + write at once ({row.limit_mbs:.1f} MB/s)")
                    out(line)
                rows.append(row)
            if not args.keep:
                shutil.rmtree(src, ignore_errors=True)
        peers = [tools.LABELS[t] for t in toolset if t != "trx"]
        report.summary(out, rows, peers)
    finally:
        if args.keep:
            out(f"\nkept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
        out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
