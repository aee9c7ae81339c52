"""Checks a copied tree against its source: entries, file types, bytes, modes, times, links."""
import os
import stat
from collections import Counter
from pathlib import Path

CHUNK = 1 << 20


def _same_bytes(a: str, b: str) -> bool:
    with open(a, "rb", buffering=0) as fa, open(b, "rb", buffering=0) as fb:
        while True:
            ca, cb = fa.read(CHUNK), fb.read(CHUNK)
            if ca != cb:
                return False
            if not ca:
                return True


def _entries(root: Path):
    """Relative path -> lstat of every entry below root (root itself left out)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            found[os.path.relpath(path, root)] = os.lstat(path)
    return found


class CheckResult:
    def __init__(self):
        self.faults = Counter()   # kind of mismatch -> entries
        self.examples = {}        # kind of mismatch -> the first path that showed it
        self.mtime_ns_exact = True

    def fault(self, kind: str, rel: str):
        self.faults[kind] += 1
        self.examples.setdefault(kind, rel)

    @property
    def ok(self) -> bool:
        return not self.faults

    def summary(self) -> str:
        if self.ok:
            return "ok, mtime ns" if self.mtime_ns_exact else "ok, mtime s"
        parts = [f"{kind} {count}" for kind, count in sorted(self.faults.items())]
        first = sorted(self.faults)[0]
        return f"FAILED: {', '.join(parts)} (e.g. {first}: {self.examples[first]})"


def check_tree(src: Path, dst: Path) -> CheckResult:
    """Compares every entry below dst with the one below src. Times must match to the second
    (mtime_ns_exact tells whether every one matched to the nanosecond); the times of symbolic
    links themselves are not compared, nor owners."""
    result = CheckResult()
    want = _entries(src)
    have = _entries(dst)
    for rel in sorted(set(have) - set(want)):
        result.fault("extra", rel)
    for rel, s in sorted(want.items()):
        d = have.get(rel)
        if d is None:
            result.fault("missing", rel)
            continue
        if stat.S_IFMT(s.st_mode) != stat.S_IFMT(d.st_mode):
            result.fault("type", rel)
            continue
        if stat.S_ISLNK(s.st_mode):
            if os.readlink(src / rel) != os.readlink(dst / rel):
                result.fault("link target", rel)
            continue
        if stat.S_IMODE(s.st_mode) != stat.S_IMODE(d.st_mode):
            result.fault("mode", rel)
        if s.st_mtime_ns // 10**9 != d.st_mtime_ns // 10**9:
            result.fault("dir mtime" if stat.S_ISDIR(s.st_mode) else "mtime", rel)
        elif s.st_mtime_ns != d.st_mtime_ns:
            result.mtime_ns_exact = False
        if stat.S_ISREG(s.st_mode):
            try:
                same = s.st_size == d.st_size and _same_bytes(str(src / rel), str(dst / rel))
            except OSError:
                result.fault("unreadable", rel)
                continue
            if not same:
                result.fault("bytes", rel)
    return result


def allocated_kib(root: Path) -> int:
    """Disk space the files below root take (st_blocks), in KiB."""
    total = 0
    for dirpath, _, files in os.walk(root):
        for name in files:
            total += os.lstat(os.path.join(dirpath, name)).st_blocks
    return total // 2
