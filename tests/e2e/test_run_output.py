"""What a copy run shows and records: the header, the summary with its counts,
sizes, times and rates, the error lines, the main log's blocks and the per-file
log, and the console on a terminal."""
import os
import pty
import re
import subprocess
from pathlib import Path

import pytest

ADMIN = " (Admin)" if os.geteuid() == 0 else ""
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"
MIB = 1 << 20


def header_re(src, dst, user_dir, command="Diff \\(Size/Date\\)", nl="\n"):
    """The run header as a console (nl "\\n") or log (nl "\\r\\n") shows it."""
    return (
        "=" * 49 + nl
        + rf"trx\(ver\d+\.\d+\.\d+{re.escape(ADMIN)}\) start at (?P<start>{STAMP}){nl}"
        + f"<Source>  {re.escape(str(src))}{nl}"
        + f"<DestDir> {re.escape(str(dst))}{nl}"
        + f"<Command> {command}{nl}"
        + f"<FileLog> {re.escape(str(user_dir))}/Log/(?P<log>\\d{{8}}-\\d{{6}}-\\d+)\\.log{nl}"
        + "-" * 49 + nl)


def summary_re(read, write, files, dirs, skip=None, nl="\n"):
    """The summary block of a copy run without listing; values that vary are captured."""
    text = (f"TotalRead  = {re.escape(read)} MiB{nl}"
            f"TotalWrite = {re.escape(write)} MiB{nl}"
            f"TotalFiles = {re.escape(files)} \\({re.escape(dirs)}\\){nl}")
    if skip:
        text += (f"TotalSkip  = {re.escape(skip[0])} MiB{nl}"
                 f"SkipFiles  = {re.escape(skip[1])} \\({re.escape(skip[2])}\\){nl}")
    return text + (rf"TotalTime  = (?P<time>\d+\.\d sec|\d\d:\d\d){nl}"
                   rf"TransRate  = (?P<rate>[\d,]+(\.\d+)?) MB/s{nl}"
                   rf"FileRate   = (?P<frate>[\d,]+(\.\d+)?) files/s")


def footer_re(summary, errors=(0, 0), no_errors=True, leading_blank=True, nl="\n"):
    head = ""
    if no_errors:
        head = (nl if leading_blank else "") + " No Errors" + nl
    return (head + nl + summary + nl + nl
            + rf"Result : \(ErrFiles : {errors[0]} / ErrDirs : {errors[1]}\) at (?P<end>{STAMP}){nl}{nl}")


def rate_value(text):
    """A rate as printed, checked against the precision rule: 2 decimals below 10,
    1 below 1000, none above (the rounding may carry it to the next bound)."""
    value = float(text.replace(",", ""))
    decimals = len(text.split(".")[1]) if "." in text else 0
    assert {2: value <= 10.0, 1: 10.0 <= value <= 1000.0, 0: value >= 1000}[decimals], text
    if decimals == 0:
        assert re.fullmatch(r"\d{1,3}(,\d{3})*", text), text
    return value


def check_rates(m, bytes_written, files, unit=1000):
    """TotalTime, TransRate and FileRate must all come from the same run time."""
    frate = rate_value(m["frate"])
    rate = rate_value(m["rate"])
    assert frate > 0 and rate > 0
    elapsed_ms = files * 1000 / frate
    # bytes / ms / unit * 1000 / unit
    assert rate == pytest.approx(bytes_written / elapsed_ms / unit * 1000 / unit,
                                 rel=0.02, abs=0.006)
    seconds = float(m["time"].split()[0])
    assert seconds == pytest.approx(elapsed_ms / 1000, abs=0.051 + elapsed_ms / 1000 * 0.01)


@pytest.fixture
def copy_tree(tmp_path):
    """5 MiB and 4097 bytes in one file plus 1000 one-byte files in a subdirectory."""
    src = tmp_path / "src"
    (src / "many").mkdir(parents=True)
    (src / "big").write_bytes(os.urandom(5 * MIB + 4097))
    for i in range(1000):
        (src / "many" / str(i)).write_bytes(b"x")
    dst = tmp_path / "dst"
    dst.mkdir()
    return src, dst


