"""sync and sync_update from the command line: the destination ends up as a mirror of the
source, extra entries are removed (never followed through links or mount points), entries the
filters exclude survive, and the summary counts what was deleted."""
import os
import shutil
import subprocess

import pytest

import trees


def extras(dst):
    """Extra destination entries: nested files and directories, read-only ones among them."""
    trees.build(dst, {"extra.bin": b"x" * 3000, "sub/extra": b"e", "gone/": None,
               "gone/deep/deeper/f": b"f" * 100, "gone/deep/g": b"g",
               "rodir/": None, "rodir/inner/": None, "rodir/inner/file": b"r",
               "empty dir/more/": None})
    os.chmod(dst / "rodir" / "inner" / "file", 0o444)
    os.chmod(dst / "rodir" / "inner", 0o555)
    os.chmod(dst / "rodir", 0o555)


@pytest.mark.parametrize("extra_flags", [[], ["/estimate"]], ids=["plain", "estimate"])
def test_sync_mirrors_source_and_removes_only_extras(trx, tmp_path, extra_flags):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    trees.build_sample(src)
    r = trx.run(src, f"/to={dst}")
    assert r.returncode == 0, r.stderr.decode()
    extras(dst)
    (dst / "sub" / "odd").write_bytes(b"stale")  # replaced, not deleted
    beside = tmp_path / "beside"
    trees.build(beside, {"keep": b"k"})

    r = trx.run("/cmd=sync", *extra_flags, src, f"/to={dst}")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    trees.assert_same(src, dst)
    assert (beside / "keep").read_bytes() == b"k"
    out = r.stdout.decode()
    # extra.bin, sub/extra, f, g, file; directories gone, deep, deeper, rodir, inner, more.
    assert "\nDelFiles   = 5 (6)\n" in out, out
    assert "\nTotalFiles = 1 (0)\n" in out, out
    assert "\n No Errors\n" in out


def test_second_sync_changes_nothing(trx, tmp_path):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    trees.build_sample(src)
    assert trx.run("/cmd=sync", src, f"/to={dst}").returncode == 0
    before = trees.listing(dst)
    r = trx.run("/cmd=sync", src, f"/to={dst}")
    assert r.returncode == 0, r.stderr.decode()
    assert "DelFiles" not in r.stdout.decode()
    assert "\nTotalFiles = 0 (0)\n" in r.stdout.decode()
    assert trees.listing(dst) == before
    # The links are still links, never replaced by what they point to.
    assert os.readlink(dst / "link") == "sub/one"
    assert os.readlink(dst / "dangling") == "/nonexistent/target"


def test_sync_into_destination_with_slash_mirrors_only_the_named_directory(trx, tmp_path):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    trees.build(src, {"a": b"a"})
    trees.build(dst, {"other/x": b"x", "stray": b"s", "src/extra": b"e"})
    r = trx.run("/cmd=sync", src, f"/to={dst}/")
    assert r.returncode == 0, r.stderr.decode()
    assert trees.paths(dst) == {"other/", "other/x", "stray", "src/", "src/a"}


# Filter options against extra destination entries: which extras survive.
FILTER_CASES = [
    (["/exclude=*.keep"], {"x.keep", "sub/y.keep"}),
    (["/exclude=cache/"], {"cache/", "cache/c", "sub/cache/", "sub/cache/c"}),
    (["/exclude=/cache/"], {"cache/", "cache/c"}),
    (["/include=*.txt"], {"x.keep", "sub/y.keep", "cache/c", "sub/cache/c", "plain",
                          "cache/", "sub/cache/"}),
    (["/min_size=10"], {"x.keep", "sub/y.keep", "cache/c", "sub/cache/c", "plain",
                        "cache/", "sub/cache/", "sub/z.txt"}),
]


@pytest.mark.parametrize("options,survivors", FILTER_CASES,
                         ids=["exclude-files", "exclude-dirs", "exclude-anchored", "include",
                              "min-size"])
