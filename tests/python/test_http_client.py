"""The service client on the wire: session headers, URLs, bodies, one kept-alive connection,
the retry after a 503 answer, time-outs, refused and dropped connections, TLS, and post_raw."""

import io
import time

import pytest
import requests

from kestrix.common import exceptions as ex
from kestrix.common.http import HTTPClient
from local_http import unused_port

UA = "kestrix-sdk/1.0.0"


@pytest.fixture
def pauses(monkeypatch):
    """The retry pauses asked of time.sleep (none is slept)."""
    taken = []
    monkeypatch.setattr(time, "sleep", taken.append)
    return taken


def sent(request):
    """What the service saw of a request, minus what varies between connections."""
    headers = {k: v for k, v in request.headers.items() if k not in ("content-length",)}
    return request.method, request.path, headers, request.body


# --- session, URLs and bodies ------------------------------------------------

def test_requests_carry_the_session_headers_and_share_one_connection(http_server):
    client = HTTPClient(http_server.url + "//", api_key=" kx_secret")
    assert client.base_url == http_server.url
    assert client.timeout == HTTPClient.DEFAULT_TIMEOUT == 300
    client.get("/v2/a", params={"q": "a b", "n": 2})
    client.post("/v2/b", json={"x": [1, "é"]})
    client.patch("/v2/c", json={})
    client.post("/v2/d")

    first, second, third, fourth = http_server.requests
    assert (first.method, first.path, first.body) == ("GET", "/v2/a?q=a+b&n=2", b"")
    assert (second.method, second.path, second.json()) == ("POST", "/v2/b", {"x": [1, "é"]})
    assert (third.method, third.path, third.json()) == ("PATCH", "/v2/c", {})
    assert fourth.body == b"" and fourth.headers["content-type"] == "application/json"
    for r in http_server.requests:
        assert r.headers["content-type"] == "application/json"
        assert r.headers["user-agent"] == UA
        assert r.headers["authorization"] == "Bearer  kx_secret"
    assert http_server.connections == [1]


def test_endpoint_is_appended_without_a_separator(local_http):
    # The join is plain text: without a leading "/" the endpoint runs into the port number.
    server = local_http()
    host, port = server.url.rsplit(":", 1)
    client = HTTPClient(f"{host}:{port[:-1]}")
    client.get(port[-1:] + "/x")
    assert server.requests[0].path == "/x"


@pytest.mark.parametrize("api_key", [None, ""])
def test_no_api_key_sends_no_authorization(http_server, api_key):
    HTTPClient(http_server.url, api_key=api_key, user_agent="kestrix-sdk/1.0.0 (failure_analysis)").get("/x")
    headers = http_server.requests[0].headers
    assert "authorization" not in headers
    assert headers["user-agent"] == "kestrix-sdk/1.0.0 (failure_analysis)"


@pytest.mark.parametrize("verb", ["get", "post", "put", "patch", "delete"])
def test_verb_methods_send_their_method_through_request(http_server, verb, monkeypatch):
    client = HTTPClient(http_server.url)
    seen = []
    original = HTTPClient.request

    def spy(self, method, endpoint, **kwargs):
        seen.append((method, endpoint, kwargs))
        return original(self, method, endpoint, **kwargs)

    monkeypatch.setattr(HTTPClient, "request", spy)
    getattr(client, verb)("/v2/x", params={"a": "1"})
    assert seen == [(verb.upper(), "/v2/x",
                     {"json": None, "params": {"a": "1"}, "files": None, "headers": None, "timeout": None})]
    assert (http_server.requests[0].method, http_server.requests[0].path) == (verb.upper(), "/v2/x?a=1")


def test_per_call_headers_apply_to_one_request_only(http_server):
    client = HTTPClient(http_server.url, api_key="kx_1")
    client.get("/x", headers={"X-Trace": "t1", "user-agent": "other"})
    client.get("/y")
    first, second = (r.headers for r in http_server.requests)
    assert (first["x-trace"], first["user-agent"], first["authorization"]) == ("t1", "other", "Bearer kx_1")
    assert "x-trace" not in second and second["user-agent"] == UA


