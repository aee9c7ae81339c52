"""The command line: banner and usage, option errors with their exact texts and
statuses, path lists, and the main-log record of every error."""
import os
import re

import pytest

USAGE = (
    "Usage: trx\n"
    "    [/cmd=(diff | noexist_only | update | force_copy | exist_diff | exist_update | sync | "
    "sync_update | move | move_noexist | delete | verify | verify_read | verify_check)]\n"
    "\n"
    '    [/include="..."] [/exclude="..."]\n'
    '    [/from_date="..."] [/to_date="..."]\n'
    '    [/min_size="..."] [/max_size="..."]\n'
    "\n"
    "    [/srcfile=pathlist_file] [/srcfile_w=unicode_pathlist_file]\n"
    "    [/speed=(full|autoslow|9-1|suspend)] [/auto_slow] [/low_io]\n"
    "\n"
    "    [/auto_close] [/force_close] [/open_window]\n"
    "    [/error_stop] [/no_exec] [/force_start[=N]]\n"
    "    [/balloon[=true|false]]\n"
    "    [/no_ui] [/no_confirm_del] [/no_confirm_stop]\n"
    "    [/ini=fname]\n"
    "\n"
    "    [/acl] [/stream] [/reparse] [/verify]\n"
    "    [/linkdest] [/recreate]\n"
    "    [/wipe_del] [/skip_empty_dir]\n"
    "    [/max_delete=N] [/max_delete_pct=P] [/force_sync_empty]\n"
    "\n"
    "    [/dlsvt=(none|auto|always)]\n"
    "    [/verifyinfo]\n"
    "    [/time_allow=N(ms)]\n"
    "    [/disk_mode=(diff|same|auto)]\n"
    "    [/bufsize=N(MB)] [/estimate]\n"
    "    [/log] [/filelog] [/logfile=fname] [/utf8]\n"
    "    [/json=path]\n"
    "    [/job=jobname] [/postproc=postproc_name]\n"
    "\n"
    "    from_file_or_dir  [/to=dest_dir]"
)

HEADER = re.compile(
    r"=================================================\n"
    r"trx\(ver\d+\.\d+\.\d+( \(Admin\))?\) start at \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\n")

DATE_ERROR = ("Illegal date format.\nYYYYMMDD [HHMMSS] ex) 20090101\n"
              "-numberW|D|h|m|s     ex) -52W, -1D")
SIZE_ERROR = "Illegal size format.\n number[K|M|G|T]  ex) 100, 1K, 100M"

def test_no_arguments_prints_banner_and_usage(trx):
    for args in ([], ["/install"], ["/INSTALL"]):
        r = trx.run(*args)
        assert r.returncode == 0
        out = r.stdout.decode()
        assert re.match(r"trx ver\d+\.\d+\.\d+ \((x64|arm64)\)\n  \S", out)
        assert out.endswith("\n  \n  " + USAGE + "\n\n")
        assert "\r" not in out
        assert r.stderr == b""


def test_unknown_option_is_not_recognized_with_usage(trx):
    r = trx.run("/logx")
    assert r.returncode == 255
    assert r.stderr.decode() == "trx: Illegal Command: /logx is not recognized.\n\n" + USAGE + "\n"
    assert HEADER.fullmatch(r.stdout.decode())


