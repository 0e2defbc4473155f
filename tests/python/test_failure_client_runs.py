"""Failure analysis runs on the wire: the analyze body, answers at once or as background jobs, job handles
and their wait, status and cancel requests, identifiers in paths, and the retry after a 503 answer."""

import pytest

from kestrix.common import async_job
from kestrix.common import exceptions as ex
from kestrix.failure_analysis import models

ANALYZE = "/v2/failure-analysis/analyze"
RUNS = "/v2/failure-analysis/runs/"
FLAGS = {"run_eval": True, "run_security": True, "run_scan": True}
ITEMS = [{"input": "q", "output": "a", "context": ["doc"]}]


def sent_body(server, index=0):
    """The JSON body of a recorded request as (key, value) pairs, in the order sent."""
    return list(server.requests[index].json().items())


# --- the analyze request -----------------------------------------------------

@pytest.mark.parametrize("client_kwargs, kwargs, expected", [
    ({}, {"trace_id": "t-1"}, {**FLAGS, "trace_id": "t-1"}),
    ({"project_name": "dflt", "openai_api_key": "sk-client"},
     {"trace_id": "t-1", "dataset": ITEMS, "project_name": "p", "feature_kind": "rag", "run_eval": False,
      "run_security": False, "run_scan": False, "mandatory_eval_metrics": ["faithfulness"],
      "mandatory_security_categories": ["pii"], "subcategories": ["s1"], "buckets": ["b1"],
      "openai_api_key": "sk-arg"},
     {"run_eval": False, "run_security": False, "run_scan": False, "trace_id": "t-1", "dataset": ITEMS,
      "project_name": "p", "feature_kind": "rag", "mandatory_eval_metrics": ["faithfulness"],
      "mandatory_security_categories": ["pii"], "subcategories": ["s1"], "buckets": ["b1"],
      "openai_api_key": "sk-arg"}),
    ({"project_name": "dflt", "openai_api_key": "sk-client"},
     {"dataset": ITEMS, "project_name": "", "feature_kind": "", "subcategories": [], "openai_api_key": ""},
     {**FLAGS, "dataset": ITEMS, "project_name": "dflt", "openai_api_key": "sk-client"}),
    ({}, {"trace_id": "t-1", "dataset": [], "project_name": "", "buckets": []}, {**FLAGS, "trace_id": "t-1"}),
], ids=["minimal", "everything", "empty-means-absent", "no-default-project"])
def test_analyze_body(fa_client, http_server, client_kwargs, kwargs, expected):
    http_server.reply(200, {"run_id": "r-1", "status": "completed"})
    result = fa_client(**client_kwargs).run(**kwargs)
    assert isinstance(result, models.FARunResult) and result.run_id == "r-1"
    request = http_server.requests[0]
    assert (request.method, request.path) == ("POST", ANALYZE)
    assert sent_body(http_server) == list(expected.items())


def test_run_arguments_by_position(fa_client, http_server):
    client = fa_client()
    payload = client._build_run_payload("t", None, None, "agent", True, False, True, None, None, None, ["b"], None)
    assert payload == {"run_eval": True, "run_security": False, "run_scan": True, "trace_id": "t",
                       "feature_kind": "agent", "buckets": ["b"]}
    client.run("t", None, "p")
    assert sent_body(http_server)[3:] == [("trace_id", "t"), ("project_name", "p")]


@pytest.mark.parametrize("method", ["run", "run_async"])
@pytest.mark.parametrize("kwargs", [{}, {"trace_id": "", "dataset": []}, {"trace_id": None}])
def test_trace_or_dataset_required(fa_client, http_server, method, kwargs):
    with pytest.raises(ex.ValidationError, match="^Either trace_id or dataset is required$"):
        getattr(fa_client(), method)(**kwargs)
    assert http_server.requests == []


# --- answers -----------------------------------------------------------------

def test_run_waits_for_a_background_run(fa_client, http_server, clock):
    http_server.reply(202, {"job_id": "job 1/x", "total_items": 3})
    http_server.reply(200, {"status": "running", "progress": 0.3})
    http_server.reply(200, {"status": "completed"})
    http_server.reply(200, {"run_id": "job 1/x", "summary": {"total_items": 3}})
    result = fa_client().run(dataset=ITEMS)
    assert result.run_id == "job 1/x" and result.summary.total_items == 3
    assert [(r.method, r.path) for r in http_server.requests] == [
        ("POST", ANALYZE),
        ("GET", RUNS + "job%201%2Fx/status"),
        ("GET", RUNS + "job%201%2Fx/status"),
        ("GET", RUNS + "job%201%2Fx"),
    ]
    assert clock.pauses == [async_job.DEFAULT_POLL_INTERVAL]