def test_fields_changed_after_construction(http_server):
    client = HTTPClient("http://127.0.0.1:9", api_key="kx_old")
    client.api_key = "kx_new"
    client.user_agent = "changed"
    client.base_url = http_server.url  # read by every request
    client.get("/x")
    headers = http_server.requests[0].headers
    assert (headers["authorization"], headers["user-agent"]) == ("Bearer kx_old", UA)


def test_multipart_request_uses_its_own_content_type(http_server, tmp_path):
    path = tmp_path / "scan.jsonl"
    path.write_bytes(b'{"stage": "detection"}\n')
    client = HTTPClient(http_server.url, api_key="kx_1")
    with open(path, "rb") as handle:
        client.post("/upload", json={"ignored": True}, headers={"Content-Type": "text/plain", "X-Scan": "s1"},
                    files={"scan": handle, "meta": ("meta.json", b'{"a": 1}', "application/json")})
    request = http_server.requests[0]
    assert request.headers["content-type"].startswith("multipart/form-data; boundary=")
    assert request.headers["x-scan"] == "s1"
    assert request.multipart() == [
        ("scan", "scan.jsonl", None, b'{"stage": "detection"}\n'),
        ("meta", "meta.json", "application/json", b'{"a": 1}'),
    ]
    # The session keeps its JSON default.
    client.post("/after", json={})
    assert http_server.requests[1].headers["content-type"] == "application/json"


def test_scope_closes_the_session_and_lets_the_error_through(http_server, monkeypatch):
    client = HTTPClient(http_server.url)
    closed = []
    monkeypatch.setattr(client.session, "close", lambda: closed.append(True))
    with pytest.raises(ZeroDivisionError):
        with client as inside:
            assert inside is client
            1 / 0
    assert closed == [True]


def test_close_releases_the_pooled_connection(http_server):
    client = HTTPClient(http_server.url)
    client.get("/a")
    pools = client.session.get_adapter(http_server.url).poolmanager.pools
    assert len(pools) == 1
    client.close()
    assert len(pools) == 0
    with pytest.raises(ex.KestrixError, match="^The client is closed"):
        client.get("/b")  # no fresh connection is opened behind the caller's back
    assert http_server.connections == [1]


# --- retry after a 503 answer ------------------------------------------------

@pytest.mark.parametrize("headers, body, pause", [
    ({}, {"detail": "busy"}, 5),
    ({"Retry-After": "0"}, {"detail": "busy"}, 5),
    ({"Retry-After": "12"}, {}, 12),
    ({"Retry-After": "120"}, {}, 30),
    ({}, {"retry_after_seconds": 2.5}, 2.5),
    # A value that is negative, huge or no number neither crashes nor blocks.
    ({"Retry-After": "-8"}, {}, 0),
    ({"Retry-After": "9" * 40}, {}, 30),
    ({}, {"retry_after_seconds": -0.5}, 0),
    ({}, {"retry_after_seconds": 1e300}, 30),
    ({}, {"retry_after_seconds": "abc"}, 5),
    ({}, {"retry_after_seconds": "12"}, 5),
    ({}, {"retry_after_seconds": True}, 5),
    ({}, {"retry_after_seconds": [3]}, 5),
])
def test_503_is_retried_once_after_a_bounded_pause(http_server, pauses, headers, body, pause):
    http_server.reply(503, body, headers=headers).reply(200, {"ok": 1})
    client = HTTPClient(http_server.url, api_key="kx_1")
    assert client.post("/v2/run", json={"n": 1}, params={"p": "1"}, headers={"X-A": "a"}) == {"ok": 1}
    assert pauses == [pause]
    first, second = http_server.requests
    assert sent(first) == sent(second)
    assert first.json() == {"n": 1} and first.path == "/v2/run?p=1"