@pytest.mark.parametrize("args, message", [
    (["/cmd=foo"], "Illegal Command: /cmd=foo is not recognized.\n"),
    (["/cmd=sep0", "a", "/to=b"], "Illegal Command: /cmd=sep0 is not recognized.\n"),
    (["/job=nosuchjob"], "Illegal Command: Specified Job can not be found: nosuchjob"),
    (["/linkdest=1000"], "Illegal Command: Too small(<300000) hashtable for linkdest"),
    (["/linkdest=299999"], "Illegal Command: Too small(<300000) hashtable for linkdest"),
    (["/linkdest=-1"], "Illegal Command: Too small(<300000) hashtable for linkdest"),
    (["/linkdest=-500000", "a", "/to=b"],
     "Illegal Command: Too small(<300000) hashtable for linkdest"),
    (["/srcfile=missing.txt"], "Option error: Can't open: missing.txt (No such file or directory 2)"),
    (["/srcfile_w=missing.txt"],
     "Option error: Can't open: missing.txt (No such file or directory 2)"),
    (["/ini=sub/x.ini"], "msg: /ini= option can't contain dirname. fname only."),
    (["/ini=.."], "msg: /ini= option can't contain dirname. fname only."),
    (["--nosuch=1"], "Illegal Command: --nosuch=1 is not recognized.\n\n" + USAGE),
    (["/time_allow=12ms", "a", "/to=b"], "Illegal Command: /time_allow=12ms is not recognized.\n"),
    (["src", "/log"], "Too few/many argument: "),
    (["src", "/to=a", "/to=b"], "Too few/many argument: "),
    (["/cmd=diff"], USAGE),
    (["/cmd=diff", "src"], USAGE),
    (["/no_exec", "src", "/to=dst"], USAGE),
    (["/ini=other.ini"], USAGE),
    (["/from_date=2024x", "src", "/to=dst"], DATE_ERROR),
    (["/to_date=123", "src", "/to=dst"], DATE_ERROR),
    (["/min_size=10X", "src", "/to=dst"], SIZE_ERROR),
    (["/max_size=-5", "src", "/to=dst"], SIZE_ERROR),
], ids=lambda v: "_".join(v) if isinstance(v, list) else None)
def test_option_errors(trx, args, message):
    r = trx.run(*args)
    assert r.returncode == 255
    assert r.stderr.decode() == "trx: " + message + "\n"


def test_error_is_appended_to_main_log(trx):
    trx.run("/cmd=foo")
    trx.run("/job=x")
    log = (trx.user_dir / "Tarvonix.log").read_bytes().decode()
    blocks = log.split("=================================================\r\n")[1:]
    assert len(blocks) == 2
    assert re.fullmatch(r"trx\(ver[\d.]+( \(Admin\))?\) start at [\d/: ]+\r\n"
                        r"Illegal Command: /cmd=foo is not recognized\.\r\n\r\n\r\n", blocks[0])
    assert blocks[1].endswith("Illegal Command: Specified Job can not be found: x\r\n\r\n")


def test_main_log_switches(trx, tmp_path):
    trx.run("/log=FALSE", "/cmd=foo")
    assert not (trx.user_dir / "Tarvonix.log").exists()
    own = tmp_path / "own.log"
    trx.run(f"/logfile={own}", "/cmd=foo")
    assert "/cmd=foo is not recognized" in own.read_text()
    assert not (trx.user_dir / "Tarvonix.log").exists()


