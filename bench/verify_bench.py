#!/usr/bin/python3
"""Times a copy with /verify against the same copy without it, and against cp -a + sync
followed by a separate digest comparison of both trees (xxhsum over each, caches dropped).

Every case starts with the page cache dropped (root only) and is timed until its data is on
stable storage (sync(2) after the command). The data sets are the big and small ones of
copy_bench.py. For each /verify run the bytes read from the destination's block device
(/proc/diskstats) are shown beside the bytes verified, as the proof that the read-back reached
the device rather than memory. trx runs with its automatic disk mode.

Only ratios within one run mean anything: timings swing widely between runs on a shared machine.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import datasets  # noqa: E402
import tools  # noqa: E402
from copy_bench import default_trx, drop_caches  # noqa: E402

MiB = 1 << 20
# hash_mode3 values of the settings.
XXH3, SHA256 = 6, 2


def block_device(path: Path) -> str:
    """The /proc/diskstats name of the whole disk holding path (e.g. "vda")."""
    dev = os.stat(path).st_dev
    sys_dir = Path(f"/sys/dev/block/{os.major(dev)}:{os.minor(dev)}").resolve()
    if (sys_dir / "partition").exists():
        sys_dir = sys_dir.parent
    return sys_dir.name


def sectors_read(device: str) -> int:
    for line in Path("/proc/diskstats").read_text().splitlines():
        fields = line.split()
        if fields[2] == device:
            return int(fields[5])
    return 0


def settings(env: dict, **values):
    user = Path(env["XDG_CONFIG_HOME"]) / "trx"
    user.mkdir(parents=True, exist_ok=True)
    body = "".join(f'{k}="{v}"\r\n' for k, v in values.items())
    (user / "Tarvonix2.ini").write_bytes(b'[main]\r\nini_version="2"\r\n' + body.encode())


def timed(cmd, env):
    """(seconds until the data is on stable storage, exit status, bytes read from the disk)."""
    os.sync()
    drop_caches()
    before = sectors_read(timed.device)
    run = tools.run_durable(cmd, env)
    return run.seconds, run.status, (sectors_read(timed.device) - before) * 512


def digest_tree(root: Path):
    """xxhsum -H2 of every file below root, by relative path."""
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()
                   and not p.is_symlink())
    out = {}
    for i in range(0, len(files), 2000):
        chunk = files[i:i + 2000]
        r = subprocess.run(["xxhsum", "-H2", *chunk], cwd=root, capture_output=True, check=True,
                           text=True)
        for line in r.stdout.splitlines():
            digest, name = line.split(None, 1)
            out[name] = digest
    return out


def cp_then_compare(src: Path, dst: Path, env):
    os.sync()
    drop_caches()
    start = time.monotonic()
    subprocess.run(["cp", "-a", f"{src}/.", f"{dst}/"], check=True, env=env)
    os.sync()
    drop_caches()
    same = digest_tree(src) == digest_tree(dst)
    return time.monotonic() - start, same


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--trx", default=default_trx())
    ap.add_argument("--scale", type=float, default=1.0, help="scales the data sets")
    ap.add_argument("--sets", default="big,small")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--dir", default=os.environ.get("BENCH_DIR"))
    ap.add_argument("--data", help="a directory holding the sets already made (its big/, small/"
                    " ...), read as sources instead of generating them; left as it is")
    ap.add_argument("--cases", default="copy,xxh3,perfect,sha256,cp",
                    help="which of copy, xxh3, perfect, sha256, cp to run (copy always runs)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: the page cache is dropped before each case")
    work = Path(tempfile.mkdtemp(prefix="trx-verify-bench-", dir=args.dir))
    timed.device = block_device(work)
    try:
        for set_name in args.sets.split(","):
            given = Path(args.data) / set_name if args.data else None
            if given is not None and given.is_dir():
                src = given
            else:
                src = work / f"src-{set_name}"
                datasets.MAKERS[set_name](src, args.scale)
            total = sum(p.stat().st_size for p in src.rglob("*") if p.is_file())
            print(f"== {set_name}: {total / MiB:.0f} MiB on {timed.device}")
            cases = [("copy", {}, []),
                     ("copy /verify xxh3", {"verifyMode": 0, "hash_mode3": XXH3}, ["/verify"]),
                     ("copy /verify xxh3 perfect", {"verifyMode": 1, "hash_mode3": XXH3},
                      ["/verify"]),
                     ("copy /verify sha256", {"verifyMode": 0, "hash_mode3": SHA256},
                      ["/verify"])]
            wanted = set(args.cases.split(",")) | {"copy"}
            keys = ["copy", "xxh3", "perfect", "sha256"]
            cases = [c for k, c in zip(keys, cases) if k in wanted]
            base = None
            times, ratios = {}, {}
            for rnd in range(args.rounds):
                for label, values, extra in cases:
                    dst = work / "dst"
                    shutil.rmtree(dst, ignore_errors=True)
                    dst.mkdir()
                    env = tools.fresh_env(work)
                    settings(env, **values)
                    cmd = [args.trx, "/cmd=diff", *extra, str(src), f"/to={dst}"]
                    seconds, status, read = timed(cmd, env)
                    if label == "copy":
                        base = seconds
                    times.setdefault(label, []).append(seconds)
                    ratios.setdefault(label, []).append(seconds / base)
                    print(f"  {label:28s} {seconds:7.2f} s  x{seconds / base:4.2f}  exit {status}"
                          f"  read from the disk {read / MiB:8.0f} MiB")
                    shutil.rmtree(Path(env["HOME"]), ignore_errors=True)
                if "cp" in wanted and shutil.which("xxhsum"):
                    dst = work / "dst"
                    shutil.rmtree(dst, ignore_errors=True)
                    dst.mkdir()
                    seconds, same = cp_then_compare(src, dst, tools.fresh_env(work))
                    times.setdefault("cp -a + sync + xxhsum both", []).append(seconds)
                    ratios.setdefault("cp -a + sync + xxhsum both", []).append(seconds / base)
                    print(f"  {'cp -a + sync + xxhsum both':28s} {seconds:7.2f} s  "
                          f"x{seconds / base:4.2f}  {'same' if same else 'DIFFERENT'}")
            # Rounds run the cases interleaved, so a change of load hits them alike.
            copy = statistics.median(times["copy"])
            for label, values in times.items():
                med = statistics.median(values)
                # The ratio within each round is steadier than the ratio of medians under load.
                print(f"  median {label:28s} {med:7.2f} s  x{med / copy:4.2f}  per-round ratio "
                      f"median x{statistics.median(ratios[label]):4.2f}  ({len(values)} rounds)")
            if given is None or src != given:
                shutil.rmtree(src, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
