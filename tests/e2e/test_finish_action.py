"""Finish actions: what a run does once it has ended (commands, the power action with its
countdown, the sound), under the action's bits and the run's errors. Power actions are only
ever dry runs here: TRX_POWER_DRYRUN is set, and a recording systemctl first in PATH fails the
test if anything calls it."""
import os
import select
import signal
import stat
import subprocess
import time

import pytest

from conftest import wait_until

WAIT = 0x10
CMD_ON_ERROR = 0x4
CMD_ON_SUCCESS = 0x200
POWER_SKIP_ON_ERROR = 0x8
FORCE = 0x20
STANDBY, HIBERNATE, SHUTDOWN = 0x40, 0x80, 0x100
WAITING = "Wait for finish action...\n"


@pytest.fixture(autouse=True)
def systemctl_guard(trx):
    """A systemctl that records its calls, first in PATH: nothing may call it."""
    bin_dir = trx.root / "bin"
    bin_dir.mkdir()
    calls = trx.root / "systemctl.calls"
    script = bin_dir / "systemctl"
    script.write_text(f'#!/bin/sh\necho "$@" >> "{calls}"\n')
    script.chmod(0o755)
    trx.env["PATH"] = f"{bin_dir}:{trx.env['PATH']}"
    assert trx.env["TRX_POWER_DRYRUN"]
    yield
    assert not calls.exists(), calls.read_text()


def ini_value(text):
    """A settings value: the text between the first and the last double quote."""
    return '"' + text + '"'


def set_actions(t, *actions, main=""):
    """Writes a settings file whose finish actions are the given dicts (title, cmd, flags,
    shutdown_time, sound), at positions 0, 1, ..."""
    t.user_dir.mkdir(parents=True, exist_ok=True)
    lines = ["[main]", 'ini_version="2"', *main.splitlines()]
    for n, act in enumerate(actions):
        lines.append(f"[finaction_{n}]")
        for key in ("title", "sound", "cmd", "shutdown_time", "flags"):
            if key in act:
                lines.append(f"{key}={ini_value(str(act[key]))}")
    (t.user_dir / "Tarvonix2.ini").write_bytes(("\r\n".join(lines) + "\r\n").encode())


def copy_run(t, tmp_path, *options, failing=False):
    """A small copy run; failing makes it a run with an error (a source that is missing)."""
    src = tmp_path / "src"
    src.mkdir(exist_ok=True)
    (src / "f").write_bytes(b"data")
    sources = [src, tmp_path / "missing"] if failing else [src]
    r = t.run(*options, *sources, f"/to={tmp_path / 'dst'}/")
    assert r.returncode == (255 if failing else 0), r.stderr.decode()
    return r