def test_sync_keeps_extras_the_filters_exclude(trx, tmp_path, options, survivors):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    trees.build(src, {"data.txt": b"d" * 20, "sub/more.txt": b"m" * 20})
    trees.build(dst, {"x.keep": b"k", "sub/y.keep": b"k", "cache/c": b"c", "sub/cache/c": b"c",
               "plain": b"p", "sub/z.txt": b"z", "big.txt": b"b" * 20})
    r = trx.run("/cmd=sync", *options, src, f"/to={dst}")
    assert r.returncode == 0, r.stderr.decode()
    kept = trees.paths(dst) - {"data.txt", "sub/", "sub/more.txt"}
    assert kept == survivors
    assert (dst / "data.txt").read_bytes() == b"d" * 20


def test_sync_with_directory_includes_deletes_only_inside_included_directories(trx, tmp_path):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    trees.build(src, {"cache/a": b"a", "top.txt": b"t"})
    trees.build(dst, {"cache/old": b"o", "other/y": b"y", "other/cache/c": b"c", "stray": b"s"})
    r = trx.run("/cmd=sync", "/include=cache/", src, f"/to={dst}")
    assert r.returncode == 0, r.stderr.decode()
    # Outside the included directories nothing is in the run's scope: it all stays.
    assert trees.paths(dst) == {"cache/", "cache/a", "other/", "other/y", "stray"}


def test_sync_removes_a_destination_link_and_leaves_its_target(trx, tmp_path):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    outside = tmp_path / "outside"
    trees.build(src, {"a": b"a", "d/b": b"b"})
    trees.build(outside, {"precious": b"p", "deep/more": b"m"})
    trees.build(dst, {"d/": None})
    os.symlink(outside, dst / "to_outside")
    os.symlink(outside / "precious", dst / "d" / "file_link")
    r = trx.run("/cmd=sync", src, f"/to={dst}")
    assert r.returncode == 0, r.stderr.decode()
    assert trees.paths(dst) == {"a", "d/", "d/b"}
    assert trees.paths(outside) == {"precious", "deep/", "deep/more"}
    assert (outside / "precious").read_bytes() == b"p"
    assert "\nDelFiles   = 2 (0)\n" in r.stdout.decode()


def test_sync_update_keeps_newer_destination_files(trx, tmp_path):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    trees.build(src, {"older": b"source", "newer": b"source", "same": b"source"})
    trees.build(dst, {"older": b"dest!!", "newer": b"dest!!", "same": b"source", "extra": b"e"})
    base = 1_600_000_000
    for name in ("older", "newer", "same"):
        os.utime(src / name, (base, base))
    os.utime(dst / "older", (base - 86400, base - 86400))
    os.utime(dst / "newer", (base + 86400, base + 86400))
    os.utime(dst / "same", (base, base))
    r = trx.run("/cmd=sync_update", src, f"/to={dst}")
    assert r.returncode == 0, r.stderr.decode()
    assert (dst / "older").read_bytes() == b"source"
    assert (dst / "newer").read_bytes() == b"dest!!"
    assert not (dst / "extra").exists()
    out = r.stdout.decode()
    assert "<Command> Sync (Newer)\n" in out
    assert "\nDelFiles   = 1 (0)\n" in out


def set_del_sync(trx):
    trx.user_dir.mkdir(parents=True, exist_ok=True)
    (trx.user_dir / "Tarvonix2.ini").write_bytes(
        b"[main]\r\nini_version=\"2\"\r\ndel_sync=\"1\"\r\n")


@pytest.mark.parametrize("extra_flags", [[], ["/estimate"]], ids=["plain", "estimate"])
def test_del_sync_deletes_replaced_files_before_copying(trx, tmp_path, extra_flags):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    trees.build(src, {"same": b"same", "changed": b"new content", "sub/new": b"n", "sub/deep/x": b"x"})
    trees.build(dst, {"same": b"same", "changed": b"old", "extra": b"e" * 10, "sub/old/y": b"y"})
    os.utime(dst / "same", ns=(os.stat(src / "same").st_mtime_ns,) * 2)
    set_del_sync(trx)
    r = trx.run("/cmd=sync", *extra_flags, src, f"/to={dst}")
    assert r.returncode == 0, r.stderr.decode()
    trees.assert_same(src, dst)
    out = r.stdout.decode()
    # changed (replaced), extra, y; the directory old.
    assert "\nDelFiles   = 3 (1)\n" in out, out
    assert "\nTotalFiles = 3 (1)\n" in out, out
    # The skip counts are those of the copy pass alone.
    assert "\nSkipFiles  = 1 (0)\n" in out, out