def test_copy_run_header_and_summary(trx, copy_tree):
    src, dst = copy_tree
    r = trx.run(src, f"/to={dst}/")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    out = r.stdout.decode()
    m = re.fullmatch(header_re(src, f"{dst}/", trx.user_dir)
                     + footer_re(summary_re("5.0", "5.0", "1,001", "2")), out)
    assert m, out
    assert m["log"].endswith("-0")
    assert m["start"] <= m["end"]
    check_rates(m, 5 * MIB + 4097 + 1000, 1001)

    # Nothing to do the second time: every file and the up-to-date directory count as skipped.
    r = trx.run(src, f"/to={dst}/")
    assert r.returncode == 0
    m = re.fullmatch(header_re(src, f"{dst}/", trx.user_dir)
                     + footer_re(summary_re("0.0", "0.0", "0", "0", skip=("5.0", "1,001", "1"))),
                     r.stdout.decode())
    assert m, r.stdout.decode()
    assert m["rate"] == "0.00" and m["frate"] == "0.00"


def test_binary_rate_units_and_output_to_a_file(trx, copy_tree, tmp_path):
    """With "notate2" rates are in MiB/s; output to a file has the console's line ends."""
    src, dst = copy_tree
    trx.user_dir.mkdir(parents=True)
    (trx.user_dir / "Tarvonix2.ini").write_bytes(b'[main]\r\nini_version="2"\r\nnotate2="1"\r\n')
    with open(tmp_path / "out.txt", "wb") as out:
        r = subprocess.run(trx.argv(src, f"/to={dst}/"), cwd=trx.root, env=trx.env,
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
    assert r.returncode == 0 and r.stderr == b""
    text = (tmp_path / "out.txt").read_bytes().decode()
    summary = summary_re("5.0", "5.0", "1,001", "2").replace("MB/s", "MiB/s")
    m = re.fullmatch(header_re(src, f"{dst}/", trx.user_dir) + footer_re(summary), text)
    assert m, text
    check_rates(m, 5 * MIB + 4097 + 1000, 1001, unit=1024)


def test_closed_output_never_stops_a_run(trx, copy_tree):
    """Nobody reads the output any more (as with "| head -1"): the run still completes."""
    src, dst = copy_tree
    p = trx.start(src, f"/to={dst}/")
    p.stdout.close()
    _, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    assert (dst / "src" / "big").read_bytes() == (src / "big").read_bytes()
    assert len(os.listdir(dst / "src" / "many")) == 1000


def test_main_log_and_file_log_of_two_runs(trx, copy_tree):
    src, dst = copy_tree
    outs = [trx.run("/filelog=run.log", src, f"/to={dst}/") for _ in range(2)]
    assert [r.returncode for r in outs] == [0, 0]
    log = (trx.user_dir / "Tarvonix.log").read_bytes()
    assert b"\r\n" in log and b"\n" not in log.replace(b"\r\n", b"")
    text = log.decode()
    file_log = trx.user_dir / "Log" / "run.log"
    block = (header_re(src, f"{dst}/", trx.user_dir, nl="\r\n").replace(
        r"(?P<log>\d{8}-\d{6}-\d+)\.log", r"run\.log")
        + footer_re(summary_re(r"5.0", "5.0", "1,001", "2", nl="\r\n"),
                    leading_blank=False, nl="\r\n"))
    second = (header_re(src, f"{dst}/", trx.user_dir, nl="\r\n").replace(
        r"(?P<log>\d{8}-\d{6}-\d+)\.log", r"run\.log")
        + footer_re(summary_re("0.0", "0.0", "0", "0", skip=("5.0", "1,001", "1"), nl="\r\n"),
                    leading_blank=False, nl="\r\n"))
    blocks = re.split("(?=" + "=" * 49 + "\r\n)", text)
    assert blocks[0] == "" and len(blocks) == 3
    assert re.fullmatch(block, blocks[1]), blocks[1]
    assert re.fullmatch(second, blocks[2]), blocks[2]
    # The per-file log of a given name is appended to: two headers, two footers, and the
    # console showed exactly the header and footer the file holds.
    data = file_log.read_bytes().decode()
    assert data.count("=" * 49 + "\r\n") == 2
    for r in outs:
        out = r.stdout.decode().replace("\n", "\r\n")
        header, _, footer = out.partition("-" * 49 + "\r\n")
        assert header + "-" * 49 + "\r\n" in data
        assert data.count(footer) == 1 and footer.startswith("\r\n No Errors\r\n")
    assert data.endswith(footer)


@pytest.mark.parametrize("setting", ["other.log", "ABS/elsewhere.log"])
def test_main_log_location_from_the_setting(trx, tmp_path, setting):
    """A name lives in the user directory; a path is used as it is."""
    value = setting.replace("ABS", str(tmp_path))
    trx.user_dir.mkdir(parents=True)
    (trx.user_dir / "Tarvonix2.ini").write_bytes(
        f'[main]\r\nini_version="2"\r\nlogfile="{value}"\r\n'.encode())
    src = tmp_path / "src"
    src.mkdir()
    r = trx.run(src, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0
    path = Path(value) if value.startswith("/") else trx.user_dir / value
    text = path.read_bytes().decode()
    assert text.startswith("=" * 49 + "\r\n") and text.endswith("\r\n\r\n")
    assert " No Errors\r\n" in text
    assert not (trx.user_dir / "Tarvonix.log").exists()


def test_concurrent_runs_write_whole_blocks_to_the_main_log(trx, tmp_path):
    """Runs of several processes share the main log; each block stays in one piece."""
    procs = []
    (tmp_path / "dst").mkdir()
    for i in range(6):
        src = tmp_path / f"src{i}"
        src.mkdir()
        (src / "f").write_bytes(os.urandom(1000 + i))
        procs.append((src, trx.start(src, f"/to={tmp_path / 'dst'}/")))
    for _, p in procs:
        p.communicate(timeout=60)
        assert p.returncode == 0
    text = (trx.user_dir / "Tarvonix.log").read_bytes().decode()
    blocks = re.split("(?=" + "=" * 49 + "\r\n)", text)[1:]
    assert len(blocks) == len(procs)
    seen = set()
    file_logs = set()
    for block in blocks:
        src = re.search(r"<Source>  (\S+)\r\n", block)[1]
        m = re.fullmatch(header_re(src, f"{tmp_path / 'dst'}/", trx.user_dir, nl="\r\n")
                         + footer_re(summary_re("0.0", "0.0", "1", "1", nl="\r\n"),
                                     leading_blank=False, nl="\r\n"), block)
        assert m, block
        seen.add(src)
        file_logs.add(m["log"])
    assert seen == {str(s) for s, _ in procs}
    # Each run got a per-file log of its own, even when they started in the same second.
    assert len(file_logs) == len(procs)


def test_automatic_file_log_names(trx, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_text("x")
    names = []
    for _ in range(3):
        r = trx.run(src, f"/to={tmp_path / 'dst'}/")
        assert r.returncode == 0
        names.append(re.search(r"<FileLog> (.*)\n", r.stdout.decode())[1])
    for name in names:
        path = trx.user_dir / "Log" / os.path.basename(name)
        assert name == str(path)
        assert re.fullmatch(r"\d{8}-\d{6}-\d+\.log", path.name)
        data = path.read_bytes().decode()
        assert data.startswith("=" * 49 + "\r\n")
        assert re.search(rf"\r\n\r\n No Errors\r\n\r\nTotalRead  = [^\n]*\r\n(.*\r\n)*"
                         rf"Result : \(ErrFiles : 0 / ErrDirs : 0\) at {STAMP}\r\n\r\n$", data)
    # Runs started within one second get the next free number.
    assert len(set(names)) == 3
    stamps = [n.rsplit("-", 1)[0] for n in names]
    for i in range(1, 3):
        if stamps[i] == stamps[i - 1]:
            assert int(names[i].rsplit("-", 1)[1][:-4]) > int(names[i - 1].rsplit("-", 1)[1][:-4])
    assert oct(os.stat(trx.user_dir / "Log").st_mode & 0o777) == "0o700"


def test_run_without_a_file_log_still_shows_header_and_footer(trx, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_text("x")
    trx.user_dir.mkdir(parents=True)
    (trx.user_dir / "Log").write_text("a file where the directory goes")
    r = trx.run(src, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stderr.decode()
    out = r.stdout.decode()
    header = header_re(src, f"{tmp_path / 'dst'}/", trx.user_dir)
    header = header[:header.index("<FileLog>")] + "-" * 49 + "\n"
    assert re.fullmatch(header + footer_re(summary_re("0.0", "0.0", "1", "2")), out), out
    assert "<FileLog>" not in (trx.user_dir / "Tarvonix.log").read_text()


@pytest.mark.parametrize("main_log", [True, False])
def test_error_run_texts(nobody_trx, main_log):
    """A stop at the first error: the error line and the abort mark on standard error
    and in the main log, no "No Errors", the counts in the result line, status 255.
    Without a main log the error lines are still shown."""
    t = nobody_trx
    src = t.root / "src"
    src.mkdir(mode=0o755)
    secret = src / "secret"
    secret.write_text("hidden")
    os.chmod(secret, 0)
    dst = t.root / "dst"
    dst.mkdir()
    os.chmod(dst, 0o777)
    r = t.run("/error_stop", *([] if main_log else ["/log=FALSE"]), src, f"/to={dst}")
    assert r.returncode == 255
    err = f"OpenFile(Permission denied 13) : {secret}\n Aborted by User (automatic)\n"
    assert r.stderr.decode() == err
    out = r.stdout.decode()
    admin = t.prefix == []
    assert re.fullmatch(
        header_re(src, dst, t.user_dir).replace(re.escape(ADMIN), re.escape(ADMIN) if admin else "")
        + footer_re(summary_re("0.0", "0.0", "0", "0"), errors=(1, 0), no_errors=False), out), out
    if not main_log:
        assert not (t.user_dir / "Tarvonix.log").exists()
        return
    log = (t.user_dir / "Tarvonix.log").read_bytes().decode()
    assert ("-" * 49 + "\r\n" + err.replace("\n", "\r\n") + "\r\nTotalRead  = ") in log
    assert "No Errors" not in log
    assert re.search(r"Result : \(ErrFiles : 1 / ErrDirs : 0\) at [\d/: ]+\r\n\r\n$", log)


@pytest.mark.parametrize("name, shown", [
    (b"no\nline", "no\\x0Aline"),
    (b"h\\x0a", "h\\x5Cx0a"),
    (b"caf\xe9", "caf\\xE9"),
    (b"a\xe2\x80\xaetxt.exe", "a\\xE2\\x80\\xAEtxt.exe"),
    ("caf\u00e9".encode(), "caf\u00e9"),
], ids=["control", "backslash", "not-utf8", "bidi", "utf8"])
def test_error_lines_escape_names(trx, tmp_path, name, shown):
    """A name can neither forge a line of the console or the logs, nor pass for another
    name, nor reorder what is shown."""
    missing = os.path.join(bytes(tmp_path), name)
    r = trx.run(missing, f"/to={tmp_path}/d/")
    assert r.returncode == 255
    shown = f"{tmp_path}/{shown}"
    assert r.stderr.decode() == f"FindFirstFileEx(No such file or directory 2) : {shown}\n"
    assert f"\n<Source>  {shown}\n" in r.stdout.decode()
    log = (trx.user_dir / "Tarvonix.log").read_bytes().decode()
    assert f"\r\n<Source>  {shown}\r\n" in log
    assert f"-\r\nFindFirstFileEx(No such file or directory 2) : {shown}\r\n\r\n" in log


def run_on_terminal(trx, *args, term="xterm"):
    """Runs trx with standard input, output and error on one terminal (of kind term); returns
    the status and everything the terminal received."""
    env = dict(trx.env, TERM=term)
    argv = trx.argv(*args)
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(trx.root)
        os.execve(argv[0], argv, env)
    chunks = []
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:  # EIO once the child has gone
            break
        if not data:
            break
        chunks.append(data)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), b"".join(chunks)


def test_console_on_a_terminal(trx, tmp_path):
    """On a terminal a short copy run shows the same lines as on a pipe and no status line
    (its totals are not known, and it ends within a second): nothing is erased, and the run
    waits for no key."""
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(os.urandom(70000))
    status, data = run_on_terminal(trx, src, f"/to={tmp_path / 'dst'}/")
    assert status == 0
    text = data.decode().replace("\r\n", "\n")
    assert "\x1b" not in text and "\r" not in text
    assert re.fullmatch(header_re(src, f"{tmp_path / 'dst'}/", trx.user_dir)
                        + footer_re(summary_re("0.1", "0.1", "1", "2")), text), text
    assert (tmp_path / "dst" / "src" / "f").read_bytes() == (src / "f").read_bytes()

    # An error line arrives on the same terminal, on a line of its own.
    status, data = run_on_terminal(trx, tmp_path / "missing", f"/to={tmp_path / 'dst'}/")
    assert status == 255
    text = data.decode().replace("\r\n", "\n")
    assert "\x1b" not in text
    assert f"\nFindFirstFileEx(No such file or directory 2) : {tmp_path / 'missing'}\n" in text
