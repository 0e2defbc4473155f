"""What the service's answers and the caller's keys cannot do to the HTTP entry points (the client, its raw
post, the one-off request and the scan upload): an answer too large or without end is refused at the size
limit, a cut-off answer is an error and not an empty body, no header value reaches a message, and a closed
client sends nothing."""

import gzip
import logging
import traceback

import pytest
import requests

from kestrix.common import exceptions as ex
from kestrix.common import http
from kestrix.common.http import HTTPClient, make_request
from kestrix.scanner.scanner import KestrixScanner

PREFIX = "Request failed: "


def client_get(url):
    return HTTPClient(url, api_key="kx_1").get("/x")


def client_post_raw(url):
    return HTTPClient(url, api_key="kx_1").post_raw("/x").json()


def one_off(url):
    return make_request("GET", url + "/x")


@pytest.fixture
def upload(no_config, tmp_path):
    """upload(url): the scan upload of one small file to `url`, its decoded answer returned."""
    (tmp_path / "a.json").write_text("{}")

    def send(url, api_key="kx_1", verbose=False):
        scanner = KestrixScanner()
        scanner.configure(api_key=api_key, project_name="shop", backend_url=url,
                          local_output_dir=str(tmp_path / "scans"), verbose=verbose)
        return scanner._upload_files("id-1", tmp_path, ["a.json"])

    return send


ENTRY_POINTS = ["client", "post_raw", "one_off", "upload"]


@pytest.fixture(params=ENTRY_POINTS)
def entry(request, upload):
    """(call(url), the text that the entry point puts before the description of a failed exchange)."""
    calls = {"client": (client_get, PREFIX), "post_raw": (client_post_raw, PREFIX), "one_off": (one_off, PREFIX),
             "upload": (upload, "")}
    return calls[request.param]


@pytest.fixture
def limit(monkeypatch):
    """Sets the answer size limit for the test."""
    def set_limit(n):
        monkeypatch.setattr(http, "MAX_RESPONSE_BYTES", n)
        return n
    return set_limit


def texts_of(error):
    """The text of an exception and of every exception chained to it, with their tracebacks."""
    out = ["".join(traceback.format_exception(type(error), error, error.__traceback__))]
    seen = set()
    stack = [error]
    while stack:
        e = stack.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        out += [str(e), repr(e)]
        stack += [e.__context__, e.__cause__]
    return out


# --- answers too large, without end or cut short ---------------------------------

BODY = b'{"items": [' + b", ".join(b'"%d"' % i for i in range(200)) + b"]}"


def gzipped(data):
    return gzip.compress(data, mtime=0)


@pytest.mark.parametrize("limit_bytes, answer", [
    (None, dict(body=b"{}", length=10 ** 12)),                        # the header alone exceeds the default
    (1000, dict(body=b"[1]" * 1000)),                                 # announced length above the limit
    (len(BODY) - 1, dict(body=BODY)),                                 # one byte too many
    (20_000, dict(body=b" " * 65536, endless=True)),                  # no length, no end
    (20_000, dict(body=b" " * 65536, endless=True, chunked=True)),    # chunks without end
    (10_000, dict(body=gzipped(b" " * 10 ** 6), headers={"Content-Encoding": "gzip"})),  # small on the wire only
], ids=["huge-length", "length", "limit+1", "endless", "endless-chunked", "gzip-bomb"])
def test_answer_larger_than_the_limit_is_refused(http_server, entry, limit, limit_bytes, answer):
    call, prefix = entry
    if limit_bytes is None:
        limit_bytes = http.MAX_RESPONSE_BYTES
    else:
        limit(limit_bytes)
    http_server.reply(200, **answer)
    with pytest.raises(ex.NetworkError) as info:
        call(http_server.url)
    assert str(info.value) == (f"{prefix}Answer larger than the size limit of {limit_bytes} bytes "
                               "(kestrix.common.http.MAX_RESPONSE_BYTES)")
    assert len(http_server.requests) == 1


def test_size_limit_default_and_answers_within_it(http_server, entry, limit):
    call, _ = entry
    assert http.MAX_RESPONSE_BYTES == 64 * 1024 * 1024
    expected = {"items": [str(i) for i in range(200)]}
    limit(len(BODY))
    http_server.reply(200, body=BODY)
    http_server.reply(200, body=BODY, chunked=True)
    http_server.reply(200, body=gzipped(BODY), headers={"Content-Encoding": "gzip"})
    for _ in range(3):
        assert call(http_server.url) == expected