def program(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return path


def test_commands_run_in_written_order_and_are_waited_for(trx, tmp_path):
    """A quoted program path with a blank and a parameter, a ";" inside quotes, a second
    program, a duplicate: each starts once in the written order, and with the wait bit each
    has ended (the slow one too) before trx exits."""
    log = tmp_path / "calls"
    first = program(tmp_path / "my prog" / "rec", f'sleep 0.3\necho "rec $*" >> "{log}"\n')
    second = program(tmp_path / "other", f'echo other >> "{log}"\n')
    cmd = f'"{first}" -p 1;{second}; echo "a;b" >> "{log}" ;;{second}'
    set_actions(trx, {"title": "Mine", "cmd": cmd, "flags": WAIT})
    r = copy_run(trx, tmp_path, "/postproc=Mine")
    assert log.read_text() == "rec -p 1\nother\na;b\nother\n"
    assert r.stderr.decode() == WAITING * 4


def test_command_not_waited_for_holds_nothing_of_trx(trx, tmp_path):
    """`out=$(trx ...)` returns when trx ends although the command goes on: it has /dev/null
    for its standard streams, a session of its own, no signal held back or ignored, and none
    of trx's descriptors (logs, locks, the event loop)."""
    info = tmp_path / "info"
    # Gathered into a variable first: "> file" redirects the shell's own descriptors; the
    # gathering's own pipe comes first. No ";": it would split the command.
    cmd = ("x=$(readlink /proc/self/fd/1 && echo $$ && readlink /proc/$$/fd/* &&"
           " cut -d' ' -f6 /proc/$$/stat &&"
           " grep -E '^Sig(Blk|Ign)' /proc/$$/status)"
           f' && echo "$x" > "{info}.tmp" && mv "{info}.tmp" "{info}" && exec sleep 30')
    set_actions(trx, {"title": "Bg", "cmd": cmd})
    start = time.monotonic()
    r = copy_run(trx, tmp_path, "/postproc=Bg")
    assert r.stderr == b""
    wait_until(info.exists, "the command's record")
    own_pipe, *lines = info.read_text().split("\n")
    pid = int(lines[0])
    try:
        assert time.monotonic() - start < 25
        # Still running after trx has returned.
        assert os.path.exists(f"/proc/{pid}")
        assert lines[1:4] == ["/dev/null"] * 3
        assert set(lines[4:-4]) <= {"/dev/null", own_pipe}, lines
        assert lines[-4] == str(pid)  # leads its own session
        assert int(lines[-3].split()[1], 16) == 0  # nothing held back
        sigpipe = 1 << (signal.SIGPIPE - 1)
        assert int(lines[-2].split()[1], 16) & sigpipe == 0  # trx ignores SIGPIPE; it does not
    finally:
        os.kill(pid, signal.SIGKILL)


def count_power_lines(t, r, command):
    line = f"power action (dry run): {command}"
    err = r.stderr.decode().splitlines().count(f"trx: {line}")
    log = t.user_dir / "Tarvonix.log"
    logged = log.read_bytes().decode().count(line) if log.exists() else 0
    return err, logged


@pytest.mark.parametrize("flags, shutdown_time, failing, commands, power", [
    (CMD_ON_ERROR, -1, False, False, None),
    (CMD_ON_ERROR, -1, True, True, None),
    (CMD_ON_SUCCESS, -1, True, False, None),
    (CMD_ON_SUCCESS, -1, False, True, None),
    (SHUTDOWN | POWER_SKIP_ON_ERROR, 0, True, True, None),
    (SHUTDOWN | POWER_SKIP_ON_ERROR, 0, False, True, "systemctl poweroff"),
    (SHUTDOWN, 0, True, True, "systemctl poweroff"),
    (STANDBY | FORCE, 0, False, True, "systemctl suspend --check-inhibitors=no"),
    (HIBERNATE, 0, False, True, "systemctl hibernate"),
    (SHUTDOWN, -1, False, True, None),
], ids=["cmd-on-error/clean", "cmd-on-error/failed", "cmd-on-success/failed",
        "cmd-on-success/clean", "power-skip/failed", "power-skip/clean", "power/failed",
        "standby-forced", "hibernate", "no-power-at--1"])
def test_steps_follow_bits_and_errors(trx, tmp_path, flags, shutdown_time, failing, commands,
                                      power):
    marker = tmp_path / "ran"
    set_actions(trx, {"title": "A", "cmd": f'echo x >> "{marker}"', "flags": flags | WAIT,
                      "shutdown_time": shutdown_time})
    r = copy_run(trx, tmp_path, "/postproc=A", failing=failing)
    assert marker.exists() == commands
    if power is None:
        assert "power action" not in r.stderr.decode()
        assert "power action" not in (trx.user_dir / "Tarvonix.log").read_bytes().decode()
    else:
        # Once on standard error and once in the main log, after the run's own block.
        assert count_power_lines(trx, r, power) == (1, 1)
        log = (trx.user_dir / "Tarvonix.log").read_bytes().decode()
        assert log.index("Result : (ErrFiles") < log.index("power action (dry run)")
        assert log.endswith(f"\r\npower action (dry run): {power}\r\n\r\n")


def test_command_that_cannot_start_changes_nothing(trx, tmp_path):
    marker = tmp_path / "next"
    set_actions(trx, {"title": "A", "cmd": f'/nonexistent/prog arg; echo ok > "{marker}"',
                      "shutdown_time": 0, "flags": SHUTDOWN})
    r = copy_run(trx, tmp_path, "/postproc=A")
    assert r.stderr.decode() == "trx: power action (dry run): systemctl poweroff\n"
    wait_until(marker.exists, "the next command")
    assert marker.read_text() == "ok\n"


def test_which_runs_get_the_finish_action(trx, tmp_path):
    """The one the command line names, or the one at position 0; none with
    /postproc=false; a listing of the verify commands gets it too."""
    marker = tmp_path / "ran"
    set_actions(trx, {"title": "First", "cmd": f'echo first >> "{marker}"', "flags": WAIT},
                {"title": "Second", "cmd": f'echo second >> "{marker}"', "flags": WAIT})
    copy_run(trx, tmp_path, "/postproc=false")
    assert not marker.exists()
    copy_run(trx, tmp_path)
    copy_run(trx, tmp_path, "/postproc=Second")
    r = trx.run("/cmd=verify_read", "/postproc=Second", tmp_path / "src")
    assert r.returncode == 0
    assert marker.read_text() == "first\nsecond\nsecond\n"


def read_until(stream, marker, deadline_s=60):
    """Reads a child's pipe until marker has arrived; returns what was read."""
    data = b""
    end = time.monotonic() + deadline_s
    while marker not in data:
        left = end - time.monotonic()
        assert left > 0, f"no {marker!r} in {data!r}"
        if select.select([stream], [], [], left)[0]:
            chunk = os.read(stream.fileno(), 65536)
            assert chunk, f"pipe closed before {marker!r}: {data!r}"
            data += chunk
    return data


def test_cancelled_run_gets_no_finish_action(trx, tmp_path):
    marker = tmp_path / "ran"
    set_actions(trx, {"title": "A", "cmd": f'echo x > "{marker}"', "flags": WAIT | SHUTDOWN,
                      "shutdown_time": 0})
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(b"f")
    p = trx.start("/postproc=A", "/speed=suspend", src, f"/to={tmp_path / 'dst'}/")
    read_until(p.stdout, b"-" * 49 + b"\n")
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=60)
    assert p.returncode == 0
    assert err.decode() == " Aborted by User\n"
    assert not marker.exists()