def test_run_async_hands_back_a_job_handle(fa_client, http_server):
    client = fa_client()
    http_server.reply(202, {"job_id": "j-1"})
    job = client.run_async(trace_id="t")
    assert isinstance(job, async_job.AsyncJobHandle)
    assert (job.http_client, job.job_id, job.job_type, job.total_items, job._completed_result) == (
        client._http, "j-1", "failure_analysis", 0, None)
    assert (job.status_endpoint, job.cancel_endpoint) == (RUNS + "j-1/status", RUNS + "j-1/cancel")
    assert job.result_fetcher == client._fetch_run_result

    http_server.reply(201, {"run_id": "r/9", "status": "completed"})
    done = client.run_async(trace_id="t")
    assert (done.job_id, done.total_items, done.status_endpoint, done.cancel_endpoint) == (
        "r/9", 1, RUNS + "r%2F9/status", RUNS + "r%2F9/cancel")
    assert done.result() is done._completed_result and done.result().run_id == "r/9"
    assert len(http_server.requests) == 2  # the finished result needs no request


@pytest.mark.parametrize("status", [200, 202])
@pytest.mark.parametrize("body", ["", "<html>busy</html>"])
def test_answer_that_is_not_json(fa_client, http_server, status, body):
    http_server.reply(status, body=body)
    with pytest.raises(ex.APIError) as err:
        fa_client().run(trace_id="t")
    assert str(err.value) == f"Invalid response from server (status {status}): Expecting value: line 1 column 1 (char 0)"
    assert err.value.status_code == status
    assert len(http_server.requests) == 1


@pytest.mark.parametrize("method, status, answer, message", [
    ("run", 202, {"total_items": 2}, 'Invalid response from server (status 202): missing "job_id"'),
    ("run_async", 202, {"job_id": ""}, 'Invalid response from server (status 202): missing "job_id"'),
    ("run_async", 202, {"job_id": None}, 'Invalid response from server (status 202): missing "job_id"'),
    ("run", 202, {"job_id": ".."}, 'Invalid response from server (status 202): invalid "job_id"'),
    ("run", 202, [1, 2], "Invalid response from server (status 202): expected a JSON object"),
    ("run_async", 200, {"status": "completed"}, 'Invalid response from server (status 200): missing "run_id"'),
], ids=["202-no-job-id", "202-empty-job-id", "202-null-job-id", "202-dot-job-id", "202-array", "200-no-run-id"])
def test_answer_without_the_id_to_follow(fa_client, http_server, method, status, answer, message):
    # Without an id the handle would poll ".../runs//status" for ever.
    http_server.reply(status, answer)
    with pytest.raises(ex.APIError) as err:
        getattr(fa_client(), method)(trace_id="t")
    assert str(err.value) == message
    assert (err.value.status_code, err.value.response) == (status, answer)
    assert len(http_server.requests) == 1


def test_synchronous_run_needs_no_run_id(fa_client, http_server):
    http_server.reply(200, {"status": "completed"})
    assert fa_client().run(trace_id="t").run_id is None


# --- the job handle's wait ---------------------------------------------------

def test_run_gives_up_after_the_default_limit(fa_client, http_server, clock):
    http_server.default.body = b'{"status": "running"}'
    clock.step = 900  # each status round trip takes a quarter of an hour
    http_server.reply(202, {"job_id": "slow"})
    with pytest.raises(ex.TimeoutError) as err:
        fa_client().run(trace_id="t")
    assert str(err.value) == "Job slow did not finish within 3600 seconds"
    assert async_job.DEFAULT_RESULT_TIMEOUT == 3600
    assert len(http_server.requests) == 1 + 4


def test_wait_limit_and_poll_interval_are_parameters(fa_client, http_server, clock):
    http_server.default.body = b'{"status": "queued"}'
    http_server.reply(202, {"job_id": "j"})
    job = fa_client().run_async(trace_id="t")
    with pytest.raises(ex.TimeoutError, match="^Job j did not finish within 5 seconds$"):
        job.result(timeout=5, poll_interval=2)
    assert clock.pauses == [2, 2, 1]
    assert len(http_server.requests) == 1 + 4


@pytest.mark.parametrize("answer, message", [
    ({"status": "failed", "error": "judge crashed"}, "Job j failed: judge crashed"),
    ({"status": "cancelled"}, "Job j cancelled"),
])
def test_run_that_ends_without_a_result(fa_client, http_server, answer, message):
    http_server.reply(202, {"job_id": "j"}).reply(200, answer)
    with pytest.raises(ex.APIError) as err:
        fa_client().run(trace_id="t")
    assert str(err.value) == message and err.value.response == answer
    assert len(http_server.requests) == 2