@pytest.mark.parametrize("answer", [
    dict(body=b'{"a": 1}', length=100),
    dict(body=b"", length=2),
    dict(body=BODY, chunked=True, cut=True),
    dict(body=gzipped(BODY)[:50], length=len(gzipped(BODY)), headers={"Content-Encoding": "gzip"}),
], ids=["short", "empty", "chunked", "gzip"])
def test_answer_cut_short_is_a_network_error(http_server, entry, answer):
    call, prefix = entry
    http_server.reply(200, **answer)
    with pytest.raises(ex.NetworkError) as info:
        call(http_server.url)
    assert str(info.value).startswith(prefix + "Answer cut short")
    assert len(http_server.requests) == 1


def test_error_answers_and_redirects_are_read_under_the_limit(http_server, limit, monkeypatch):
    monkeypatch.setattr("time.sleep", lambda s: None)
    limit(20_000)
    client = HTTPClient(http_server.url)
    # A 503 answer without end is refused, not retried.
    http_server.reply(503, body=b" " * 65536, endless=True)
    with pytest.raises(ex.NetworkError, match="^Request failed: Answer larger than the size limit of 20000 bytes"):
        client.get("/x")
    # So is a redirect without end: its body is read before the redirect is followed.
    http_server.reply(302, body=b" " * 65536, endless=True, headers={"Location": "/y"})
    with pytest.raises(ex.NetworkError, match="^Request failed: Answer larger"):
        make_request("GET", http_server.url + "/x")
    # A cut-off 503 answer is an error too; a whole one is retried as ever.
    http_server.reply(503, body=b'{"detail": "busy"}', length=50)
    with pytest.raises(ex.NetworkError, match="^Request failed: Answer cut short"):
        client.get("/x")
    http_server.reply(503, {"detail": "busy"}).reply(200, {"ok": 1})
    assert client.get("/x") == {"ok": 1}
    # The client stays usable, and a connection is kept only after a whole answer.
    connections = len(http_server.connections)
    assert client.get("/x") == {} and client.get("/x") == {}
    assert len(http_server.connections) == connections
    assert len(http_server.requests) == 7


def test_session_response_hooks_still_run(http_server):
    client = HTTPClient(http_server.url)
    seen = []
    client.session.hooks["response"].append(lambda response, **kwargs: seen.append(response.content))
    http_server.reply(200, {"ok": 1})
    assert client.get("/x") == {"ok": 1} and seen == [b'{"ok": 1}']


# --- header values never shown --------------------------------------------------

SECRET = "SECRETVALUE"
BAD_KEYS = [
    ("kx_" + SECRET + "\r\nX-Injected: 1", "holds a carriage return or line feed"),
    ("kx_" + SECRET + "\nrest", "holds a carriage return or line feed"),
    ("kx_" + SECRET + "\u2603", "holds a character outside Latin-1"),
    ("kx_" + SECRET + "\ud800", "holds a character outside Latin-1"),
]


def assert_secret_kept(error, *more_texts):
    for text in texts_of(error) + list(more_texts):
        assert SECRET not in text, text


@pytest.mark.parametrize("key, reason", BAD_KEYS)
def test_a_key_that_cannot_be_sent_is_never_shown(http_server, fa_client, upload, caplog, capsys, key, reason):
    caplog.set_level(logging.DEBUG)
    header = "Header 'Authorization' cannot be sent: its value " + reason
    failures = []

    client = HTTPClient(http_server.url, api_key=key)
    for call in (lambda: client.get("/x"), lambda: client.post_raw("/x"),
                 lambda: HTTPClient(http_server.url).post("/x", headers={"Authorization": "Bearer " + key}),
                 lambda: make_request("GET", http_server.url + "/x", headers={"Authorization": "Bearer " + key}),
                 lambda: fa_client(api_key=key).get_run("r1")):
        with pytest.raises(ex.NetworkError) as info:
            call()
        assert str(info.value) == PREFIX + header
        failures.append(info.value)
    with pytest.raises(requests.exceptions.InvalidHeader) as info:
        upload(http_server.url, api_key=key, verbose=True)
    assert str(info.value) == header and isinstance(info.value, ValueError)
    failures.append(info.value)

    assert http_server.requests == []
    out = capsys.readouterr()
    for error in failures:
        assert_secret_kept(error, caplog.text, out.out, out.err, repr(client))