def test_non_finite_retry_value_takes_the_default_pause(http_server, pauses):
    # Python's JSON reader takes Infinity and NaN; neither is a usable pause.
    client = HTTPClient(http_server.url)
    for value in (b"Infinity", b"NaN"):
        http_server.reply(503, body=b'{"retry_after_seconds": %s}' % value).reply(200, {})
        assert client.get("/x") == {}
    assert pauses == [5, 5]


def test_retried_multipart_request_sends_the_same_parts(http_server, pauses, tmp_path):
    path = tmp_path / "context.json"
    path.write_bytes(b'{"scan_version_id": "v1"}')

    class Pipe(io.RawIOBase):  # a stream that can't be rewound
        def __init__(self, data):
            self._data = io.BytesIO(data)

        def readable(self):
            return True

        def readinto(self, b):
            return self._data.readinto(b)

    http_server.reply(503, {}).reply(200, {"uploaded": 3})
    client = HTTPClient(http_server.url)
    with open(path, "rb") as handle:
        files = {
            "context": handle,
            "feature": ("feature.json", io.BytesIO(b"[1, 2]"), "application/json"),
            "log": ("log.txt", Pipe(b"line\n")),
        }
        assert client.post("/upload", files=files) == {"uploaded": 3}
    first, second = http_server.requests
    assert first.multipart() == second.multipart() == [
        ("context", "context.json", None, b'{"scan_version_id": "v1"}'),
        ("feature", "feature.json", "application/json", b"[1, 2]"),
        ("log", "log.txt", None, b"line\n"),
    ]
    assert files["context"] is not None and isinstance(files["feature"][1], io.BytesIO)  # caller's dict untouched


def test_two_503_answers_raise_the_second(http_server, pauses):
    http_server.reply(503, {"detail": "first"}, headers={"Retry-After": "3"})
    http_server.reply(503, {"detail": "second"})
    http_server.reply(200, {})
    with pytest.raises(ex.ServiceUnavailableError, match="second$"):
        HTTPClient(http_server.url).get("/x")
    assert pauses == [3]
    assert len(http_server.requests) == 2


def test_503_then_401_raises_the_401_mapping(http_server, pauses):
    http_server.reply(503, {}).reply(401, {"detail": "revoked"})
    with pytest.raises(ex.AuthenticationError, match="^Invalid or expired API key: revoked$"):
        HTTPClient(http_server.url).get("/x")


def test_each_request_starts_with_a_full_retry_allowance(http_server, pauses):
    client = HTTPClient(http_server.url)
    for _ in range(2):
        http_server.reply(503, {}).reply(200, {"ok": True})
        assert client.get("/x") == {"ok": True}
    assert pauses == [5, 5]


# --- transport failures ------------------------------------------------------

def test_time_out_names_the_limit_in_force(http_server, pauses):
    client = HTTPClient(http_server.url, timeout=0.2)
    http_server.reply(200, {}, delay=3)
    with pytest.raises(ex.TimeoutError, match=r"^Request timed out after 0\.2 seconds$") as info:
        client.get("/slow", timeout=0)
    assert not isinstance(info.value, TimeoutError)  # the kit's class, not the built-in one
    assert isinstance(info.value.__context__, requests.exceptions.Timeout)
    http_server.reply(200, {}, delay=3)
    with pytest.raises(ex.TimeoutError, match=r"^Request timed out after 0\.1 seconds$"):
        HTTPClient(http_server.url).get("/slow", timeout=0.1)
    assert pauses == []
    assert len(http_server.requests) == 2


def test_503_then_time_out_raises_the_same_time_out(http_server, pauses):
    http_server.reply(503, {}).reply(200, {}, delay=3)
    with pytest.raises(ex.TimeoutError, match=r"^Request timed out after 0\.2 seconds$"):
        HTTPClient(http_server.url, timeout=0.2).get("/x")
    assert pauses == [5]


def test_refused_connection_is_a_network_error_at_once(pauses):
    base = f"http://127.0.0.1:{unused_port()}/"
    with pytest.raises(ex.NetworkError) as info:
        try:
            raise KeyError("being handled by the caller")
        except KeyError:
            HTTPClient(base).get("/v2/x")
    assert isinstance(info.value.__context__, requests.exceptions.ConnectionError)
    assert str(info.value).startswith(f"Failed to connect to {base[:-1]}: ")
    assert "refused" in str(info.value).lower()
    assert pauses == []


