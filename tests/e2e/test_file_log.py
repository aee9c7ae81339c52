"""The per-file log of a real copy: one exact line per file, directory, symlink and hard
link, names with control bytes escaped, and error lines among them."""
import os

import pytest

from conftest import Trx

DASHES = "-" * 49
MAY1 = 1714555800  # 2024-05-01 09:30:00 UTC (the tests run with TZ=UTC)
STAMP = "20240501-093000"


def file_logs(trx: Trx):
    log_dir = trx.user_dir / "Log"
    return sorted(log_dir.iterdir()) if log_dir.is_dir() else []


def log_body(trx: Trx):
    """The lines of the only per-file log between its header and its footer."""
    logs = file_logs(trx)
    assert len(logs) == 1, logs
    raw = logs[0].read_bytes()
    assert b"\r\n" in raw and b"\n" not in raw.replace(b"\r\n", b""), "CR LF line ends only"
    lines = raw.decode("utf-8", "surrogateescape").split("\r\n")
    start = lines.index(DASHES) + 1
    end = lines.index("", start)  # the footer begins with a blank line
    return lines[start:end]


def stamp(path, follow=True):
    os.utime(path, (MAY1, MAY1), follow_symlinks=follow)


def test_copy_logs_every_entry(trx, tmp_path):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "empty").mkdir()
    (src / "a.txt").write_bytes(b"x" * 1234567)
    (src / "sub" / "small").write_bytes(b"abc")
    (src / "zero").write_bytes(b"")
    (src / "h1").write_bytes(b"linked")
    os.link(src / "h1", src / "h2")
    os.symlink("a.txt", src / "lnk")
    # Control bytes, an escape look-alike, a byte that is not UTF-8, a right-to-left override.
    odd = os.fsdecode(b"odd\nname\x1b[2J\x7f\\x0a\xff\xe2\x80\xae")
    (src / odd).write_bytes(b"o")
    for p in [src / "a.txt", src / "sub" / "small", src / "zero", src / "h1", src / odd,
              src / "sub", src / "empty", src]:
        stamp(p)
    stamp(src / "lnk", follow=False)
    dst = tmp_path / "out" / "dst"

    r = trx.run("/linkdest", src, f"/to={dst}/")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""

    d = f"{dst}/src"
    body = log_body(trx)
    # The two names of the hard link: whichever the walk met first is copied, the other linked.
    first = next(n for n in ("h1", "h2") if f"+ {d}/{n}   <{STAMP} 6>" in body)
    second = "h2" if first == "h1" else "h1"
    assert sorted(body) == sorted([
        f"+ {tmp_path}/out/",  # missing parents of the destination: no time
        f"+ {dst}/",
        f"+ {d}/   <{STAMP}>",
        f"+ {d}/a.txt   <{STAMP} 1,234,567>",
        f"+ {d}/empty/   <{STAMP}>",
        f"+ {d}/sub/   <{STAMP}>",
        f"+ {d}/sub/small   <{STAMP} 3>",
        f"+ {d}/zero   <{STAMP} 0>",
        f"+ {d}/{first}   <{STAMP} 6>",
        f"+ {d}/{second} =>",
        f"+ {d}/lnk ->   <{STAMP}>",
        f"+ {d}/odd\\x0Aname\\x1B[2J\\x7F\\x5Cx0a\\xFF\\xE2\\x80\\xAE   <{STAMP} 1>",
    ])
    # A directory's line comes before the lines of its children.
    assert body.index(f"+ {d}/sub/   <{STAMP}>") < body.index(f"+ {d}/sub/small   <{STAMP} 3>")
    # The console shows the header and footer, not the lines.
    assert b"a.txt" not in r.stdout
    assert os.path.samefile(dst / "src" / "h1", dst / "src" / "h2")


def test_second_run_logs_nothing_copied(trx, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(b"1")
    assert trx.run(src, f"/to={tmp_path / 'dst'}").returncode == 0
    for log in file_logs(trx):
        log.unlink()
    r = trx.run(src, f"/to={tmp_path / 'dst'}")
    assert r.returncode == 0, r.stderr.decode()
    assert log_body(trx) == []


def test_no_file_log_when_turned_off(trx, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(b"1")
    r = trx.run("/filelog=false", src, f"/to={tmp_path / 'dst'}")
    assert r.returncode == 0, r.stderr.decode()
    assert file_logs(trx) == []


def test_logs_that_cannot_be_opened_are_skipped_and_the_trace_says_why(trx, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(b"1")
    trace = tmp_path / "trace"
    trx.env["TRX_TRACE"] = str(trace)
    main_log = tmp_path / "gone" / "main.log"
    r = trx.run(f"/filelog={tmp_path / 'gone' / 'run.log'}", f"/logfile={main_log}", src,
                f"/to={tmp_path / 'dst'}/")
    assert r.returncode == 0, r.stderr.decode()
    assert (tmp_path / "dst" / "src" / "f").read_bytes() == b"1"
    text = trace.read_text()
    assert "Per-file log not used (No such file or directory 2)\n" in text
    assert f"Main log {main_log} not used (No such file or directory 2)\n" in text


@pytest.mark.parametrize("stop", [False, True])
def test_error_line_among_the_entries(trx, tmp_path, stop):
    src = tmp_path / "src"
    src.mkdir()
    (src / "clash").write_bytes(b"file here")
    (src / "fine").write_bytes(b"ok")
    stamp(src / "fine")
    dst = tmp_path / "dst"
    (dst / "clash").mkdir(parents=True)
    (dst / "clash" / "keep").write_bytes(b"k")

    r = trx.run(*(["/error_stop"] if stop else []), src, f"/to={dst}")
    assert r.returncode == 255
    err = r.stderr.decode()
    error_lines = [line for line in err.splitlines() if f": {dst}/clash" in line]
    assert error_lines == [f"CreateFile(Is a directory 21) : {dst}/clash"], err
    body = log_body(trx)
    assert error_lines[0] in body
    assert not any(line.startswith("+ ") and "clash" in line for line in body)
    if stop:
        # The stop follows its error line.
        assert body[body.index(error_lines[0]) + 1] == " Aborted by User (automatic)"
    else:
        assert " Aborted by User (automatic)" not in body
        assert f"+ {dst}/fine   <{STAMP} 2>" in body
    assert (dst / "clash" / "keep").read_bytes() == b"k"
