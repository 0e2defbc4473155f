"""make_request: one request to a full URL, and the kit's exceptions."""

import builtins
import pickle

import pytest
import requests

from kestrix.common import exceptions as ex
from kestrix.common import make_request
from local_http import unused_port


@pytest.mark.parametrize("status, body, expected", [
    (200, b'{"a": 1}', {"a": 1}),
    (200, b"[1, 2]", [1, 2]),
    (200, b"", {}),
    (204, b"", {}),
    (302, b"", {}),  # no Location: the answer itself comes back
])
def test_answers_below_400_give_the_decoded_body(http_server, status, body, expected):
    http_server.reply(status, body=body)
    assert make_request("GET", http_server.url + "/x?y=1") == expected


def test_sends_only_the_callers_headers(http_server):
    make_request("POST", http_server.url + "/a", json_data={"k": "v"})
    make_request("PUT", http_server.url + "/b", headers={"Authorization": "Bearer kx_1", "Content-Type": "text/x"},
                 json_data={"k": "v"})
    make_request("POST", http_server.url + "/c", json_data={"dropped": True},
                 files={"f": ("f.txt", b"data", "text/plain")})
    plain, custom, multipart = http_server.requests
    assert (plain.method, plain.json(), plain.headers["content-type"]) == ("POST", {"k": "v"}, "application/json")
    assert "authorization" not in plain.headers
    assert not plain.headers["user-agent"].startswith("kestrix")
    assert (custom.method, custom.headers["authorization"], custom.headers["content-type"]) == (
        "PUT", "Bearer kx_1", "text/x")
    assert multipart.headers["content-type"].startswith("multipart/form-data; boundary=")
    assert multipart.multipart() == [("f", "f.txt", "text/plain", b"data")]
    assert len(http_server.connections) == 3  # nothing is kept between calls


@pytest.mark.parametrize("status, body", [(401, b'{"detail": "x"}'), (401, b"<html>")])
def test_401_is_an_authentication_error(http_server, status, body):
    http_server.reply(status, body=body)
    with pytest.raises(ex.AuthenticationError) as info:
        make_request("GET", http_server.url + "/x")
    assert str(info.value) == "Invalid API key or unauthorized"


@pytest.mark.parametrize("status", [400, 403, 404, 429, 503, 599])
def test_other_error_answers_are_http_errors(http_server, status):
    http_server.reply(status, {"detail": "ignored"})
    with pytest.raises(ex.NetworkError) as info:
        make_request("DELETE", http_server.url + "/x")
    assert str(info.value).startswith(f"HTTP error: {status} ")
    assert str(info.value).endswith(f"for url: {http_server.url}/x")
    assert len(http_server.requests) == 1


def test_transport_failures(http_server):
    http_server.reply(200, {}, delay=3)
    with pytest.raises(ex.NetworkError, match=r"^Request timeout after 0\.2s$"):
        make_request("GET", http_server.url + "/slow", timeout=0.2)
    with pytest.raises(ex.NetworkError, match="^Connection failed: .*[Rr]efused"):
        make_request("GET", f"http://127.0.0.1:{unused_port()}/x")
    http_server.drop()
    with pytest.raises(ex.NetworkError, match="^Connection failed: "):
        make_request("GET", http_server.url + "/x")
    http_server.reply(200, body=b"not json")
    with pytest.raises(ex.NetworkError, match="^Request failed: "):
        make_request("GET", http_server.url + "/x")
    with pytest.raises(ex.NetworkError, match="^Request failed: No connection adapters"):
        make_request("GET", "unknown-scheme://host/x")


def test_tls_certificate_of_a_stranger_is_refused(local_http):
    server = local_http(tls=True)
    with pytest.raises(ex.NetworkError, match="^Connection failed: .*CERTIFICATE_VERIFY_FAILED"):
        make_request("GET", server.url + "/x")
    assert server.requests == []


def test_kit_exceptions_pass_unchanged_and_interrupts_are_not_wrapped(monkeypatch):
    def fail_with(error):
        def request(*args, **kwargs):
            raise error
        return request

    quota = ex.QuotaExceededError("over", current_usage=1)
    monkeypatch.setattr(requests, "request", fail_with(quota))
    with pytest.raises(ex.QuotaExceededError) as info:
        make_request("GET", "http://127.0.0.1:9/")
    assert info.value is quota
    monkeypatch.setattr(requests, "request", fail_with(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        make_request("GET", "http://127.0.0.1:9/")


# --- the kit's exceptions ----------------------------------------------------

NAMED_VALUES = {
    ex.KestrixError: {}, ex.AuthenticationError: {}, ex.AccountDeactivatedError: {}, ex.ValidationError: {},
    ex.TimeoutError: {}, ex.NetworkError: {}, ex.ConfigurationError: {}, ex.ScanError: {}, ex.UploadError: {},
    ex.DatasetTooLargeError: {"dataset_size": 120, "max_allowed": 100},
    ex.RateLimitError: {"retry_after": 12},
    ex.QuotaExceededError: {"current_usage": 100, "quota_limit": 100, "service": "judge"},
    ex.TokenQuotaExceededError: {"current_tokens": 1, "predicted_tokens": 2, "token_limit": 3, "service": "llm"},
    ex.ServiceUnavailableError: {"retry_after": None, "response": {"detail": "busy"}},
    ex.APIError: {"status_code": 502, "response": [1]},
}


@pytest.mark.parametrize("cls, values", NAMED_VALUES.items(), ids=lambda v: getattr(v, "__name__", ""))
def test_kit_exceptions(cls, values):
    error = cls("the message", **values)
    assert str(error) == "the message"
    assert {name: getattr(error, name) for name in values} == values
    assert isinstance(error, ex.KestrixError) and isinstance(error, Exception)
    assert not isinstance(error, (requests.exceptions.RequestException, builtins.TimeoutError, OSError))
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy), {n: getattr(copy, n) for n in values}) == (cls, "the message", values)


def test_named_values_default_to_none():
    assert ex.APIError("bad", status_code=200).response is None
    assert ex.ServiceUnavailableError("down").retry_after is None
    assert set(ex.__all__) == {cls.__name__ for cls in NAMED_VALUES}
