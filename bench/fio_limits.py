"""The disk's own limits, measured by fio on the file system of the work directory.

Three measurements, each the best of an iodepth sweep, all O_DIRECT at trx's I/O size: a
sequential read, a sequential write, and a read of one file while another is written (two jobs
in one fio run, both timed over the same window)."""
import json
import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

MiB = 1 << 20
DEPTHS = (1, 2, 4, 8, 16, 32)
# trx reads and writes in requests of max_ovlsize (1 MB by default, settings/settings.h), up to
# max_ovlnum3 (8) of them in flight per file.
TRX_IO_SIZE = MiB


@dataclass
class Best:
    read_mbs: float = 0.0
    write_mbs: float = 0.0
    depth: int = 0

    @property
    def copy_mbs(self) -> float:
        """What a copy could move when reads and writes share the device: half the bytes it
        moves in both directions."""
        return (self.read_mbs + self.write_mbs) / 2


@dataclass
class Limits:
    engine: str
    size: int
    runtime: int
    read: Best
    write: Best
    both: Best


def _fill(path: Path, size: int):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * MiB)
            f.write(os.urandom(n))
            left -= n
        os.fsync(f.fileno())


def _run(engine: str, depth: int, size: int, runtime: int, jobs):
    """Runs fio once with the given (name, rw, file) jobs; returns (read, write) MB/s summed over
    the jobs, or None when fio failed."""
    cmd = ["fio", "--output-format=json", "--direct=1", f"--ioengine={engine}",
           f"--bs={TRX_IO_SIZE}", f"--iodepth={depth}", f"--size={size}", "--time_based",
           f"--runtime={runtime}", "--randrepeat=0"]
    for name, rw, path in jobs:
        cmd += [f"--name={name}", f"--rw={rw}", f"--filename={path}"]
        if rw == "write":
            cmd.append("--end_fsync=1")
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        return None
    try:
        report = json.loads(proc.stdout[proc.stdout.index("{"):])
    except ValueError:
        return None
    read = sum(j["read"]["bw_bytes"] for j in report["jobs"]) / 1e6
    write = sum(j["write"]["bw_bytes"] for j in report["jobs"]) / 1e6
    return read, write


def measure(work: Path, size: int, runtime: int, log=print):
    """Sweeps the iodepth for each measurement; returns Limits, or None when fio is missing or
    fails with both io_uring and libaio."""
    if shutil.which("fio") is None:
        log("fio: not installed (apt-get install fio): no disk limits in this run")
        return None
    folder = work / "fio"
    folder.mkdir()
    reads, writes = folder / "read.dat", folder / "write.dat"
    try:
        _fill(reads, size)
        _fill(writes, size)
        engine = next((e for e in ("io_uring", "libaio")
                       if _run(e, 1, size, 1, [("probe", "read", reads)]) is not None), None)
        if engine is None:
            log("fio: failed with io_uring and libaio: no disk limits in this run")
            return None
        limits = Limits(engine, size, runtime, Best(), Best(), Best())
        plans = [(limits.read, [("read", "read", reads)], lambda r, w: r),
                 (limits.write, [("write", "write", writes)], lambda r, w: w),
                 (limits.both, [("read", "read", reads), ("write", "write", writes)],
                  lambda r, w: (r + w) / 2)]
        for best, jobs, score in plans:
            for depth in DEPTHS:
                got = _run(engine, depth, size, runtime, jobs)
                if got is not None and score(*got) > score(best.read_mbs, best.write_mbs):
                    best.read_mbs, best.write_mbs, best.depth = got[0], got[1], depth
        return limits
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def describe(limits: Limits) -> list:
    """The lines that print the limits."""
    return [
        f"disk limits from fio ({limits.engine}, O_DIRECT, {TRX_IO_SIZE // MiB} MiB requests as"
        f" trx's default max_ovlsize, files of {limits.size // MiB} MiB, {limits.runtime} s per"
        f" run, best of iodepth {', '.join(map(str, DEPTHS))}):",
        f"  sequential read:   {limits.read.read_mbs:8.1f} MB/s  (iodepth {limits.read.depth})",
        f"  sequential write:  {limits.write.write_mbs:8.1f} MB/s  (iodepth {limits.write.depth})",
        f"  read + write at once: read {limits.both.read_mbs:.1f} MB/s, write"
        f" {limits.both.write_mbs:.1f} MB/s (iodepth {limits.both.depth}):"
        f" a copy can move at most {limits.both.copy_mbs:.1f} MB/s",
    ]