def test_dropped_connection_is_a_network_error(http_server, pauses):
    http_server.drop()
    with pytest.raises(ex.NetworkError, match=f"^Failed to connect to {http_server.url}: "):
        HTTPClient(http_server.url).get("/x")
    assert pauses == []


def test_503_then_dropped_connection(http_server, pauses):
    http_server.reply(503, {}).drop()
    with pytest.raises(ex.NetworkError, match=f"^Failed to connect to {http_server.url}: "):
        HTTPClient(http_server.url).get("/x")
    assert len(http_server.requests) == 2


def test_other_transport_failures(http_server, pauses):
    with pytest.raises(ex.NetworkError, match="^Request failed: No connection adapters"):
        HTTPClient("unknown-scheme://service").get("/x")
    # On the retry such a failure reaches the caller as the HTTP layer raised it.
    http_server.reply(503, {}).reply(302, body=b"", headers={"Location": "/x"})
    client = HTTPClient(http_server.url)
    client.session.max_redirects = 0
    with pytest.raises(requests.exceptions.TooManyRedirects):
        client.get("/x")


def test_tls_certificate_of_a_stranger_is_refused(local_http, monkeypatch):
    server = local_http(tls=True)
    with pytest.raises(ex.NetworkError, match="CERTIFICATE_VERIFY_FAILED"):
        HTTPClient(server.url).get("/x")
    assert server.requests == []
    # The same server is accepted once its certificate is trusted.
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", server.certificate)
    server.reply(200, {"secure": True})
    assert HTTPClient(server.url).get("/x") == {"secure": True}


# --- post_raw ----------------------------------------------------------------

@pytest.mark.parametrize("status, body", [(202, b'{"job_id": "j1"}'), (200, b"not json"), (204, b"")])
def test_post_raw_returns_answers_below_400_undecoded(http_server, status, body):
    http_server.reply(status, body=body)
    response = HTTPClient(http_server.url, api_key="kx_1").post_raw("/v2/analyze", {"trace_id": "t"}, {"p": "1"})
    assert isinstance(response, requests.Response)
    assert (response.status_code, response.content) == (status, body)
    request = http_server.requests[0]
    assert (request.method, request.path, request.json()) == ("POST", "/v2/analyze?p=1", {"trace_id": "t"})
    assert request.headers["authorization"] == "Bearer kx_1"


@pytest.mark.parametrize("status, cls", [
    (400, ex.ValidationError), (401, ex.AuthenticationError), (403, ex.AuthenticationError),
    (404, ex.APIError), (429, ex.RateLimitError), (500, ex.APIError),
])
def test_post_raw_error_answers_are_mapped_without_retry(http_server, pauses, status, cls):
    http_server.reply(status, {"detail": "no"})
    with pytest.raises(cls):
        HTTPClient(http_server.url).post_raw("/v2/analyze", json={})
    assert len(http_server.requests) == 1 and pauses == []


def test_post_raw_retries_a_503_once(http_server, pauses):
    http_server.reply(503, {}).reply(202, {"job_id": "j2"})
    client = HTTPClient(http_server.url, timeout=0.5)
    response = client.post_raw("/v2/analyze")
    assert response.status_code == 202 and response.json() == {"job_id": "j2"}
    assert pauses == [5]
    for request in http_server.requests:
        assert (request.body, request.headers["content-type"]) == (b"", "application/json")
    http_server.reply(503, {}).reply(503, {"detail": "still"})
    with pytest.raises(ex.ServiceUnavailableError, match="still$"):
        client.post_raw("/v2/analyze")
    http_server.reply(200, {}, delay=3)
    with pytest.raises(ex.TimeoutError, match=r"^Request timed out after 0\.5 seconds$"):
        client.post_raw("/v2/analyze", timeout=None)
