"""A sync or delete that would remove too much stops before it deletes anything: an empty
source standing for a full destination (an unmounted mount point), and the limits /max_delete
and /max_delete_pct. Refused runs leave the destination exactly as it was and end with 255."""
import os

import pytest

import trees

EMPTY_TEXT = ("Empty source, nothing deleted(the destination holds {n} entries; "
              "/force_sync_empty syncs anyway) : {src}\n")
LIMIT_TEXT = "Too many deletions, nothing deleted({n} of {total} entries would go, above {limit}) : {dst}\n"


def set_del_sync(trx):
    trx.user_dir.mkdir(parents=True, exist_ok=True)
    (trx.user_dir / "Tarvonix2.ini").write_bytes(
        b"[main]\r\nini_version=\"2\"\r\ndel_sync=\"1\"\r\n")


@pytest.fixture(params=["plain", "del_sync"])
def sync_mode(request, trx):
    """Both ways Sync deletes: directory by directory during the walk, or the deletion pass
    before the copy (the del_sync setting)."""
    if request.param == "del_sync":
        set_del_sync(trx)
    return request.param


def assert_refused(trx, r, text):
    assert r.returncode == 255, r.stderr.decode()
    assert r.stderr.decode() == text
    assert text.replace("\n", "\r\n") in (trx.user_dir / "Tarvonix.log").read_bytes().decode()


def test_empty_source_over_full_destination_is_refused(trx, tmp_path, sync_mode):
    src = tmp_path / "empty"
    dst = tmp_path / "backup"
    trees.build(src)
    trees.build(dst, {"a": b"a", "d/b": b"b"})
    before = trees.listing(dst)
    r = trx.run("/cmd=sync", src, f"/to={dst}")
    assert_refused(trx, r, EMPTY_TEXT.format(n=2, src=src))
    assert trees.listing(dst) == before


def test_unmounted_mount_point_as_source_is_refused(trx, tmp_path):
    # The mount point is named itself ("/to=" ends in "/"): its copy lies in backup/data.
    mnt = tmp_path / "mnt" / "data"
    dst = tmp_path / "backup"
    trees.build(mnt)
    trees.build(dst, {"data/photos/1.jpg": 100, "data/notes": b"n", "other": b"o"})
    before = trees.listing(dst)
    r = trx.run("/cmd=sync", mnt, f"/to={dst}/")
    assert_refused(trx, r, EMPTY_TEXT.format(n=2, src=mnt))
    assert trees.listing(dst) == before


@pytest.mark.parametrize("dst_entries,args,left", [
    # Forced: the destination becomes the empty source's mirror.
    ({"a": b"a", "d/b": b"b"}, ["/force_sync_empty"], set()),
    # Nothing there to lose: an empty source over an empty destination is no mistake.
    ({}, [], set()),
    # Only the root counts: an empty subdirectory is mirrored as always.
    ({"keep": b"k", "sub/old": b"o"}, [], {"keep", "sub/"}),
], ids=["forced", "empty-destination", "empty-subdirectory"])
def test_empty_source_that_is_no_mistake_syncs(trx, tmp_path, dst_entries, args, left):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    trees.build(src, {"keep": b"k", "sub/": None} if "keep" in left else {})
    trees.build(dst, dst_entries)
    r = trx.run("/cmd=sync", *args, src, f"/to={dst}")
    assert r.returncode == 0, r.stderr.decode()
    assert trees.paths(dst) == left


def mirror_with_extras(tmp_path, extras):
    """A source and a destination that holds its copy plus extras (a dict for trees.build)."""
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    kept = {"k1": b"1", "k2": b"2", "dir/k3": b"3", "dir/k4": b"4"}
    trees.build(src, kept)
    trees.build(dst, {**kept, **extras})
    for rel in kept:
        # Equal times: only the extras make the run do anything.
        st = (src / rel).stat()
        os.utime(dst / rel, ns=(st.st_atime_ns, st.st_mtime_ns))
    return src, dst


# Six extra entries: x1, x2, old, old/a, old/b and old/deep; dir/x3 makes it seven.
SIX = {"x1": b"x", "x2": b"x", "old/a": b"a", "old/b": b"b", "old/deep/": None}
FIVE = {"x1": b"x", "old/a": b"a", "old/b": b"b", "old/deep/": None}