def test_countdown_runs_out_or_is_cancelled(trx, tmp_path):
    """A countdown of one second ends in the power action; a stop signal during a longer one
    ends trx without it, with the run's own status."""
    set_actions(trx, {"title": "Short", "flags": SHUTDOWN, "shutdown_time": 1},
                {"title": "Long", "flags": STANDBY, "shutdown_time": 600})
    r = copy_run(trx, tmp_path, "/postproc=Short")
    assert r.stderr.decode() == ("Shutting down (Auto executing will be done in  1sec)\n"
                                 "trx: power action (dry run): systemctl poweroff\n")

    src = tmp_path / "src"
    for sig in (signal.SIGINT, signal.SIGTERM):
        p = trx.start("/postproc=Long", src, f"/to={tmp_path / 'dst'}/")
        err = read_until(p.stderr, b"sec)\n")
        assert err.startswith(b"Entering standby mode. (Auto executing will be done in 600sec)\n")
        p.send_signal(sig)
        _, rest = p.communicate(timeout=60)
        assert p.returncode == 0
        assert b"power action" not in rest
    assert "power action (dry run): systemctl suspend" not in (
        trx.user_dir / "Tarvonix.log").read_bytes().decode()


def test_sound_player_or_nothing(trx, tmp_path):
    """The sound goes to the player of "sound_cmd" (waited for: this program ends after its
    run) with the file as its one argument; only on a failing run with bit 0x2."""
    played = tmp_path / "played"
    player = program(tmp_path / "player", f'sleep 0.2\necho "$#:$1" >> "{played}"\n')
    set_actions(trx, {"title": "Snd", "sound": "/x/my song.wav", "flags": 0x2},
                main=f'sound_cmd="{player}"')
    copy_run(trx, tmp_path, "/postproc=Snd")
    assert not played.exists()
    r = copy_run(trx, tmp_path, "/postproc=Snd", failing=True)
    assert played.read_text() == "1:/x/my song.wav\n"
    # Without a player and with standard error not a terminal: no bell, nothing at all.
    set_actions(trx, {"title": "Snd", "sound": "/x/my song.wav"})
    r = copy_run(trx, tmp_path, "/postproc=Snd")
    assert r.stderr == b""


def test_stop_signal_ends_the_wait_for_a_command(trx, tmp_path):
    """A command that is waited for keeps trx only until a stop signal: trx then ends with the
    run's status and takes no further step; the command itself goes on."""
    pid_file = tmp_path / "pid"
    after = tmp_path / "after"
    set_actions(trx, {"title": "A", "flags": WAIT | SHUTDOWN, "shutdown_time": 0,
                      "cmd": f'echo $$ > "{pid_file}.tmp" && mv "{pid_file}.tmp" "{pid_file}"'
                             f' && exec sleep 600; : > "{after}"'})
    src = tmp_path / "src"
    src.mkdir()
    # Into files: the command shares trx's standard streams and outlives it.
    with open(tmp_path / "out", "wb") as out, open(tmp_path / "err", "wb") as err:
        p = trx.start("/postproc=A", src, f"/to={tmp_path / 'dst'}/", stdout=out, stderr=err)
    wait_until(pid_file.exists, "the command's start", alive=p)
    pid = int(pid_file.read_text())
    try:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=60) == 0
        assert (tmp_path / "err").read_text() == WAITING
        assert not after.exists()
        assert os.path.exists(f"/proc/{pid}")
    finally:
        os.kill(pid, signal.SIGKILL)