def test_error_answers_echoing_the_key_are_not_repeated(http_server, monkeypatch):
    monkeypatch.setattr("time.sleep", lambda s: None)
    key = "kx_" + SECRET
    client = HTTPClient(http_server.url, api_key=key)
    cases = [
        (lambda s: s.reply(401, {"detail": "no such key: " + key}), ex.AuthenticationError,
         "Invalid or expired API key: no such key: ***"),
        (lambda s: s.reply(403, {"detail": {"message": f"Bearer {key} is revoked"}}), ex.AuthenticationError,
         "*** is revoked"),
        (lambda s: s.reply(503, {}).reply(503, {"detail": f"{key} waits"}), ex.ServiceUnavailableError,
         "Service temporarily unavailable: *** waits"),
        (lambda s: s.reply(500, {"detail": [key]}), ex.APIError, "Server error: ['***']"),
    ]
    for answer, cls, message in cases:
        for call in (lambda: client.get("/x"), lambda: client.post_raw("/x")):
            answer(http_server)
            with pytest.raises(cls) as info:
                call()
            assert (str(info.value), info.value.args) == (message, (message,))
            assert_secret_kept(info.value)
    # A key given for one request only is hidden the same way.
    http_server.reply(401, {"detail": "token kx_OTHER is unknown"})
    with pytest.raises(ex.AuthenticationError, match=r"^Invalid or expired API key: token \*\*\* is unknown$"):
        HTTPClient(http_server.url).get("/x", headers={"Authorization": "Token kx_OTHER"})


@pytest.mark.parametrize("headers, message", [
    ({"X-Api-Key": 987654321}, "Header 'X-Api-Key' cannot be sent: its value is of type int, not str or bytes"),
    ({"X-Api-Key": b"SECRETVALUE\r\n"}, "Header 'X-Api-Key' cannot be sent: its value holds a carriage return "
                                        "or line feed"),
    ({"X-Api-Key": " SECRETVALUE"}, "Header 'X-Api-Key' cannot be sent: its value begins with white space"),
    ({"X-Api-Key": "\x85SECRETVALUE"}, "Header 'X-Api-Key' cannot be sent: its value begins with white space"),
])
def test_no_header_value_in_messages(http_server, headers, message):
    for call in (lambda: make_request("GET", http_server.url + "/x", headers=headers),
                 lambda: HTTPClient(http_server.url).get("/x", headers=headers)):
        with pytest.raises(ex.NetworkError) as info:
            call()
        assert str(info.value) == PREFIX + message
        assert_secret_kept(info.value)
        assert "987654321" not in "".join(texts_of(info.value))
    # A name that is no text would make the HTTP layer quote the value with it.
    with pytest.raises(ex.NetworkError, match=f"^{PREFIX}Header name of type int cannot be sent$") as info:
        make_request("GET", http_server.url + "/x", headers={5: SECRET})
    assert_secret_kept(info.value)
    assert http_server.requests == []


def test_header_values_that_can_be_sent_are_sent(http_server):
    # Latin-1, inner white space, an empty value and bytes all pass as before.
    key = "kx_\xe9 \x85\t1"
    HTTPClient(http_server.url, api_key=key).get("/x", headers={"X-Empty": "", "X-Raw": b"r\xffw"})
    headers = http_server.requests[0].headers
    assert headers["authorization"] == "Bearer " + key
    assert (headers["x-empty"], headers["x-raw"]) == ("", "r\xffw")


# --- closed clients -----------------------------------------------------------

CLOSED = "The client is closed: create a new client to send requests"


def test_closed_client_sends_nothing(http_server, fa_client):
    client = HTTPClient(http_server.url)
    client.get("/a")
    client.close()
    client.close()  # closing again is harmless
    with HTTPClient(http_server.url) as scoped:
        scoped.get("/b")
    calls = [lambda: client.get("/x"), lambda: client.post("/x", json={}), lambda: client.request("PUT", "/x"),
             lambda: client.post_raw("/x"), lambda: scoped.delete("/x")]
    fa = fa_client()
    fa.close()
    calls += [lambda: fa.get_run("r1"), lambda: fa.get_projects(), lambda: fa.run(trace_id="t1")]
    for call in calls:
        with pytest.raises(ex.KestrixError) as info:
            call()
        assert type(info.value) is ex.KestrixError and str(info.value) == CLOSED
    fa.close()
    assert [r.path for r in http_server.requests] == ["/a", "/b"]
    assert http_server.connections == [1, 2]
