"""The benchmark's data sets, built once per run outside any timing, and the edits made to them."""
import os
import random
import stat
from pathlib import Path

MiB = 1 << 20
KiB = 1 << 10

# The mixed set copies these folders of /usr, in this order, until it holds enough files:
# /usr/share alone has about 57,000 files and 4,000 symbolic links on Debian 12.
MIXED_ROOTS = ["/usr/share", "/usr/bin", "/usr/sbin", "/usr/libexec", "/usr/src",
               "/usr/include", "/usr/lib"]
MIXED_FILES = 60_000


def make_big(root: Path, scale: float):
    """Two files of 1 GiB each (times scale) of random bytes: nothing a disk, a file system or a
    tool could compress or deduplicate."""
    root.mkdir(parents=True)
    size = max(int(1024 * MiB * scale), MiB)
    for i in range(2):
        with open(root / f"big{i}.bin", "wb") as f:
            left = size
            while left > 0:
                n = min(left, 4 * MiB)
                f.write(os.urandom(n))
                left -= n


def make_small(root: Path, scale: float):
    """30,000 files (times scale) of 1 to 64 KiB in a tree three levels deep, each holding its own
    random bytes, a few of them private (mode 0600) so that modes are checked too."""
    root.mkdir(parents=True)
    rng = random.Random(2)
    pool = os.urandom(4 * MiB)
    for i in range(max(int(30_000 * scale), 1)):
        # 15 files per folder, 5 folders per folder, 11 of those per top folder (37 of them in
        # the full set): the same shape at every scale.
        leaf = i // 15
        d = root / f"d{leaf // 55:02d}" / f"e{leaf // 5 % 11:02d}" / f"f{leaf % 5}"
        d.mkdir(parents=True, exist_ok=True)
        size = rng.randint(KiB, 64 * KiB)
        start = rng.randrange(0, len(pool) - size)
        path = d / f"file{i}.dat"
        path.write_bytes(pool[start:start + size])
        if i % 7 == 0:
            path.chmod(0o600)


def make_sparse(root: Path, scale: float):
    """One file of 10 GiB (times scale) holding 1 MiB of data in four pieces: its holes must cost
    neither time nor blocks."""
    root.mkdir(parents=True)
    size = max(int(10 * 1024 * MiB * scale), 8 * MiB)
    with open(root / "sparse.bin", "wb") as f:
        f.truncate(size)
        for i in range(4):
            f.seek(size // 4 * i)
            f.write(os.urandom(256 * KiB))


def _copy_file(src: str, dst: str, st: os.stat_result):
    with open(src, "rb") as fin, open(dst, "xb") as fout:
        while chunk := fin.read(MiB):
            fout.write(chunk)
    # Permission bits only: a copy without the owner's trust drops setuid, setgid and sticky,
    # and a work directory should hold no setuid programs anyway.
    os.chmod(dst, stat.S_IMODE(st.st_mode) & 0o777)
    os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns))


def make_mixed(root: Path, scale: float):
    """A copy of /usr/share and then more of /usr until it holds about 60,000 files (times
    scale), with their symbolic links as links. Hard links become separate files, so that every
    tool sees the same plain tree; files this user cannot read are left out."""
    root.mkdir(parents=True)
    want = max(int(MIXED_FILES * scale), 1)
    files = 0
    dir_times = []
    for top in MIXED_ROOTS:
        if files >= want or not os.path.isdir(top):
            continue
        dst_top = root / top.strip("/").replace("/", "_")
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            rel = os.path.relpath(dirpath, top)
            dst_dir = dst_top if rel == "." else dst_top / rel
            dst_dir.mkdir(parents=True, exist_ok=True)
            for name in sorted(filenames) + [d for d in dirnames
                                              if os.path.islink(os.path.join(dirpath, d))]:
                if files >= want:
                    break
                src = os.path.join(dirpath, name)
                st = os.lstat(src)
                if stat.S_ISLNK(st.st_mode):
                    os.symlink(os.readlink(src), dst_dir / name)
                    os.utime(dst_dir / name, ns=(st.st_atime_ns, st.st_mtime_ns),
                             follow_symlinks=False)
                elif stat.S_ISREG(st.st_mode) and os.access(src, os.R_OK):
                    _copy_file(src, str(dst_dir / name), st)
                    files += 1
            # Links to directories were copied as links above; never walk through them.
            dirnames[:] = [d for d in dirnames if not os.path.islink(os.path.join(dirpath, d))]
            dir_times.append((dst_dir, os.lstat(dirpath)))
            if files >= want:
                break
    # Directory times last, children before parents: making entries changes them.
    for path, st in reversed(dir_times):
        os.chmod(path, stat.S_IMODE(st.st_mode) & 0o777)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


MAKERS = {"big": make_big, "small": make_small, "mixed": make_mixed, "sparse": make_sparse}
ALIASES = {"large": "big"}


def change_share(root: Path, every: int = 5):
    """Changes every fifth file below root as an edit would: another size and an older time,
    so that every tool takes it for changed and copies it again over the existing file."""
    files = sorted(p for p in root.rglob("*") if p.is_file() and not p.is_symlink())
    for i, path in enumerate(files):
        if i % every == 0:
            os.truncate(path, path.stat().st_size // 2)
            os.utime(path, (1_000_000_000, 1_000_000_000))


def read_all(root: Path):
    """Reads every file below root once, so that the next run finds it in the page cache."""
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                continue
            try:
                with open(path, "rb", buffering=0) as f:
                    while f.read(4 * MiB):
                        pass
            except OSError:
                pass


def tree_stats(root: Path):
    """(regular files, symbolic links, directories, bytes) below root."""
    files = links = dirs = size = 0
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames + dirnames:
            st = os.lstat(os.path.join(dirpath, name))
            if stat.S_ISLNK(st.st_mode):
                links += 1
            elif stat.S_ISDIR(st.st_mode):
                dirs += 1
            elif stat.S_ISREG(st.st_mode):
                files += 1
                size += st.st_size
    return files, links, dirs, size
