"""Runs the engine refuses before touching anything: each with its error line on
standard error, "Initialize Error" after the header, status 255, and the
trees left as they were."""
import pytest

import trees


@pytest.mark.parametrize("case", ["identical", "not_dir", "delete_root", "sync_root",
                                  "move_into_child"])
def test_refused_runs(trx, tmp_path, case):
    tmp_path = tmp_path / "data"
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "f").write_text("data")
    afile = tmp_path / "afile"
    afile.write_text("x")
    args, line = {
        "identical": (["/cmd=sync", src, f"/to={tmp_path}/"],
                      f"Source and DestDir are identical. : {src}"),
        "not_dir": ([src, f"/to={afile}"], f"Not a directory : {afile}"),
        "delete_root": (["/cmd=delete", "--", "/"],
                        "Root directory can not be deleted or synchronized. : /"),
        "sync_root": (["/cmd=sync", src, "/to=/"],
                      "Root directory can not be deleted or synchronized. : /"),
        "move_into_child": (["/cmd=move", src, f"/to={src}/sub/"],
                            f"Can not move parent directory to child directory : {src}"),
    }[case]
    before = trees.listing(tmp_path, mtime_unit_ns=1)
    r = trx.run(*args)
    assert r.returncode == 255
    err = r.stderr.decode()
    assert err.splitlines()[0] == line
    assert r.stdout.decode().endswith("-" * 49 + "\nInitialize Error\n\n")
    assert trees.listing(tmp_path, mtime_unit_ns=1) == before


def test_refusal_is_recorded_in_the_main_log(trx, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    trx.run("/cmd=sync", src, f"/to={tmp_path}/")
    log = (trx.user_dir / "Tarvonix.log").read_bytes().decode()
    assert log.endswith(f"Source and DestDir are identical. : {src}\r\nInitialize Error\r\n\r\n")


def test_missing_source_is_a_run_error(trx, tmp_path):
    missing = tmp_path / "nothing"
    r = trx.run(missing, f"/to={tmp_path}/d/")
    assert r.returncode == 255
    assert r.stderr.decode() == f"FindFirstFileEx(No such file or directory 2) : {missing}\n"
    assert "Result : (ErrFiles : 0 / ErrDirs : 1) at " in r.stdout.decode()
