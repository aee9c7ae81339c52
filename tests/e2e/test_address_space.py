"""A run reserves only the address space its settings can use: it works under a
process limit (ulimit -v) of twice the buffer setting + 256 MiB beyond what the
program needs without its run buffers."""
import os
import resource
import subprocess

import pytest
from conftest import TRX, wait_until

MiB = 1 << 20
# Room for the program itself: code, libraries and heap arenas. (Measured: the whole copy,
# its run buffers included, needs a limit of 250 MiB with /bufsize=32 and 386 MiB with
# /bufsize=128; before the buffers were sized from the settings it needed 26 GiB.)
BASELINE = 64 * MiB


def sanitized_build():
    """ASan and TSan reserve terabytes of shadow memory: no address limit fits them."""
    with open(TRX, "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__tsan_init" in binary


def run_sampling_peak(trx, args, key):
    """Runs trx to its end while reading the /proc status line key ("VmPeak:", "VmHWM:"): its
    last value in KiB. Both only grow, so the last value read is the closest to the peak."""
    proc = subprocess.Popen(trx.argv(*args), env=trx.env, cwd=trx.root, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak_kib = [0]

    def ended_after_sampling():
        ended = proc.poll() is not None
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                for line in f:
                    if line.startswith(key):
                        peak_kib[0] = int(line.split()[1])
        except OSError:
            pass
        return ended

    wait_until(ended_after_sampling, "the end of the run", step=0.002, deadline=120.0)
    assert proc.wait(timeout=120) == 0, proc.stderr.read().decode()
    return peak_kib[0]


@pytest.mark.parametrize("bufsize", [32, 128])
def test_three_file_copy_fits_twice_the_buffer_plus_256_mib(trx, tmp_path, bufsize):
    if sanitized_build():
        pytest.skip("sanitizer builds reserve terabytes of shadow memory")
    src = tmp_path / "src"
    src.mkdir()
    files = {"one": os.urandom(1), "mib": os.urandom(MiB), "big": os.urandom(3 * bufsize * MiB // 2)}
    for name, data in files.items():
        (src / name).write_bytes(data)
    limit = (2 * bufsize + 256) * MiB + BASELINE

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    r = subprocess.run(trx.argv(f"/bufsize={bufsize}", src, f"/to={tmp_path / 'dst'}/"),
                       env=trx.env, cwd=trx.root, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120, preexec_fn=cap)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    for name, data in files.items():
        assert (tmp_path / "dst" / "src" / name).read_bytes() == data, name


def test_many_threads_do_not_multiply_the_address_space(trx, tmp_path):
    """The open and delete workers must not each get a heap arena of their own (64 MiB of
    address space apiece): the peak stays within the same bound as the run buffers."""
    if sanitized_build():
        pytest.skip("sanitizer builds reserve terabytes of shadow memory")
    bufsize = 32
    src = tmp_path / "src"
    for d in range(20):
        (src / f"d{d}").mkdir(parents=True)
        for f in range(100):
            (src / f"d{d}" / f"f{f}").write_bytes(os.urandom(2000))
    peak_kib = run_sampling_peak(trx, (f"/bufsize={bufsize}", src, f"/to={tmp_path / 'dst'}/"),
                                 "VmPeak:")
    assert peak_kib * 1024 <= (2 * bufsize + 256) * MiB + BASELINE, f"VmPeak {peak_kib} KiB"


def test_large_copy_keeps_only_the_data_in_flight_resident(trx, tmp_path):
    """The reader runs ahead of the writer by a bounded window of the ring: copying a file
    larger than that window never holds the file's data, let alone the whole buffer, in
    memory at once."""
    if sanitized_build():
        pytest.skip("sanitizer builds keep shadow memory resident")
    src = tmp_path / "src"
    src.mkdir()
    data = os.urandom(MiB) * 200  # 200 MiB; the bytes only need to arrive intact
    (src / "big").write_bytes(data)
    # Read out of the cache, which the file was just written into, and written past it: the
    # reader is faster than the writer, the case in which a backlog builds up.
    trx.user_dir.mkdir(exist_ok=True)
    (trx.user_dir / "Tarvonix2.ini").write_bytes(b"[main]\r\nis_readosbuf=\"1\"\r\n")
    peak_kib = run_sampling_peak(trx, (src, f"/to={tmp_path / 'dst'}/"), "VmHWM:")
    assert (tmp_path / "dst" / "src" / "big").read_bytes() == data
    # 64 MiB for the program, plus the window of the default settings: eight reads and eight
    # writes of 1 MiB in flight, as much queued between them, and two pieces of slack.
    assert peak_kib * 1024 <= 64 * MiB + 34 * MiB, f"VmHWM {peak_kib} KiB"
