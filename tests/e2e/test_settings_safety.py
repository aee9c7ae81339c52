"""The settings directory as an attacker sees it: trx often runs as root with the environment of a
user, so whatever that user can plant in the settings directory must not make root write
elsewhere, and a settings directory the user controls is not used at all."""
import os
import stat

import pytest

NOBODY = 65534

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="needs root to plant another user's links")


def snapshot(victims):
    """Everything about the victims that a write through a link would change."""
    state = {}
    for entry in sorted(victims.iterdir()):
        st = entry.lstat()
        state[entry.name] = (st.st_ino, st.st_mode, st.st_uid, st.st_size, st.st_mtime_ns,
                             entry.read_bytes() if entry.is_file() else None)
    return state


def make_victims(root):
    victims = root / "victims"
    victims.mkdir()
    (victims / "precious").write_bytes(b"root's data\n")
    os.chmod(victims / "precious", 0o644)
    return victims


def copy_run(trx, root, *extra):
    src = root / "src"
    if not src.exists():
        src.mkdir()
        (src / "f").write_bytes(b"payload")
    r = trx.run(*extra, "/cmd=diff", src, f"/to={root / 'dst'}/")
    assert r.returncode == 0, r.stderr.decode()
    assert (root / "dst" / "src" / "f").read_bytes() == b"payload"
    return r


# (case, the entry planted as a link, where it points: "file" = the victim file, "dir" = the
# victim directory, "dangling" = a name in the victim directory that does not exist, extra args)
PLANTED = [
    ("settings file", "Tarvonix2.ini", "file", ()),
    ("settings file, dangling", "Tarvonix2.ini", "dangling", ()),
    ("settings lock", "Tarvonix2.ini.lock", "file", ()),
    ("settings lock, dangling", "Tarvonix2.ini.lock", "dangling", ()),
    ("settings temporary", "Tarvonix2.ini.tmp", "file", ()),
    ("main log", "Tarvonix.log", "file", ()),
    ("main log, dangling", "Tarvonix.log", "dangling", ()),
    ("per-file log directory", "Log", "dir", ()),
    ("named per-file log", "Log/run.log", "file", ("/filelog=run.log",)),
    ("named per-file log, dangling", "Log/run.log", "dangling", ("/filelog=run.log",)),
    ("settings directory", "", "dir", ()),
    # Log paths given with a "/" are used as given, but not through a link either.
    ("main log path given", "{own}/my.log", "file", ("/logfile={own}/my.log",)),
    ("per-file log path given", "{own}/run.log", "dangling", ("/filelog={own}/run.log",)),
]


@pytest.mark.parametrize("case,planted,points_to,extra", PLANTED, ids=[c[0] for c in PLANTED])
def test_links_planted_by_another_user_are_never_followed(trx, tmp_path, case, planted,
                                                           points_to, extra):
    victims = make_victims(tmp_path)
    target = {"file": victims / "precious", "dir": victims,
              "dangling": victims / "created"}[points_to]
    own = tmp_path / "own"
    own.mkdir()
    os.chown(own, NOBODY, NOBODY)
    extra = [arg.format(own=own) for arg in extra]
    if planted:
        copy_run(trx, tmp_path)  # a settings directory in use, with its file and logs
        (trx.user_dir / "Log").mkdir(exist_ok=True)
    link = trx.user_dir / planted.format(own=own) if planted else trx.user_dir
    if link.is_dir() and not link.is_symlink():
        link.rename(link.with_name(link.name + ".old"))
    elif link.exists() or link.is_symlink():
        link.unlink()
    link.symlink_to(target)
    os.lchown(link, NOBODY, NOBODY)
    before = snapshot(victims)

    r = copy_run(trx, tmp_path, *extra)
    copy_run(trx, tmp_path, *extra)  # and a second run, which finds its own files in place

    assert snapshot(victims) == before, case
    if planted == "Tarvonix2.ini":
        assert r.stderr.decode() == (
            f"trx: Settings file not used (a symbolic link): "
            f"{trx.user_dir}/Tarvonix2.ini; running with the default settings\n")
    if not planted:
        assert r.stderr.decode() == (
            f"trx: Settings directory not used (a symbolic link or not a directory): "
            f"{trx.user_dir}; running with the default settings\n")


@pytest.mark.parametrize("owner,mode", [(NOBODY, 0o700), (0, 0o770), (0, 0o707)],
                         ids=["owned by another user", "group-writable", "writable by others"])
def test_settings_directory_another_user_controls_is_neither_read_nor_written(
        trx, tmp_path, owner, mode):
    elsewhere = tmp_path / "elsewhere.log"
    trx.user_dir.mkdir()
    ini = trx.user_dir / "Tarvonix2.ini"
    # Settings that would make root write where the user chose, if they were read.
    content = f'[main]\r\nini_version="2"\r\nlogfile="{elsewhere}"\r\n'.encode()
    ini.write_bytes(content)
    os.chown(ini, owner, owner)
    os.chown(trx.user_dir, owner, owner)
    os.chmod(trx.user_dir, mode)

    r = copy_run(trx, tmp_path)

    assert r.stderr.decode() == (
        "trx: Settings directory not used (owned by another user or writable by group or others): "
        f"{trx.user_dir}; running with the default settings\n")
    assert sorted(p.name for p in trx.user_dir.iterdir()) == ["Tarvonix2.ini"]
    assert ini.read_bytes() == content
    assert not elsewhere.exists()
    assert stat.S_IMODE(trx.user_dir.stat().st_mode) == mode


def test_missing_parents_of_the_settings_directory_are_private(trx, tmp_path):
    trx.env["XDG_CONFIG_HOME"] = str(tmp_path / "new" / "config")
    copy_run(trx, tmp_path)
    for d in (tmp_path / "new", tmp_path / "new" / "config", tmp_path / "new" / "config" / "trx"):
        assert stat.S_IMODE(d.stat().st_mode) == 0o700, d


@pytest.mark.parametrize("make,reason", [
    (lambda ini: (ini.write_bytes(b'[main]\r\nini_version="2"\r\n'), os.chmod(ini, 0)),
     "Permission denied 13"),
    (lambda ini: ini.mkdir(), "not a regular file"),
], ids=["unreadable", "a directory"])
def test_settings_file_not_used_says_why_and_is_left_alone(nobody_trx, make, reason):
    t = nobody_trx
    t.user_dir.mkdir()
    os.chown(t.user_dir, NOBODY, NOBODY)
    os.chmod(t.user_dir, 0o700)
    ini = t.user_dir / "Tarvonix2.ini"
    make(ini)
    os.chown(ini, NOBODY, NOBODY)
    before = ini.lstat()
    src = t.tmp / "src"
    src.mkdir()
    (src / "f").write_bytes(b"payload")
    os.chown(src / "f", NOBODY, NOBODY)

    r = t.run("/cmd=diff", src, f"/to={t.tmp / 'dst'}/")

    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr.decode() == (
        f"trx: Settings file not used ({reason}): {ini}; running with the default settings\n")
    assert (t.tmp / "dst" / "src" / "f").read_bytes() == b"payload"
    after = ini.lstat()
    assert (after.st_ino, after.st_mode, after.st_size, after.st_mtime_ns) == (
        before.st_ino, before.st_mode, before.st_size, before.st_mtime_ns)