# --- status, cancel and identifiers ------------------------------------------

def test_poll_status_and_cancel_run(fa_client, http_server):
    client = fa_client(project_name="p")
    http_server.reply(200, {"status": "running", "progress": 0.5, "processed_items": 5})
    status = client.poll_status("r-1")
    assert isinstance(status, models.FAJobStatus) and (status.status, status.processed_items) == ("running", 5)
    http_server.reply(200, {"status": "cancelled", "message": "Run cancelled"})
    assert client.cancel_run(run_id="r-1") == {"status": "cancelled", "message": "Run cancelled"}
    status_request, cancel_request = http_server.requests
    assert (status_request.method, status_request.path) == ("GET", RUNS + "r-1/status")
    assert (cancel_request.method, cancel_request.path, cancel_request.body) == ("POST", RUNS + "r-1/cancel", b"")


@pytest.mark.parametrize("run_id, segment", [
    ("a/b", "a%2Fb"),
    ("../taxonomy", "..%2Ftaxonomy"),
    ("x?page=2#top", "x%3Fpage%3D2%23top"),
    ("é 1+%", "%C3%A9%201%2B%25"),
    ("a..b", "a..b"),
    (42, "42"),
])
def test_identifiers_are_percent_encoded(fa_client, http_server, run_id, segment):
    client = fa_client()
    client.get_run(run_id)
    client.get_tags(run_id)
    client.update_tag(run_id, is_reviewed=True)
    client.get_bucket(run_id)
    assert [r.path for r in http_server.requests] == [
        RUNS + segment, RUNS + segment + "/tags", "/v2/failure-analysis/tags/" + segment,
        "/v2/failure-analysis/buckets/" + segment]


@pytest.mark.parametrize("value, message", [
    ("", "{name} is required"),
    (None, "{name} is required"),
    (".", "Invalid {name}: ."),
    ("..", "Invalid {name}: .."),
    ("\ud800", "Invalid {name}: not encodable as UTF-8"),
])
@pytest.mark.parametrize("call, name", [
    (lambda c, v: c.get_run(v), "run_id"),
    (lambda c, v: c.get_run_inputs(v), "run_id"),
    (lambda c, v: c.get_tags(v), "run_id"),
    (lambda c, v: c.poll_status(v), "run_id"),
    (lambda c, v: c.cancel_run(v), "run_id"),
    (lambda c, v: c.update_tag(v, issue_url=""), "tag_id"),
    (lambda c, v: c.get_bucket(v), "bucket_id"),
], ids=["get_run", "get_run_inputs", "get_tags", "poll_status", "cancel_run", "update_tag", "get_bucket"])
def test_unusable_identifiers_are_refused_before_any_request(fa_client, http_server, call, name, value, message):
    with pytest.raises(ex.ValidationError) as err:
        call(fa_client(), value)
    assert str(err.value) == message.format(name=name)
    assert http_server.requests == []


# --- the retry after a 503 answer --------------------------------------------

@pytest.mark.parametrize("unavailable, pause", [
    ({"headers": {"Retry-After": "12"}}, 12),
    ({"headers": {"Retry-After": "120"}}, 30),
    ({"json": {"retry_after_seconds": -5}}, 0),
    ({"json": {"retry_after_seconds": 2.5}}, 2.5),
    ({"json": {"retry_after_seconds": "soon"}}, 5),
    ({"body": b'{"retry_after_seconds": NaN}'}, 5),
    ({"body": b'{"retry_after_seconds": 1e400}'}, 5),
    ({"json": {"retry_after_seconds": [3]}}, 5),
    ({}, 5),
], ids=["header", "header-capped", "negative", "fraction", "text", "nan", "infinite", "list", "none"])
def test_start_request_is_retried_once_after_a_pause(fa_client, http_server, clock, unavailable, pause):
    http_server.reply(503, **unavailable)
    http_server.reply(202, {"job_id": "j"})
    job = fa_client().run_async(trace_id="t")
    assert job.job_id == "j"
    assert clock.pauses == [pause]
    first, second = http_server.requests
    assert (first.path, first.body) == (second.path, second.body)


def test_second_unavailable_answer_reaches_the_caller(fa_client, http_server, clock):
    http_server.reply(503, {"detail": "maintenance"}).reply(503, {"detail": "maintenance"})
    with pytest.raises(ex.ServiceUnavailableError, match="^Service temporarily unavailable: maintenance$"):
        fa_client().run(trace_id="t")
    assert len(http_server.requests) == 2 and clock.pauses == [5]
