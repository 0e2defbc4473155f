"""A scripted HTTP server on 127.0.0.1 for tests that need real sockets.

    server = LocalHTTPServer(max_requests=10)      # or the `local_http` fixture
    server.reply(503, {"detail": "busy"}, headers={"Retry-After": "2"})
    server.reply(200, {"ok": True})
    ... requests to server.url ...
    server.requests[0].method, .path, .headers, .body, .json(), .connection

Answers are served in the order they were queued; with the queue empty the
`default` answer is given (200 with "{}" unless changed). An answer can wait
before it is sent (`delay`, to provoke a client time-out) or close the
connection without any answer (`drop()`). An answer's framing can be bent:
`length` declares a Content-Length other than the body's (a larger one, after
which the connection closes, makes a body cut short), `chunked` sends the body
in the chunked transfer coding (`cut` closes the connection before its last
chunk), and `endless` repeats the body until the client goes away (framed by
`length` when given, by chunks when `chunked`, else by the connection's end;
at most ENDLESS_CAP bytes, so that a client that never stops reading cannot
hang a test). Every request is recorded with the
number of the connection it came on, so that connection reuse shows. Past
`max_requests` requests the server closes connections without answering and
`overflow` becomes true. `stop()` ends the server; a waiting answer is cut
short. With `tls=True` it speaks HTTPS with a self-signed certificate made at
start (`certificate` names its PEM file).
"""

import email.parser
import email.policy
import json as jsonlib
import os
import socket
import ssl
import subprocess
import tempfile
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Optional

ENDLESS_CAP = 1 << 28  # bytes: where an endless body ends after all

@dataclass
class Answer:
    status: int = 200
    body: bytes = b"{}"
    headers: dict = field(default_factory=lambda: {"Content-Type": "application/json"})
    delay: float = 0.0
    drop: bool = False
    length: Optional[int] = None  # the Content-Length sent, when not the body's own
    chunked: bool = False
    cut: bool = False
    endless: bool = False


@dataclass
class Recorded:
    method: str
    path: str
    headers: dict  # header names in lower case
    body: bytes
    connection: int

    def json(self):
        return jsonlib.loads(self.body)

    def multipart(self):
        """The parts of a multipart/form-data body: (field name, file name, content type, content)."""
        head = f"Content-Type: {self.headers['content-type']}\r\n\r\n".encode("latin-1")
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + self.body)
        parts = []
        for part in message.iter_parts():
            parts.append((part.get_param("name", header="content-disposition"), part.get_filename(),
                          part.get_content_type() if part.get("content-type") else None,
                          part.get_payload(decode=True)))
        return parts


def unused_port():
    """A port on 127.0.0.1 where nothing listens (connections to it are refused)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def self_signed_certificate(folder):
    """A key and a self-signed certificate for 127.0.0.1, made with the openssl command."""
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
        check=True, capture_output=True)
    return cert, key


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        self.connection_number = self.server.owner._new_connection()

    def log_message(self, *args):
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def _serve(self):
        owner = self.server.owner
        body = self._read_body()
        answer = owner._next(Recorded(self.command, self.path, {k.lower(): v for k, v in self.headers.items()},
                                      body, self.connection_number))
        if answer is None or answer.drop:
            self.close_connection = True
            return
        if answer.delay and owner._stopping.wait(answer.delay):
            self.close_connection = True
            return
        self.send_response(answer.status)
        for name, value in answer.headers.items():
            self.send_header(name, value)
        if answer.chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif answer.length is not None or not answer.endless:
            self.send_header("Content-Length", str(len(answer.body) if answer.length is None else answer.length))
        self.end_headers()
        if self.command == "HEAD":
            return
        try:
            self._write_body(answer)
        except OSError:  # the client went away
            self.close_connection = True
        if answer.cut or answer.endless or (answer.length is not None and answer.length != len(answer.body)):
            self.close_connection = True

    def _write_body(self, answer):
        def piece(data):
            if answer.chunked and data:
                data = b"%x\r\n%s\r\n" % (len(data), data)
            self.wfile.write(data)

        if answer.endless:
            sent = 0
            while sent < ENDLESS_CAP and not self.server.owner._stopping.is_set():
                piece(answer.body)
                sent += len(answer.body)
            return
        if answer.chunked:
            for start in range(0, len(answer.body), 1000):
                piece(answer.body[start:start + 1000])
            if not answer.cut:
                self.wfile.write(b"0\r\n\r\n")
        elif answer.body:
            self.wfile.write(answer.body)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _serve


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False


class LocalHTTPServer:
    def __init__(self, max_requests=50, tls=False):
        self.max_requests = max_requests
        self.requests = []
        self.overflow = False
        self.default = Answer()
        self.certificate = None
        self._answers = []
        self._connections = 0
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._tmp = None
        self._httpd = _Server(("127.0.0.1", 0), _Handler)
        self._httpd.owner = self
        if tls:
            self._tmp = tempfile.TemporaryDirectory()
            self.certificate, key = self_signed_certificate(self._tmp.name)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.certificate, key)
            self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True)
        self.port = self._httpd.server_address[1]
        self.url = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def reply(self, status=200, json=None, *, body=None, headers=None, delay=0.0, length=None, chunked=False,
              cut=False, endless=False):
        """Queues one answer: a JSON body from `json`, or the raw `body` (bytes or text), framed as the
        module's notes say."""
        if body is None:
            body = b"" if json is None else jsonlib.dumps(json).encode()
            hdrs = {"Content-Type": "application/json"} if json is not None else {}
        else:
            body = body.encode() if isinstance(body, str) else body
            hdrs = {}
        hdrs.update(headers or {})
        self._answers.append(Answer(status, body, hdrs, delay, length=length, chunked=chunked, cut=cut,
                                    endless=endless))
        return self

    def drop(self):
        """Queues a connection closed without any answer."""
        self._answers.append(Answer(drop=True))
        return self

    def _new_connection(self):
        with self._lock:
            self._connections += 1
            return self._connections

    def _next(self, recorded) -> Optional[Answer]:
        with self._lock:
            if len(self.requests) >= self.max_requests:
                self.overflow = True
                return None
            self.requests.append(recorded)
            return self._answers.pop(0) if self._answers else self.default

    @property
    def connections(self):
        """The distinct connections the recorded requests came on."""
        return sorted({r.connection for r in self.requests})

    def stop(self):
        self._stopping.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(5)
        if self._tmp is not None:
            self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