@pytest.mark.parametrize("extras,refused", [(SIX, True), (FIVE, False)], ids=["six", "five"])
def test_max_delete_count(trx, tmp_path, sync_mode, extras, refused):
    src, dst = mirror_with_extras(tmp_path, extras)
    before = trees.listing(dst)
    r = trx.run("/cmd=sync", "/max_delete=5", src, f"/to={dst}")
    if refused:
        # The destination: k1, k2, dir, k3, k4 and the six extras.
        assert_refused(trx, r, LIMIT_TEXT.format(n=6, total=11, limit="/max_delete=5", dst=dst))
        assert trees.listing(dst) == before
        return
    assert r.returncode == 0, r.stderr.decode()
    trees.assert_same(src, dst)
    assert "\nDelFiles   = 3 (2)\n" in r.stdout.decode()


@pytest.mark.parametrize("pct,refused", [(49, True), (50, False)], ids=["above", "at"])
def test_max_delete_share(trx, tmp_path, sync_mode, pct, refused):
    # Five of the ten destination entries are extras: 50 %.
    src, dst = mirror_with_extras(tmp_path, {"e1": b"e", "dir/e2": b"e", "gone/e3": b"e",
                                             "gone/e4/": None})
    before = trees.listing(dst)
    r = trx.run("/cmd=sync", f"/max_delete_pct={pct}", src, f"/to={dst}")
    if refused:
        assert_refused(trx, r, LIMIT_TEXT.format(n=5, total=10, limit=f"/max_delete_pct={pct}",
                                                 dst=dst))
        assert trees.listing(dst) == before
        return
    assert r.returncode == 0, r.stderr.decode()
    trees.assert_same(src, dst)


def test_limits_count_only_what_the_filters_let_go(trx, tmp_path):
    # Excluded extras stay and are no deletions: c.tmp, old and old/d.tmp go, within
    # /max_delete=3, though five entries are extra.
    src, dst = mirror_with_extras(tmp_path, {"a.log": b"l", "b.log": b"l", "c.tmp": b"t",
                                             "old/d.tmp": b"t"})
    r = trx.run("/cmd=sync", "/max_delete=3", "/exclude=*.log", src, f"/to={dst}")
    assert r.returncode == 0, r.stderr.decode()
    assert trees.paths(dst) - trees.paths(src) == {"a.log", "b.log"}


def test_sync_without_limits_deletes_every_extra(trx, tmp_path):
    src, dst = mirror_with_extras(tmp_path, {**SIX, "dir/x3": b"x"})
    r = trx.run("/cmd=sync", src, f"/to={dst}")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    trees.assert_same(src, dst)
    assert "\nDelFiles   = 5 (2)\n" in r.stdout.decode()


@pytest.mark.parametrize("limit,refused", [("/max_delete=4", True), ("/max_delete=5", False),
                                           ("/max_delete_pct=99", True)],
                         ids=["count-above", "count-at", "share"])
def test_delete_command_limits(trx, tmp_path, limit, refused):
    target = tmp_path / "target"
    trees.build(target, {"a": b"a", "b": b"b", "sub/c": b"c"})
    before = trees.listing(target)
    r = trx.run("/cmd=delete", limit, target)
    if refused:
        # target itself, a, b, sub and c: all of them would go.
        assert_refused(trx, r, LIMIT_TEXT.format(n=5, total=5, limit=limit, dst=target))
        assert trees.listing(target) == before
        return
    assert r.returncode == 0, r.stderr.decode()
    assert not target.exists()


def test_job_keeps_the_limits(trx, tmp_path):
    src, dst = mirror_with_extras(tmp_path, {"x1": b"x", "x2": b"x"})
    trx.user_dir.mkdir(parents=True, exist_ok=True)
    (trx.user_dir / "Tarvonix2.ini").write_bytes(
        b"[main]\r\nini_version=\"2\"\r\n[job_0]\r\ntitle=\"Nightly\"\r\ncmd=\"sync\"\r\n"
        b"src=\"" + bytes(src) + b"\"\r\ndst=\"" + bytes(dst) + b"\"\r\nmax_delete=\"1\"\r\n")
    before = trees.listing(dst)
    r = trx.run("/job=Nightly")
    assert_refused(trx, r, LIMIT_TEXT.format(n=2, total=7, limit="/max_delete=1", dst=dst))
    assert trees.listing(dst) == before
