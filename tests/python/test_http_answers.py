"""How the service client reads answers: decoded bodies and the kit's exception for every error answer."""

import time

import pytest
import requests

from kestrix.common import exceptions as ex
from kestrix.common import http
from kestrix.common.http import HTTPClient

S = "Something went wrong"
DATE = "Wed, 21 Oct 2015 07:28:00 GMT"
DEACTIVATED = "Your account has been deactivated. Contact support or visit " + http.ACCOUNT_PAGE_URL

# (status, JSON body or raw bytes, answer headers, exception class, message, expected fields)
ERROR_ANSWERS = [
    (401, {"detail": S}, {}, ex.AuthenticationError, "Invalid or expired API key: " + S, {}),
    (401, b"", {}, ex.AuthenticationError, "Invalid or expired API key", {}),
    (401, {"detail": "Unknown error"}, {}, ex.AuthenticationError, "Invalid or expired API key", {}),
    (401, {"detail": 7}, {}, ex.AuthenticationError, "Invalid or expired API key: 7", {}),
    (403, {"detail": {"error": "account_deactivated", "message": S}}, {}, ex.AccountDeactivatedError, S, {}),
    (403, {"detail": {"error": "account_deactivated", "message": ""}}, {}, ex.AccountDeactivatedError, DEACTIVATED, {}),
    (403, {"detail": {"error": "account_deactivated", "message": None}}, {}, ex.AccountDeactivatedError, DEACTIVATED,
     {}),
    (403, {"detail": {"error": "account_deactivated"}}, {}, ex.AccountDeactivatedError, "Access forbidden", {}),
    (403, {"detail": {"message": S}}, {}, ex.AuthenticationError, S, {}),
    (403, {"detail": {}}, {}, ex.AuthenticationError, "Access forbidden", {}),
    (403, {"detail": S}, {}, ex.AuthenticationError, "Access forbidden: " + S, {}),
    (403, b"", {}, ex.AuthenticationError, "Access forbidden. Check your API key permissions.", {}),
    (400, {"error": "dataset_too_large", "message": S, "dataset_size": 120, "max_allowed": 100}, {},
     ex.DatasetTooLargeError, S, {"dataset_size": 120, "max_allowed": 100}),
    (400, {"error": "dataset_too_large"}, {}, ex.DatasetTooLargeError, "Dataset too large",
     {"dataset_size": None, "max_allowed": None}),
    (400, {"error": "dataset_too_large", "detail": "from detail", "message": S}, {}, ex.DatasetTooLargeError,
     "from detail", {}),
    (400, {"detail": {"message": S}}, {}, ex.ValidationError, S, {}),
    (400, b"", {}, ex.ValidationError, "Unknown error", {}),
    (400, {"detail": ["a", 1]}, {}, ex.ValidationError, "['a', 1]", {}),
    (400, {"detail": {"error": "dataset_too_large"}}, {}, ex.ValidationError, "{'error': 'dataset_too_large'}", {}),
    (429, {"error": "quota_exceeded", "message": S, "current_usage": 100, "quota_limit": 100, "service": "judge"}, {},
     ex.QuotaExceededError, S, {"current_usage": 100, "quota_limit": 100, "service": "judge"}),
    (429, {"error": "token_quota_exceeded", "message": S, "current_tokens_used": 900, "service": "llm"}, {},
     ex.TokenQuotaExceededError, S,
     {"current_tokens": 900, "predicted_tokens": None, "token_limit": None, "service": "llm"}),
    (429, {"detail": S}, {"Retry-After": "12"}, ex.RateLimitError, S, {"retry_after": 12}),
    (429, {"detail": S, "retry_after_seconds": 30}, {}, ex.RateLimitError, S, {"retry_after": None}),
    (429, {"detail": S, "retry_after": 30}, {"Retry-After": "0"}, ex.RateLimitError, S, {"retry_after": None}),
    (429, {"detail": S, "retry_after": 30}, {"Retry-After": DATE}, ex.RateLimitError, S, {"retry_after": 30}),
    (429, {"detail": S, "retry_after": 0, "retry_after_seconds": 9}, {"Retry-After": DATE}, ex.RateLimitError, S,
     {"retry_after": 9}),
    (429, {"detail": S}, {"Retry-After": " -3 "}, ex.RateLimitError, S, {"retry_after": -3}),
    (429, {"detail": S, "retry_after": 4}, {"Retry-After": "1.5"}, ex.RateLimitError, S, {"retry_after": 4}),
    (429, b"", {}, ex.RateLimitError, "Quota or rate limit exceeded", {"retry_after": None}),
    (429, {"detail": "Unknown error", "message": S}, {}, ex.RateLimitError, S, {}),
    (429, {"detail": {"message": S}}, {}, ex.RateLimitError, S, {}),
    (503, {"detail": S}, {"Retry-After": "7"}, ex.ServiceUnavailableError, "Service temporarily unavailable: " + S,
     {"retry_after": 7}),
    (503, {"detail": S, "retry_after_seconds": 20}, {}, ex.ServiceUnavailableError,
     "Service temporarily unavailable: " + S, {"retry_after": 20}),
    (503, {"detail": S, "retry_after": 5}, {}, ex.ServiceUnavailableError, "Service temporarily unavailable: " + S,
     {"retry_after": None}),
    (503, b"", {}, ex.ServiceUnavailableError, "Service temporarily unavailable: Unknown error",
     {"retry_after": None, "response": {}}),
    (502, {"detail": S}, {}, ex.APIError, "Server error: " + S, {"status_code": 502}),
    (500, {"detail": None}, {}, ex.APIError, "Server error: None", {"status_code": 500}),
    (404, {"detail": S, "id": 3}, {}, ex.APIError, "Request failed: " + S,
     {"status_code": 404, "response": {"detail": S, "id": 3}}),
    (404, b"<html>not here</html>", {}, ex.APIError, "Request failed: Unknown error", {"response": {}}),
    (422, [{"loc": "body"}], {}, ex.APIError, "Request failed: Unknown error", {"response": [{"loc": "body"}]}),
    (302, {"detail": S}, {}, ex.APIError, "Request failed: " + S, {"status_code": 302}),
]