def test_verified_copy_runs(trx, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_text("x")
    dst = tmp_path / "dst"
    r = trx.run("/verify", src, f"/to={dst}/")
    assert r.returncode == 0 and r.stderr == b""
    out = r.stdout.decode()
    assert HEADER.match(out)
    assert f"<Command> Diff (Size/Date) (with PerfectVerify)\n" in out
    assert "VerifyFiles= 1\n" in out
    assert (dst / "src" / "f").read_text() == "x"


def test_unreadable_path_list_gives_the_system_reason(nobody_trx):
    if os.geteuid() != 0:
        pytest.skip("needs root to make a file another user cannot read")
    t = nobody_trx
    listed = t.root / "list"
    listed.write_text("/x\n")
    os.chmod(listed, 0o600)
    r = t.run(f"/srcfile={listed}", f"/to={t.root}/dst/")
    assert r.returncode == 255
    assert r.stderr.decode() == f"trx: Option error: Can't open: {listed} (Permission denied 13)\n"


NORMAL_WITH = '[finaction_0]\r\ntitle="Normal"\r\nflags="{flags}"\r\n{extra}'


@pytest.mark.parametrize("args, settings", [
    # The webhook's post fails (nobody listens there): the run's outcome stays its own.
    ([], 'hookurl="http://127.0.0.1:9/"\r\nhookpost="x"\r\n'
         + NORMAL_WITH.format(flags=0x401, extra="")),
    # Nothing to send.
    ([], NORMAL_WITH.format(flags=0x401, extra="")),
    (["/postproc=FALSE"], 'hookurl="http://127.0.0.1:9/"\r\nhookpost="x"\r\n'
         + NORMAL_WITH.format(flags=0x401, extra="")),
    (["/postproc=NoSuchAction"], ""),
    ([], ""),
], ids=["webhook-fails", "webhook-without-url", "postproc-false", "unknown-name", "none"])
def test_finish_action_choice_leaves_the_run_as_it_is(trx, tmp_path, args, settings):
    trx.user_dir.mkdir(parents=True)
    main, _, sections = settings.partition("[")
    (trx.user_dir / "Tarvonix2.ini").write_bytes(
        ('[main]\r\nini_version="2"\r\n' + main + ("[" + sections if sections else "")).encode())
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_text("x")
    dst = tmp_path / "dst"
    r = trx.run(*args, src, f"/to={dst}/")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    assert (dst / "src" / "f").read_text() == "x"


def test_verify_info_setting_alone_changes_nothing(trx, tmp_path):
    """Verify information is written by the verification: without /verify the setting
    must not stop a plain copy."""
    trx.user_dir.mkdir(parents=True)
    (trx.user_dir / "Tarvonix2.ini").write_bytes(
        b'[main]\r\nini_version="2"\r\nverifyInfo="1"\r\n')
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_text("x")
    r = trx.run(src, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    assert (tmp_path / "dst" / "src" / "f").read_text() == "x"


def test_verify_command_without_destination_lists_the_source_as_skipped(trx, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_text("x")
    dst = tmp_path / "dst"
    r = trx.run("/cmd=verify", src, f"/to={dst}/")
    assert r.returncode == 0 and r.stderr == b""
    assert f" Skip {src}/f   <" in r.stdout.decode()
    assert not dst.exists()


@pytest.mark.parametrize("args", [
    ["/cmd=diff", "SRC", "/to=DST"],
    ["--cmd=diff", "SRC", "--to=DST"],
    ["/to=DST", "--", "SRC"],
    ["/bufsize=64", "/speed=5", "/verifyinfo=0", "/LOG=false", "SRC", "/to=DST"],
    # Lenient values the option table takes as they are.
    ["/speed=12", "/disk_mode=7", "/dlsvt=xx", "/linkdest=-0", "SRC", "/to=DST"],
])
def test_valid_command_lines_run(trx, tmp_path, args):
    src = tmp_path / "s"
    src.mkdir()
    (src / "file").write_text("content")
    args = [a.replace("SRC", str(src)).replace("DST", str(tmp_path / "d")) for a in args]
    r = trx.run(*args)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    assert (tmp_path / "d" / "file").read_text() == "content"


LISTED = ["/x", "/\u00e9"]


@pytest.mark.parametrize("option, data", [
    ("/srcfile=", b"\xef\xbb\xbf/x\r\n\r\n  \t\r\n/\xc3\xa9\n"),
    ("/srcfile=", "/x\n/\u00e9".encode()),
    ("/srcfile_w=", b"\xff\xfe" + "/x\r\n \r\n/\u00e9\r\n".encode("utf-16-le")),
    ("/srcfile_w=", "/x\r\n/\u00e9".encode("utf-16-le")),
    ("/srcfile_w=", b"\xfe\xff" + "/x\n\t\n/\u00e9".encode("utf-16-be")),
    ("/srcfile_w=", b"\xef\xbb\xbf" + "/x\n/\u00e9".encode()),
    ("/srcfile=", b"\xfe\xff" + "/x\n/\u00e9\n".encode("utf-16-be")),
], ids=["utf8-mark", "utf8", "utf16le-mark", "utf16le", "utf16be-mark", "wide-utf8-mark",
        "utf16be-in-8bit"])
def test_path_lists_are_decoded_by_their_mark(trx, tmp_path, option, data):
    """Blank lines are no sources. The entries name no existing file: each one is reported
    as it is reached, which shows exactly what was read."""
    (tmp_path / "list").write_bytes(data)
    r = trx.run(option + str(tmp_path / "list"), f"/to={tmp_path}/nowhere/")
    assert r.returncode == 255
    assert r.stderr.decode() == "".join(
        f"FindFirstFileEx(No such file or directory 2) : {n}\n" for n in LISTED)


@pytest.mark.parametrize("option, name, data, reason", [
    ("/srcfile=", "empty", b"", "holds no path"),
    ("/srcfile=", "blank", b"\r\n \n\t\r\n", "holds no path"),
    ("/srcfile=", "nul", b"/a\x00b\n", "holds a NUL byte"),
    ("/srcfile_w=", "odd", b"\xff\xfe/\x00a", "odd length for UTF-16"),
    ("/srcfile_w=", "lone", "/a".encode("utf-16-le") + b"\x00\xd8", "malformed UTF-16"),
    ("/srcfile=", "missing", None, "No such file or directory 2"),
    ("/srcfile=", "dir", "dir", "not a regular file"),
    # Opening a fifo must not wait for a writer that never comes.
    ("/srcfile=", "fifo", "fifo", "not a regular file"),
    ("/srcfile_w=", "fifo", "fifo", "not a regular file"),
], ids=["empty", "blank", "nul", "odd", "lone", "missing", "dir", "fifo", "wide-fifo"])
def test_unusable_path_list_says_why(trx, tmp_path, option, name, data, reason):
    path = tmp_path / name
    if data == "dir":
        path.mkdir()
    elif data == "fifo":
        os.mkfifo(path)
    elif data is not None:
        path.write_bytes(data)
    # The timeout only keeps a hang from stalling the suite.
    r = trx.run(option + str(path), f"/to={tmp_path}/dst/", timeout=30)
    assert r.returncode == 255
    assert r.stderr.decode() == f"trx: Option error: Can't open: {path} ({reason})\n"
    assert not (tmp_path / "dst").exists()


def test_hostile_arguments_never_crash(trx):
    long_option = "/" + "a" * 120000
    r = trx.run(long_option)
    assert r.returncode == 255
    # A report keeps at most 2047 characters of three bytes each.
    assert r.stderr.decode() == "trx: Illegal Command: " + long_option[:3 * 2047 - 17] + "\n"
    r = trx.run("/cmd=" + "x" * 100000)
    assert r.returncode == 255
    # A name longer than any file system takes is an error for that path.
    r = trx.run(b"\xff\xfe\x80", "/to=" + "d" * 5000 + "/")
    assert r.returncode == 255
    assert r.stderr.decode().startswith("GetFileAttributes(File name too long 36) : ")
    # Names that are not UTF-8 are taken as they are, and shown escaped.
    (trx.root / b"\xff\xfe\x80".decode("utf-8", "surrogateescape")).mkdir()
    r = trx.run(b"\xff\xfe\x80", "/to=d/")
    assert r.returncode == 0
    assert r.stderr == b""
    assert b"<Source>  " + bytes(trx.root) + b"/\\xFF\\xFE\\x80\n" in r.stdout
    assert (trx.root / "d" / b"\xff\xfe\x80".decode("utf-8", "surrogateescape")).is_dir()
    # An empty buffer size reads as 0, which the engine refuses.
    r = trx.run("/speed=99999999999999999999", "/force_start=0x", "/bufsize=", "src", "/to=d")
    assert r.returncode == 255
    assert r.stderr.decode() == "Too small Main Buffer.\n need 17MB or over : \n"


def test_selfinfo(trx):
    r = trx.run("/selfinfo")
    assert r.returncode == 0
    lines = r.stdout.decode().split("\n")
    assert len(lines) == 6 and lines[5] == ""
    assert re.fullmatch(r"trx ver\d+\.\d+\.\d+ \((x64|arm64)\)", lines[0])
    assert lines[1].startswith("    ") and lines[1].strip()
    assert re.fullmatch(r"    Build: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d", lines[2])
    assert re.fullmatch(r"    xxh3 : [0-9a-f]{32}", lines[3])
    assert lines[4].startswith("    ") and lines[4].strip()


def test_selfinfo_digest_is_the_binary_digest(trx):
    import shutil
    import subprocess
    from conftest import TRX
    tool = shutil.which("xxh128sum")
    if tool is None:
        pytest.skip("xxh128sum is not installed")
    expected = subprocess.run([tool, TRX], capture_output=True, check=True).stdout.split()[0].decode()
    assert f"    xxh3 : {expected}\n" in trx.run("/selfinfo").stdout.decode()


def test_no_ui_keeps_standard_output_quiet(trx):
    r = trx.run("/no_ui", "/cmd=foo")
    assert r.returncode == 255
    assert r.stdout == b""
    assert r.stderr.decode() == "trx: Illegal Command: /cmd=foo is not recognized.\n\n"