def test_sync_never_deletes_a_source_inside_the_destination(trx, tmp_path):
    dst = tmp_path / "dst"
    src = dst / "inner" / "src"
    trees.build(src, {"a": b"a"})
    trees.build(dst, {"extra": b"e"})
    r = trx.run("/cmd=sync", src, f"/to={dst}")
    assert r.returncode == 0, r.stderr.decode()
    assert (src / "a").read_bytes() == b"a"
    assert (dst / "a").read_bytes() == b"a"
    assert not (dst / "extra").exists()


def can_bind_mount(tmp_path):
    if os.geteuid() != 0 or shutil.which("mount") is None:
        return False
    probe_src = tmp_path / "probe_src"
    probe = tmp_path / "probe"
    probe_src.mkdir()
    probe.mkdir()
    ok = subprocess.run(["mount", "--bind", probe_src, probe], capture_output=True).returncode == 0
    if ok:
        subprocess.run(["umount", probe], check=True)
    return ok


@pytest.fixture
def bind_mounts(tmp_path):
    if not can_bind_mount(tmp_path):
        pytest.skip("bind mounts need root")
    mounted = []

    def bind(source, target):
        subprocess.run(["mount", "--bind", source, target], check=True)
        mounted.append(target)

    yield bind
    for target in reversed(mounted):
        subprocess.run(["umount", target], check=False)


def test_sync_never_empties_a_bind_mount_in_the_destination(trx, tmp_path, bind_mounts):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    outside = tmp_path / "outside"
    other = tmp_path / "other"
    trees.build(src, {"a": b"a", "m/new": b"n"})
    trees.build(outside, {"precious": b"p", "deep/more": b"m"})
    trees.build(other, {"kept": b"k"})
    trees.build(dst, {"extra_mnt/": None, "m/": None})
    bind_mounts(outside, dst / "extra_mnt")
    bind_mounts(other, dst / "m")
    r = trx.run("/cmd=sync", src, f"/to={dst}")
    # The extra mount point is only removed as an empty directory, which the system refuses.
    assert r.returncode == 255
    err = r.stderr.decode()
    assert f"RemoveDirectory(Device or resource busy 16) : {dst / 'extra_mnt'}" in err, err
    assert trees.paths(outside) == {"precious", "deep/", "deep/more"}
    # A mount point the source has a directory for is copied into, but nothing in it goes.
    assert trees.paths(other) == {"kept", "new"}
    assert (dst / "a").read_bytes() == b"a"


@pytest.mark.parametrize("target", ["outside", "dangling"])
def test_sync_replaces_a_link_where_the_source_has_a_directory(trx, tmp_path, target):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    trees.build(src, {"d/inner": b"in", "d/sub/deep": b"deep", "top": b"t"})
    assert trx.run("/cmd=sync", src, f"/to={dst}").returncode == 0
    outside = tmp_path / "outside"
    trees.build(outside, {"victim": b"never touched", "inner": b"old"})
    shutil.rmtree(dst / "d")
    os.symlink(outside if target == "outside" else tmp_path / "nowhere", dst / "d")

    r = trx.run("/cmd=sync", src, f"/to={dst}")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    assert trees.paths(dst) == trees.paths(src)
    assert not (dst / "d").is_symlink()
    assert (dst / "d" / "sub" / "deep").read_bytes() == b"deep"
    assert trees.paths(outside) == {"victim", "inner"}
    assert (outside / "inner").read_bytes() == b"old"
    # A copy command deletes nothing: the link stays, and the directory is an error.
    shutil.rmtree(dst / "d")
    os.symlink(outside, dst / "d")
    r = trx.run("/cmd=diff", src, f"/to={dst}")
    assert r.returncode == 255
    assert r.stderr.decode().splitlines()[0] == f"CreateDirectory(Not a directory 20) : {dst}/d"
    assert (dst / "d").is_symlink()
    assert trees.paths(outside) == {"victim", "inner"}