@pytest.fixture
def no_sleep(monkeypatch):
    pauses = []
    monkeypatch.setattr(time, "sleep", pauses.append)
    return pauses


def queue(server, status, body, headers):
    if isinstance(body, bytes):
        server.reply(status, body=body, headers=headers)
    else:
        server.reply(status, body, headers=headers)


@pytest.mark.parametrize("status, body, headers, cls, message, fields", ERROR_ANSWERS)
def test_error_answers_raise_the_kit_exception(http_server, no_sleep, status, body, headers, cls, message, fields):
    # A 503 answer is retried once: the same answer twice lets its exception through.
    for _ in range(2 if status == 503 else 1):
        queue(http_server, status, body, headers)
    client = HTTPClient(http_server.url)
    with pytest.raises(ex.KestrixError) as info:
        client.get("/v2/item")
    error = info.value
    assert type(error) is cls
    assert str(error) == message
    for name, value in fields.items():
        assert getattr(error, name) == value, name
    assert len(http_server.requests) == (2 if status == 503 else 1)


@pytest.mark.parametrize("status, body, expected", [
    (200, {"a": [1, 2]}, {"a": [1, 2]}),
    (200, [1, "x"], [1, "x"]),
    (201, {"id": "r1"}, {"id": "r1"}),
    (202, {"job_id": "j"}, {"job_id": "j"}),
    (200, b"not json", {}),
    (200, b"", {}),
    (204, b"", {}),
    (200, '"just text"', "just text"),
])
def test_success_answers_give_the_decoded_body(http_server, status, body, expected):
    if isinstance(body, (bytes, str)):
        http_server.reply(status, body=body)
    else:
        http_server.reply(status, body)
    assert HTTPClient(http_server.url).get("/x") == expected


def test_account_page_is_read_when_the_answer_is_mapped(http_server, monkeypatch):
    monkeypatch.setattr(http, "ACCOUNT_PAGE_URL", "https://dashboard.example/account")
    http_server.reply(403, {"detail": {"error": "account_deactivated", "message": ""}})
    with pytest.raises(ex.AccountDeactivatedError, match=r"visit https://dashboard\.example/account$"):
        HTTPClient(http_server.url).get("/x")


def test_mapping_takes_any_answer_and_reads_headers_without_regard_to_case(http_server):
    http_server.reply(429, {"detail": S}, headers={"retry-after": "3"})
    response = requests.get(http_server.url + "/x", timeout=5)
    with pytest.raises(ex.RateLimitError) as info:
        HTTPClient("http://127.0.0.1:9")._handle_response(response=response)
    assert info.value.retry_after == 3
