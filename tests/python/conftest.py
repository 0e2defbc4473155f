"""Fixtures of the scanner module's tests. The module is imported only when a
fixture is used, so that other tests keep their own logging set-up."""

import importlib
import logging
import sys

import pytest

SCANNER = "kestrix.scanner.core.ast_scanner"


@pytest.fixture
def builtin_tables_only(monkeypatch):
    """LLM calls are matched against the built-in table alone."""
    monkeypatch.setattr(importlib.import_module(SCANNER), "PATTERN_LOADER_AVAILABLE", False)


class ScannerLog:
    """The scanner logger's lines: log() the messages, log(level) those of one
    level, log.lines(level) as (level name, message) pairs."""

    def __init__(self, caplog):
        self._caplog = caplog

    def _records(self, level):
        return [r for r in self._caplog.records if r.name == SCANNER and (level is None or r.levelno == level)]

    def __call__(self, level=None):
        return [r.getMessage() for r in self._records(level)]

    def lines(self, level=None):
        return [(r.levelname, r.getMessage()) for r in self._records(level)]


@pytest.fixture
def scanner_log(caplog):
    caplog.set_level(logging.DEBUG, logger=SCANNER)
    return ScannerLog(caplog)


PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")


@pytest.fixture
def local_http(monkeypatch):
    """Starts scripted HTTP servers on 127.0.0.1: local_http(max_requests=50, tls=False).
    Each is stopped after the test, which fails if one was sent more requests than allowed.
    Proxy settings are cleared, so that requests go straight to the local address."""
    from local_http import LocalHTTPServer

    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    servers = []

    def start(max_requests=50, tls=False):
        server = LocalHTTPServer(max_requests=max_requests, tls=tls)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()
    assert not any(s.overflow for s in servers), "a local server was sent more requests than allowed"


@pytest.fixture
def http_server(local_http):
    """One scripted HTTP server on 127.0.0.1 (see local_http.py)."""
    return local_http()


CONFIG_VARIABLES = (
    "KESTRIX_PROJECT_NAME", "KESTRIX_API_KEY", "KESTRIX_OPENAI_API_KEY", "KESTRIX_TRACE_DIR", "KESTRIX_SCAN_DIR",
    "KESTRIX_BACKEND_URL", "KESTRIX_ENVIRONMENT", "KESTRIX_INTELLIGENCE", "KESTRIX_DEBUG",
)


@pytest.fixture
def no_config(tmp_path, monkeypatch):
    """An empty working folder and no kit variables set: the configuration holds only its defaults."""
    for name in CONFIG_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    folder = tmp_path / "work"
    folder.mkdir()
    monkeypatch.chdir(folder)
    return folder


class FakeClock:
    """time.monotonic and time.sleep replaced: `pauses` lists every sleep asked
    for (none is slept); a sleep moves the clock on by its length, and each
    reading of the clock by the kit's own code by `step` seconds more (the HTTP
    libraries read it too, as many times as their version does)."""

    def __init__(self):
        self.now = 1000.0
        self.step = 0.0
        self.pauses = []

    def monotonic(self):
        if sys._getframe(1).f_globals.get("__name__", "").startswith("kestrix."):
            self.now += self.step
        return self.now

    def sleep(self, seconds):
        self.pauses.append(seconds)
        self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    import time

    fake = FakeClock()
    monkeypatch.setattr(time, "monotonic", fake.monotonic)
    monkeypatch.setattr(time, "sleep", fake.sleep)
    return fake


@pytest.fixture
def fa_client(http_server, no_config, clock):
    """fa_client(**kwargs): a failure analysis client of the local server (key "kx_test" and no default
    project unless given), closed after the test. No pause of the client is slept."""
    from kestrix.failure_analysis.client import KestrixFAClient

    clients = []

    def make(**kwargs):
        kwargs.setdefault("api_key", "kx_test")
        kwargs.setdefault("base_url", http_server.url)
        client = KestrixFAClient(**kwargs)
        clients.append(client)
        return client

    yield make
    for client in clients:
        client.close()


# The standard library's own test suites hold deliberately broken files and
# credential-like sample texts, and only some interpreters ship them; the
# library code alone is the same kind of input on every interpreter.
LIBRARY_LEFT_OUT = ("test", "tests", "idlelib", "lib2to3", "site-packages", "dist-packages", "_bundled",
                    "__pycache__", "config-*")


@pytest.fixture(scope="session")
def standard_library(tmp_path_factory):
    """A copy of the running interpreter's standard library without its tests."""
    import shutil
    import sysconfig
    target = tmp_path_factory.mktemp("stdlib") / "lib"
    shutil.copytree(sysconfig.get_paths()["stdlib"], target, symlinks=True,
                    ignore=shutil.ignore_patterns(*LIBRARY_LEFT_OUT))
    return str(target)
