"""The webhook: a run's report posted as JSON to a real server on 127.0.0.1, over http and
over https with a certificate the test makes, and what a failing or misconfigured hook does
(nothing to the run's outcome, nothing of its secrets in logs or traces)."""
import json
import re
import signal
import ssl
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from conftest import wait_until

PROXY_VARS = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "no_proxy")
USER_AGENT = re.compile(r"Tarvonix ver\d+\.\d+\.\d+\((x64|arm64)\) \(Linux [^;()]+; [^;()]+\)")
DASHES = "-" * 49 + "\r\n"
# Marks the template: what the body holds besides the report.
MARK = "tmpl-9f3e"


class HookHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        server = self.server
        if server.silent:
            server.release.wait(120)  # accepts and never answers
            return
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with server.lock:
            server.requests.append({"path": self.path, "headers": self.headers, "body": body})
        reply = b"ok"
        self.send_response(server.status)
        self.send_header("Content-Length", str(len(reply)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


class HookServer(ThreadingHTTPServer):
    """Records every connection and request; TLS when given a context, done in the handler's
    thread so that a refused handshake still counts as one connection."""
    daemon_threads = True

    def __init__(self, tls=None, status=200, silent=False):
        super().__init__(("127.0.0.1", 0), HookHandler)
        self.tls, self.status, self.silent = tls, status, silent
        self.lock = threading.Lock()
        self.release = threading.Event()
        self.requests = []
        self.connections = 0

    def get_request(self):
        sock, addr = self.socket.accept()
        with self.lock:
            self.connections += 1
        if self.tls:
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # a client that refuses the certificate

    @property
    def port(self):
        return self.server_address[1]


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1: (certificate file, key file)."""
    d = tmp_path_factory.mktemp("cert")
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


@pytest.fixture
def serve(certificate):
    """Starts hook servers for one test: serve(https=False, **options) -> HookServer."""
    servers = []

    def start(https=False, **options):
        tls = None
        if https:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(*certificate)
        server = HookServer(tls, **options)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.release.set()
        server.shutdown()
        server.server_close()


def configure(trx, url, post="{\"text\":\"$(body)\",\"m\":\"" + MARK + "\"}", cafile=None,
              timeout=None):
    """Settings with the webhook on in the default finish action."""
    trx.user_dir.mkdir(parents=True, exist_ok=True)
    main = f'hookurl="{url}"\r\nhookpost="{post}"\r\n'
    if cafile:
        main += f'hook_cafile="{cafile}"\r\n'
    if timeout:
        main += f'hook_timeout="{timeout}"\r\n'
    (trx.user_dir / "Tarvonix2.ini").write_bytes(
        ('[main]\r\nini_version="2"\r\n' + main +
         '[finaction_0]\r\ntitle="Normal"\r\nflags="1025"\r\n').encode())
    for var in PROXY_VARS:
        trx.env.pop(var, None)  # a proxy would get the request instead of the server


def make_run(tmp_path, clashes=()):
    """A source with one good file and, for each name of clashes, a file that meets a
    directory at the destination (an error file). Returns (source, destination)."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    (src / "good").write_text("x")
    for name in clashes:
        (src / name).write_text("y")
        (dst / "src" / name).mkdir(parents=True)
    return src, dst


def main_log(trx):
    return (trx.user_dir / "Tarvonix.log").read_bytes().decode()


@pytest.mark.parametrize("https", [False, True], ids=["http", "https"])
def test_one_post_of_the_main_log_block(trx, tmp_path, serve, certificate, https):
    server = serve(https=https)
    scheme = "https" if https else "http"
    url = f"{scheme}://hookuser:hookpass@127.0.0.1:{server.port}/hooks/T0SECRET/B1?token=Q1SECRET"
    configure(trx, url, cafile=certificate[0] if https else None)
    trace = tmp_path / "trace.txt"
    trx.env["TRX_TRACE"] = str(trace)
    src, dst = make_run(tmp_path, ['a"b\\c'])

    r = trx.run(src, f"/to={dst}/")

    assert r.returncode == 255  # the run's own outcome: one error file
    assert len(server.requests) == 1 and server.connections == 1
    request = server.requests[0]
    assert request["path"] == "/hooks/T0SECRET/B1?token=Q1SECRET"
    assert request["headers"]["Content-Type"] == "application/json"
    assert USER_AGENT.fullmatch(request["headers"]["User-Agent"])
    assert "Authorization" not in request["headers"]
    body = json.loads(request["body"])
    log = main_log(trx)
    assert log.count("=" * 49) == 1
    assert f'CreateFile(Is a directory 21) : {dst}/src/a"b\\x5Cc\r\n' in log
    assert body == {"text": log.replace("\r", ""), "m": MARK}

    # The URL's credentials and the body stay out of every text trx writes.
    trace_text = trace.read_text()
    assert f"host=127.0.0.1 data_len={len(request['body'])}" in trace_text
    for text in (log, r.stderr.decode(), r.stdout.decode(), trace_text):
        for secret in ("T0SECRET", "Q1SECRET", "hookuser", "hookpass", MARK):
            assert secret not in text


def test_long_error_text_is_cut_on_a_character_boundary(trx, tmp_path, serve):
    server = serve()
    configure(trx, f"http://127.0.0.1:{server.port}/")
    # Two-byte characters, so that the cut may fall inside one.
    src, dst = make_run(tmp_path, [f"{i:02d}" + "\u00e9" * 40 for i in range(30)])

    r = trx.run(src, f"/to={dst}/")

    assert r.returncode == 255
    log = main_log(trx)
    header_end = log.index(DASHES) + len(DASHES)
    footer_start = log.index("\r\nTotalRead")
    errors = log[header_end:footer_start].encode()
    assert len(errors) > 2000
    kept = errors[:1979].decode("utf-8", errors="ignore")
    expected = log[:header_end] + kept + "\ntoo many errors\n" + log[footer_start:]
    assert len(server.requests) == 1
    assert json.loads(server.requests[0]["body"])["text"] == expected.replace("\r", "")


@pytest.mark.parametrize("case", ["untrusted-certificate", "ftp", "server-error", "silent"])
def test_failing_hook_leaves_the_run_as_it_was(trx, tmp_path, serve, case):
    """Nothing is delivered, nothing is retried another way, nothing is said, and the exit
    status is the run's own."""
    server = serve(https=case == "untrusted-certificate", status=500 if case == "server-error"
                   else 200, silent=case == "silent")
    scheme = {"untrusted-certificate": "https", "ftp": "ftp"}.get(case, "http")
    configure(trx, f"{scheme}://127.0.0.1:{server.port}/x", timeout=2)
    src, dst = make_run(tmp_path)

    # A silent server ends the hook at its 2-second limit: the default 120 s would outlast this.
    r = trx.run(src, f"/to={dst}/", timeout=60)

    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    assert (dst / "src" / "good").read_text() == "x"
    assert " No Errors\r\n" in main_log(trx)
    if case == "ftp":
        assert server.connections == 0
    else:
        # One connection: an https request refused is not tried again over http.
        assert server.connections == 1
    assert len(server.requests) == (1 if case == "server-error" else 0)


def test_stop_signal_ends_a_post_that_hangs(trx, tmp_path, serve):
    """Ctrl+C while the server keeps the post waiting ends it at once, not at the 120 s limit."""
    server = serve(silent=True)
    configure(trx, f"http://127.0.0.1:{server.port}/x")
    src, dst = make_run(tmp_path)
    p = trx.start(src, f"/to={dst}/")
    wait_until(lambda: server.connections == 1, "the post", alive=p)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err.decode()
    assert (dst / "src" / "good").read_text() == "x"
