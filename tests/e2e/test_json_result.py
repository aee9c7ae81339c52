"""The run's JSON result (/json=path) and the progress line of a run whose totals are known.
The result is read back with a JSON parser and held against the console's own summary."""
import json
import os
import re
import signal
import subprocess
from datetime import datetime

import pytest

import trees
from test_failures import DASH_LINE, MIB, read_until
from test_run_limit import Held, finished, start_waiting, write_main_settings
from test_run_output import run_on_terminal


def console_summary(out):
    """The summary block of a console run as {key: text}."""
    block = out.split("\n\n")
    lines = [line for part in block for line in part.split("\n") if " = " in line]
    return {k.strip(): v.strip() for k, v in (line.split(" = ", 1) for line in lines)}


def format_mib(n):
    return f"{n / MIB:.1f}" if n < 10 * MIB else f"{n // MIB:,}"


def format_duration(ms):
    if ms < 60000:
        return f"{ms / 1000:.1f} sec"
    s = ms // 1000
    return f"{s // 60:02}:{s % 60:02}" if ms < 3600000 else f"{s // 3600:02}:{s // 60 % 60:02}:{s % 60:02}"


def assert_rate(shown, value):
    """The rate shown, within the rounding of its precision, is the result's rate."""
    decimals = len(shown.split(" ")[0].split(".")[1]) if "." in shown else 0
    number = float(shown.split(" ")[0].replace(",", ""))
    assert abs(number - value) <= 0.5 * 10 ** -decimals + 1e-6, (shown, value)


def assert_same_figures(out, result):
    """Every figure the console summary shows equals the result's."""
    s, shown = result["summary"], console_summary(out)
    assert shown["TotalRead"] == format_mib(s["read_bytes"]) + " MiB"
    assert shown["TotalWrite"] == format_mib(s["write_bytes"]) + " MiB"
    assert shown["TotalFiles"] == f"{s['files']:,} ({s['dirs']:,})"
    if "TotalSkip" in shown:
        assert shown["TotalSkip"] == format_mib(s["skip_bytes"]) + " MiB"
        assert shown["SkipFiles"] == f"{s['skip_files']:,} ({s['skip_dirs']:,})"
    else:
        assert s["skip_files"] == s["skip_dirs"] == 0
    if "TotalDel" in shown:
        assert shown["TotalDel"] == format_mib(s["del_bytes"]) + " MiB"
        assert shown["DelFiles"] == f"{s['del_files']:,} ({s['del_dirs']:,})"
    else:
        assert s["del_files"] == s["del_dirs"] == 0
    assert shown["TotalTime"] == format_duration(s["total_time_ms"])
    assert shown["TransRate"].endswith(" " + s["trans_rate_unit"])
    assert_rate(shown["TransRate"], s["trans_rate"])
    assert_rate(shown["FileRate"], s["file_rate"])
    m = re.search(r"Result : \(ErrFiles : ([\d,]+) / ErrDirs : ([\d,]+)\)", out)
    assert (m[1], m[2]) == (f"{s['error_files']:,}", f"{s['error_dirs']:,}")


def read_result(path):
    text = path.read_bytes()
    result = json.loads(text.decode("utf-8"))  # strict: no invalid UTF-8, no bare controls
    start = datetime.fromisoformat(result["start_time"])
    end = datetime.fromisoformat(result["end_time"])
    assert start.utcoffset() is not None and start <= end
    assert result["start_time"].endswith("+00:00")  # the tests run with TZ=UTC
    return result


