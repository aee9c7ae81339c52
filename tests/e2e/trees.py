"""Trees for the black-box tests: build one from a description, list one entry by entry
(type, mode, size, mtime, link target, content), and compare two."""
import os
import stat
from typing import NamedTuple, Optional


class Link(NamedTuple):
    """A symbolic link to target, in a tree description."""
    target: str


def build(root, entries=None, times_ns=None):
    """Makes root and the entries below it, with any missing parents. Each relative path maps
    to None (or ends in "/") for a directory, bytes for a file with that content, an int for a
    file of that many random bytes, or a Link. times_ns (atime, mtime), when given, is set on
    every file."""
    root.mkdir(parents=True, exist_ok=True)
    for rel, what in (entries or {}).items():
        path = root / rel
        if what is None or rel.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(what, Link):
            os.symlink(what.target, path)
            continue
        path.write_bytes(os.urandom(what) if isinstance(what, int) else what)
        if times_ns is not None:
            os.utime(path, ns=times_ns)


def build_sample(root):
    """A small tree with the kinds of entries and names a copy must carry."""
    sizes = {"zero": 0, "one": 1, "odd": 4097, "mib": 1 << 20, "big": 5 * (1 << 20) + 13}
    build(root, {"empty dir/": None, "sub/deeper/": None,
                 **{f"sub/{name}": size for name, size in sizes.items()},
                 **{name: name.encode() for name in ["with blank", 'quote"s', "new\nline",
                                                     "a" * 255]},
                 os.fsdecode(b"bad\xff\xfeutf8"): b"x",
                 "ro": b"read only",
                 "link": Link("sub/one"), "dangling": Link("/nonexistent/target")})
    os.chmod(root / "ro", 0o444)
    os.chmod(root / "sub" / "deeper", 0o750)
    os.utime(root / "sub" / "odd", ns=(1_000_000_000_123_456_700, 1_500_000_000_987_654_300))


class Entry(NamedTuple):
    """One entry as a copy must carry it; what does not apply to its type is None: a link is
    its target, a directory its mode and mtime, a file its mode, size, mtime and content."""
    type: str  # "file", "dir", "link" or "other"
    mode: Optional[int] = None
    size: Optional[int] = None
    mtime: Optional[int] = None  # in units of mtime_unit_ns (100 ns: what a copy keeps)
    target: Optional[str] = None
    content: Optional[bytes] = None


def _entry(path, mtime_unit_ns):
    st = os.lstat(path)
    mode, mtime = stat.S_IMODE(st.st_mode), st.st_mtime_ns // mtime_unit_ns
    if stat.S_ISLNK(st.st_mode):
        return Entry("link", target=os.readlink(path))
    if stat.S_ISDIR(st.st_mode):
        return Entry("dir", mode=mode, mtime=mtime)
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            return Entry("file", mode, st.st_size, mtime, content=f.read())
    return Entry("other", mode=mode, mtime=mtime)


def paths(root):
    """Every path below root, relative, never following links; directories end in "/"."""
    result = set()
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            result.add(rel + "/" if stat.S_ISDIR(os.lstat(path).st_mode) else rel)
    return result


def files(root):
    """The paths below root that are not directories."""
    return {p for p in paths(root) if not p.endswith("/")}


def listing(root, fields=Entry._fields, only=None, mtime_unit_ns=100):
    """Every entry below root by relative path (directories end in "/"), reduced to fields;
    only=("file",) and the like keeps the entries of those types."""
    result = {}
    for rel in paths(root):
        entry = _entry(os.path.join(root, rel), mtime_unit_ns)
        if only is None or entry.type in only:
            result[rel] = tuple(getattr(entry, f) for f in fields)
    return result


def assert_same(src, dst, fields=Entry._fields, only=None):
    """src and dst hold the same entries as listing() sees them; names the first that differ."""
    a, b = listing(src, fields, only), listing(dst, fields, only)
    assert a.keys() == b.keys(), (sorted(a.keys() - b.keys()), sorted(b.keys() - a.keys()))
    differ = sorted(rel for rel in a if a[rel] != b[rel])
    assert not differ, [(rel, a[rel], b[rel]) for rel in differ[:3]]
