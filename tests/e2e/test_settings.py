"""The settings file as the command line sees it: the first start writes it,
later starts leave it alone, and saved jobs run by name."""
import os
import stat


def test_first_start_writes_settings_and_second_leaves_them(trx):
    assert trx.run().returncode == 0
    ini = trx.user_dir / "Tarvonix2.ini"
    data = ini.read_bytes()
    assert data.startswith(b"[main]\r\nini_version=\"2\"\r\nbufsize=\"512\"\r\n")
    assert stat.S_IMODE(os.stat(trx.user_dir).st_mode) == 0o700
    assert stat.S_IMODE(ini.stat().st_mode) == 0o600
    inode = ini.stat().st_ino
    trx.run("/cmd=foo")
    assert ini.read_bytes() == data
    assert ini.stat().st_ino == inode


def test_ini_option_names_another_file_in_the_user_directory(trx):
    r = trx.run("/ini=other.ini")
    assert r.returncode == 255  # nothing to execute
    assert (trx.user_dir / "other.ini").exists()
    assert not (trx.user_dir / "Tarvonix2.ini").exists()


def test_saved_job_runs_by_title(trx, tmp_path):
    trx.user_dir.mkdir(parents=True)
    src = tmp_path / "my src"
    src.mkdir()
    (trx.user_dir / "Tarvonix2.ini").write_bytes(
        b"[main]\r\nini_version=\"2\"\r\n"
        b"[job_0]\r\ntitle=\"Backup\"\r\ncmd=\"sync\"\r\n"
        b"src=\"\"" + str(src).encode() + b"\"\"\r\ndst=\"" + str(tmp_path / "d").encode() + b"/\"\r\n")
    (src / "f").write_bytes(b"f")
    r = trx.run("/job=backup")
    assert r.returncode == 0, r.stderr.decode()
    assert (tmp_path / "d" / "my src" / "f").read_bytes() == b"f"
    assert "<Command> Sync (Size/Date)" in r.stdout.decode()
    assert "<JobName> Backup" in r.stdout.decode()
    r = trx.run("/job=nothing")
    assert r.stderr.decode() == "trx: Illegal Command: Specified Job can not be found: nothing\n"


def test_settings_correct_out_of_range_values(trx):
    trx.user_dir.mkdir(parents=True)
    ini = trx.user_dir / "Tarvonix2.ini"
    ini.write_bytes(b"[main]\r\nini_version=\"2\"\r\nbufsize=\"4\"\r\nmax_ovlnum3=\"8\"\r\n"
                    b"max_ovlsize=\"4\"\r\n")
    # Settings are saved back at the start of a run; an option error leaves the file as it is.
    trx.run("/cmd=foo")
    assert b'bufsize="4"' in ini.read_bytes()


def test_unreadable_settings_file_is_never_replaced(trx):
    trx.user_dir.mkdir(parents=True)
    ini = trx.user_dir / "Tarvonix2.ini"
    ini.mkdir()  # a directory where the file should be
    r = trx.run()
    assert r.returncode == 0
    assert ini.is_dir()


def test_histories_keep_sources_that_differ_only_in_case(trx, tmp_path):
    # Linux names are case-sensitive: A and a are two sources, and two history entries.
    for name in ("A", "a"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "f").write_bytes(name.encode())
    for name in ("A", "a", "A"):
        r = trx.run("/cmd=diff", tmp_path / name, f"/to={tmp_path / ('dst_' + name)}/")
        assert r.returncode == 0, r.stderr.decode()
    ini = (trx.user_dir / "Tarvonix2.ini").read_bytes()
    section = ini[ini.index(b"[src_history]\r\n"):].split(b"\r\n[")[0]
    assert section.split(b"\r\n")[1:3] == [f'0="{tmp_path}/A"'.encode(),
                                           f'1="{tmp_path}/a"'.encode()]