def test_result_of_a_sync_matches_its_summary(trx, tmp_path):
    """A second sync writes, skips and deletes: every figure of the console summary is in
    the result, with the command, sources, destination, times and status."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    trees.build(src, {"a": 3 * MIB, "b": 100, "c": 0, "sub/d": 5000, "sub/e": 11 * MIB})
    assert trx.run("/cmd=sync", src, f"/to={dst}/").returncode == 0
    (src / "sub" / "e").unlink()
    (src / "f").write_bytes(b"x" * 70000)
    (src / "b").write_bytes(b"changed")
    out_path = tmp_path / "result.json"
    r = trx.run("/cmd=sync", f"/json={out_path}", src, f"/to={dst}/")
    assert r.returncode == 0, r.stderr
    result = read_result(out_path)
    out = r.stdout.decode()
    assert_same_figures(out, result)
    s = result["summary"]
    assert (s["files"], s["del_files"], s["skip_files"]) == (2, 1, 3)
    assert s["write_bytes"] == 70000 + len(b"changed")
    assert s["del_bytes"] == 11 * MIB
    assert result["command"] == "sync"
    assert result["command_text"] == "Sync (Size/Date)"
    assert result["sources"] == [str(src)]
    assert result["destination"] == f"{dst}/"
    assert (result["outcome"], result["exit_status"], result["errors"]) == ("completed", 0, [])
    assert result["errors_truncated"] is False
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".result")] == []


def test_result_of_a_failed_run(nobody_trx):
    """Unreadable files make a failed run: status 255 in the result too, each error line
    with its operation, path and system error apart, as the console shows them."""
    t = nobody_trx
    src = t.root / "src"
    trees.build(src, {"ok": 1000, "locked": 2000, "sub/locked2": 10})
    for p in (src / "locked", src / "sub" / "locked2"):
        p.chmod(0)
    out_path = t.tmp / "r.json"
    r = t.run(f"/json={out_path}", src, f"/to={t.tmp / 'dst'}/")
    assert r.returncode == 255
    result = read_result(out_path)
    assert_same_figures(r.stdout.decode(), result)
    assert (result["outcome"], result["exit_status"]) == ("completed", 255)
    assert result["summary"]["error_files"] == 2
    errors = sorted(result["errors"], key=lambda e: e["path"])
    assert [(e["path"], e["system_error"], e["code"], e["modified"]) for e in errors] == [
        (str(src / "locked"), "Permission denied", 13, False),
        (str(src / "sub" / "locked2"), "Permission denied", 13, False)]
    assert len({e["operation"] for e in errors}) == 1
    for e in errors:
        line = f"{e['operation']}({e['system_error']} {e['code']}) : {e['path']}\n"
        assert line in r.stderr.decode()


def test_result_after_a_stop_signal(trx, tmp_path):
    """A held run ended by Ctrl+C still leaves its result: cancelled, status 0, the
    abort line among the errors."""
    src = tmp_path / "src"
    trees.build(src, {"a": 3 * MIB, "b": 100})
    out_path = tmp_path / "r.json"
    p = trx.start("/speed=suspend", f"/json={out_path}", src, f"/to={tmp_path / 'dst'}/")
    out = read_until(p.stdout, DASH_LINE)
    assert not out_path.exists()
    p.send_signal(signal.SIGINT)
    rest, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    result = read_result(out_path)
    assert_same_figures((out + rest).decode(), result)
    assert (result["outcome"], result["exit_status"]) == ("cancelled", 0)
    assert result["summary"]["files"] == 0
    assert [e["operation"] for e in result["errors"]] == [" Aborted by User"]


def test_result_of_a_run_stopped_while_waiting_for_its_turn(trx, tmp_path):
    """Ctrl+C while another run holds the disk: the run never started, and says so with
    status 0, as the process ends."""
    write_main_settings(trx, "")
    first = Held(trx, tmp_path)
    out_path = tmp_path / "r.json"
    p = start_waiting(trx, tmp_path, "w", f"/json={out_path}")
    p.send_signal(signal.SIGINT)
    finished(p)
    result = read_result(out_path)
    assert (result["outcome"], result["exit_status"], result["errors"]) == ("not_started", 0, [])
    assert result["summary"]["files"] == 0
    assert first.stop() == 0


def test_result_of_a_run_that_could_not_start(trx, tmp_path):
    """A run the engine refuses before it starts still leaves its result, with the reason."""
    out_path = tmp_path / "r.json"
    (tmp_path / "src").mkdir()
    r = trx.run("/bufsize=", f"/json={out_path}", tmp_path / "src", f"/to={tmp_path / 'd'}/")
    assert r.returncode == 255
    result = read_result(out_path)
    assert (result["outcome"], result["exit_status"]) == ("not_started", 255)
    assert [e["operation"] for e in result["errors"]] == [
        "Too small Main Buffer.\r\n need 17MB or over"]


def test_result_of_a_run_stopped_at_an_error(trx, tmp_path):
    """/error_stop ends the run at its first error: stopped, status 255, the error and the
    automatic abort line."""
    src = tmp_path / "src"
    trees.build(src, {"a": 1000})
    out_path = tmp_path / "r.json"
    r = trx.run("/error_stop", f"/json={out_path}", tmp_path / "missing", src,
                f"/to={tmp_path / 'd'}/")
    assert r.returncode == 255
    result = read_result(out_path)
    assert_same_figures(r.stdout.decode(), result)
    assert (result["outcome"], result["exit_status"]) == ("stopped", 255)
    assert [(e["operation"], e["path"], e["system_error"], e["code"])
            for e in result["errors"]] == [
        ("FindFirstFileEx", str(tmp_path / "missing"), "No such file or directory", 2),
        (" Aborted by User (automatic)", "", None, None)]


def test_names_that_need_escaping_give_valid_json(trx, tmp_path):
    """A quote, a backslash, a carriage return and bytes that are not UTF-8 in a name: the
    result still parses, and only the invalid bytes are replaced."""
    name = b'q"b\\s\rx\xff\xfe'
    missing = os.path.join(bytes(tmp_path), name)
    out_path = tmp_path / "r.json"
    r = trx.run(f"/json={out_path}", missing, f"/to={tmp_path / 'd'}/")
    assert r.returncode == 255
    result = read_result(out_path)
    expected = f"{tmp_path}/" + 'q"b\\s\rx\ufffd\ufffd'
    assert result["sources"] == [expected]
    assert [(e["operation"], e["path"], e["code"]) for e in result["errors"]] == [
        ("FindFirstFileEx", expected, 2)]


@pytest.mark.parametrize("where, why", [
    ("missing/r.json", "No such file or directory"),
    ("adir", "is a directory"),
    ("file/r.json", "Not a directory"),
], ids=["missing-dir", "a-dir", "below-a-file"])
def test_result_path_that_cannot_be_written_is_an_option_error(trx, tmp_path, where, why):
    (tmp_path / "src").mkdir()
    (tmp_path / "file").write_bytes(b"")
    (tmp_path / "adir").mkdir()
    given = f"{tmp_path}/{where}"
    r = trx.run(f"/json={given}", tmp_path / "src", f"/to={tmp_path / 'd'}/")
    assert r.returncode == 255
    assert r.stderr.decode() == f"trx: Option error: Can't write the result to: {given} ({why})\n"
    assert not (tmp_path / "d").exists()


# --- progress ------------------------------------------------------------------------------

ERASE = b"\x1b[1K\x1b[G"
PROGRESS = re.compile(rb"^ *(\d+)% \(([\d.,]+) / ([\d.,]+) MiB\)(  ETA \d+:\d\d:\d\d)?$")


def slow_copy(tmp_path, mib, *how):
    """A copy held to its slowest speed, so that several status updates fall inside it."""
    src = tmp_path / "src"
    trees.build(src, {f"f{i:02}": MIB for i in range(mib)})
    return [*how, "/speed=1", src, f"/to={tmp_path / 'dst'}/"]


# Where the totals come from: the estimate pass, or a walk that ends before the copy (reads and
# writes take turns on one disk, so every source is read into the buffer before the writes).
@pytest.mark.parametrize("how", [["/estimate"], ["/disk_mode=same"]], ids=["estimate", "walk"])
def test_progress_on_a_terminal(trx, tmp_path, how):
    """The share never goes down and ends at 100 %; a time left appears once there is a
    rate; the summary then replaces the line."""
    status, data = run_on_terminal(trx, *slow_copy(tmp_path, 32, *how))
    assert status == 0
    # Each line stands alone between erase sequences, without a line end; the footer
    # erases the last.
    *lines, footer = data.split(ERASE)[1:]
    matches = [PROGRESS.match(line) for line in lines]
    assert all(matches), [line for line, m in zip(lines, matches) if not m]
    percents = [int(m[1]) for m in matches]
    assert len(percents) >= 2, lines
    assert percents == sorted(percents) and percents[-1] == 100, percents
    assert all(m[3] == b"32" for m in matches)
    if how == ["/estimate"]:
        # The whole copy runs with its totals known: long enough for a rate.
        assert any(m[4] for m in matches), lines
    assert matches[-1][4] is None and matches[-1][2] == b"32"
    assert footer.startswith(b"\r\n No Errors\r\n\r\nTotalRead  = 32 MiB\r\n")


@pytest.mark.parametrize("where", ["pipe", "dumb"])
def test_no_progress_where_it_cannot_be_erased(trx, tmp_path, where):
    """On a pipe or a dumb terminal the run shows what it always did, and no progress."""
    args = slow_copy(tmp_path, 16, "/estimate")
    if where == "pipe":
        env = dict(trx.env, TERM="xterm")
        r = subprocess.run(trx.argv(*args), cwd=trx.root, env=env, capture_output=True, timeout=120)
        assert r.returncode == 0
        assert r.stderr == b""
        data = r.stdout
    else:
        status, data = run_on_terminal(trx, *args, term="dumb")
        assert status == 0
    assert b"%" not in data and b"\x1b" not in data and b"ETA" not in data
