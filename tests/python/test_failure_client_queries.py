"""Failure analysis reads and updates on the wire: run results, inputs, pages, counts and tags, tag updates,
taxonomy, buckets, insights, trends, security insights, projects and the playground."""

import pytest

from kestrix.common import exceptions as ex
from kestrix.failure_analysis import client as fa
from kestrix.failure_analysis import models

FA = "/v2/failure-analysis"


# --- request shapes ----------------------------------------------------------

@pytest.mark.parametrize("default_project, call, path, result_type", [
    ("", lambda c: c.list_runs(), "/runs?page=1&page_size=20", models.FARunListPage),
    ("dflt", lambda c: c.list_runs(project_name="", status="", page=0), "/runs?page=0&page_size=20&project_name=dflt",
     models.FARunListPage),
    ("dflt", lambda c: c.list_runs("p", "failed", 2, 5), "/runs?page=2&page_size=5&project_name=p&status=failed",
     models.FARunListPage),
    ("dflt", lambda c: c.get_run("r1"), "/runs/r1", models.FARunResult),
    ("dflt", lambda c: c.get_run_inputs("r1"), "/runs/r1/inputs", list),
    ("dflt", lambda c: c.get_run_count(), "/runs/count?project_name=dflt", int),
    ("", lambda c: c.get_run_count(), "/runs/count", int),
    ("dflt", lambda c: c.get_tags("r1"), "/runs/r1/tags", list),
    ("dflt", lambda c: c.get_tags("r1", decision="", bucket_id="b", min_severity=0),
     "/runs/r1/tags?bucket_id=b&min_severity=0", list),
    ("", lambda c: c.get_tags("r1", "fail", min_severity=0.5), "/runs/r1/tags?decision=fail&min_severity=0.5", list),
    ("", lambda c: c.get_taxonomy(), "/taxonomy", list),
    ("dflt", lambda c: c.get_taxonomy(project_name="p"), "/taxonomy?project_name=p", list),
    ("dflt", lambda c: c.get_subcategories(applies_to="rag", detection_approach=""),
     "/taxonomy/subcategories?project_name=dflt&applies_to=rag", list),
    ("", lambda c: c.get_subcategories(None, "b1", "llm_judge", "agent"),
     "/taxonomy/subcategories?bucket_id=b1&detection_approach=llm_judge&applies_to=agent", list),
    ("dflt", lambda c: c.get_bucket("b1"), "/buckets/b1", models.FABucket),
    ("", lambda c: c.get_insights(), "/insights?days=30", models.FAInsightsSummary),
    ("dflt", lambda c: c.get_insights(), "/insights?days=30&project_name=dflt", models.FAInsightsSummary),
    ("", lambda c: c.get_trends("x", 7), "/insights/trends?days=7&project_name=x", models.FATrends),
    ("", lambda c: c.get_security_insights(days=0), "/insights/security?days=0", models.FASecurityInsightsSummary),
    ("dflt", lambda c: c.get_projects(), "/projects", list),
], ids=lambda v: v if isinstance(v, str) and v.startswith("/") else None)
def test_read_requests(fa_client, http_server, default_project, call, path, result_type):
    result = call(fa_client(project_name=default_project))
    request = http_server.requests[0]
    assert (request.method, request.path, request.body) == ("GET", FA + path, b"")
    assert type(result) is result_type
    assert len(http_server.requests) == 1


@pytest.mark.parametrize("kwargs, body", [
    ({"is_reviewed": False}, {"is_reviewed": False}),
    ({"issue_url": ""}, {"issue_url": ""}),
    ({"is_reviewed": True, "issue_url": "https://tracker.example/1"},
     {"is_reviewed": True, "issue_url": "https://tracker.example/1"}),
])
def test_update_tag(fa_client, http_server, kwargs, body):
    answer = {"tag_id": "t1", "is_reviewed": True, "reviewed_at": "2024-01-01T00:00:00Z", "issue_url": None}
    http_server.reply(200, answer)
    assert fa_client(project_name="dflt").update_tag("t1", **kwargs) == answer
    request = http_server.requests[0]
    assert (request.method, request.path, list(request.json().items())) == ("PATCH", FA + "/tags/t1",
                                                                            list(body.items()))


def test_update_tag_needs_a_change(fa_client, http_server):
    with pytest.raises(ex.ValidationError, match="^At least one of is_reviewed or issue_url must be provided$"):
        fa_client().update_tag("t1")
    assert http_server.requests == []


# --- answers -----------------------------------------------------------------

@pytest.mark.parametrize("call, answer, expected", [
    (lambda c: c.get_run_inputs("r"), [{"input": "a"}, {"input": "b"}], ["a", "b"]),
    (lambda c: c.get_run_inputs("r"), {"inputs": [{"input": "a"}]}, ["a"]),
    (lambda c: c.get_run_inputs("r"), {"other": 1}, []),
    (lambda c: c.get_tags("r"), {"tags": [{"tag_id": "t1"}, {"tag_id": "t2"}]}, ["t1", "t2"]),
    (lambda c: c.get_taxonomy(), [{"bucket_id": "b1", "subcategories": [{"subcategory_id": "s1"}]}], ["b1"]),
    (lambda c: c.get_taxonomy(), {"version": 2}, []),
    (lambda c: c.get_subcategories(), {"subcategories": [{"subcategory_id": "s1"}]}, ["s1"]),
])
def test_list_answers_become_models(fa_client, http_server, call, answer, expected):
    http_server.reply(200, answer)
    result = call(fa_client())
    first_field = {"FARunInput": "input", "FATag": "tag_id", "FABucket": "bucket_id", "FASubcategory": "subcategory_id"}
    assert [getattr(m, first_field[type(m).__name__]) for m in result] == expected


@pytest.mark.parametrize("answer, expected", [
    ({"count": 7}, 7), ({}, 0), (7, 7), (7.9, 7), ({"count": "7"}, "7"),
])
def test_run_count_answers(fa_client, http_server, answer, expected):
    http_server.reply(200, answer)
    assert fa_client().get_run_count() == expected


@pytest.mark.parametrize("answer, expected", [
    (["a", "b"], ["a", "b"]), ({"projects": ["a"]}, ["a"]), ({}, []), ({"projects": "odd"}, "odd"),
])
def test_projects_are_returned_as_received(fa_client, http_server, answer, expected):
    http_server.reply(200, answer)
    assert fa_client().get_projects() == expected


def test_nested_models(fa_client, http_server):
    http_server.reply(200, {"run_id": "r1", "summary": {"total_items": 2},
                            "failure_tags": [{"tag_id": "t1", "evidence": [{"text": "quote"}]}]})
    http_server.reply(200, {"items": [{"run_id": "r1"}], "total": 1, "page": 1, "page_size": 20})
    http_server.reply(200, {"bucket_id": "b1", "subcategories": [{"subcategory_id": "s1"}]})
    client = fa_client()
    run = client.get_run("r1")
    assert run.summary.total_items == 2 and run.failure_tags[0].evidence[0].text == "quote"
    page = client.list_runs()
    assert isinstance(page.items[0], models.FARunListItem) and page.total == 1
    assert client.get_bucket("b1").subcategories[0].subcategory_id == "s1"


@pytest.mark.parametrize("call, answer, message", [
    (lambda c: c.get_tags("r"), {"tags": None}, 'Unexpected response from server: "tags" is not a list'),
    (lambda c: c.get_taxonomy(), 5, "Unexpected response from server: expected a JSON object or array"),
    (lambda c: c.get_projects(), "names", "Unexpected response from server: expected a JSON object or array"),
    (lambda c: c.get_run_count(), "7", "Unexpected response from server: expected a count"),
    (lambda c: c.get_run_count(), True, "Unexpected response from server: expected a count"),
])
def test_answers_of_unexpected_shape(fa_client, http_server, call, answer, message):
    http_server.reply(200, answer)
    with pytest.raises(ex.APIError) as err:
        call(fa_client())
    assert str(err.value) == message and err.value.response == answer


def test_failing_element_ends_the_list(fa_client, http_server, monkeypatch):
    parsed = []

    class Input:
        @classmethod
        def from_dict(cls, data):
            if data == 3:
                raise ValueError("bad item")
            parsed.append(data)
            return data

    monkeypatch.setattr(fa, "FARunInput", Input)  # models are looked up when used
    http_server.reply(200, [1, 2, 3, 4])
    with pytest.raises(ValueError, match="bad item"):
        fa_client().get_run_inputs("r")
    assert parsed == [1, 2]


@pytest.mark.parametrize("status, answer, error, fields", [
    (404, {"detail": "Run not found"}, ex.APIError, {"status_code": 404}),
    (401, {}, ex.AuthenticationError, {}),
    (429, {"error": "quota_exceeded", "message": "Used up", "current_usage": 100, "quota_limit": 100,
           "service": "fa"}, ex.QuotaExceededError, {"current_usage": 100, "quota_limit": 100, "service": "fa"}),
])
def test_error_answers_pass_through(fa_client, http_server, status, answer, error, fields):
    http_server.reply(status, answer)
    with pytest.raises(error) as err:
        fa_client().get_run("r1")
    assert type(err.value) is error
    for name, value in fields.items():
        assert getattr(err.value, name) == value


# --- playground --------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, body", [
    (("hi", "hello"), {}, {"input": "hi", "output": "hello"}),
    (("hi", "hello", "", []), {}, {"input": "hi", "output": "hello", "context": "", "tool_calls": []}),
    ((), {"input": "x" * 3000, "output": "y", "tool_calls": [{"name": "t"}] * 7},
     {"input": "x" * 3000, "output": "y", "tool_calls": [{"name": "t"}] * 7}),
])
def test_playground_request(fa_client, http_server, args, kwargs, body):
    fa_client(project_name="dflt", openai_api_key="sk-x").playground(*args, **kwargs)
    request = http_server.requests[0]
    assert (request.method, request.path) == ("POST", FA + "/playground")
    assert list(request.json().items()) == list(body.items())


@pytest.mark.parametrize("reply, expected", [
    ({"body": ""}, {}),
    ({"body": "not json"}, {}),
    ({"json": {"summary": None, "checks_passed": None}}, {"checks_passed": None}),
    ({"json": {"run_id": "pg-1", "summary": {"total_items": 1}, "checks_passed": 4,
               "security_flags": {"pii": False}, "duration_ms": 812, "playground_runs_today": 3,
               "playground_limit_per_day": 25, "ignored": 1}},
     {"run_id": "pg-1", "summary": models.FASummary(total_items=1), "checks_passed": 4,
      "security_flags": {"pii": False}, "duration_ms": 812, "playground_runs_today": 3,
      "playground_limit_per_day": 25}),
])
def test_playground_answers(fa_client, http_server, reply, expected):
    http_server.reply(200, **reply)
    result = fa_client().playground("q", "a")
    defaults = {"run_id": "", "summary": models.FASummary(), "failure_tags": [], "checks_passed": 0,
                "security_flags": {}, "duration_ms": 0, "playground_runs_today": 0, "playground_limit_per_day": 10}
    assert isinstance(result, models.FAPlaygroundResult)
    assert vars(result) == {**defaults, **expected}


def test_playground_tags_in_order(fa_client, http_server, monkeypatch):
    built = []
    monkeypatch.setattr(fa, "FAPlaygroundResult", lambda **values: built.append(list(values)) or values)
    http_server.reply(200, {"failure_tags": [{"tag_id": "a"}, {"tag_id": "b"}, {"tag_id": "c"}]})
    result = fa_client().playground("q", "a")
    assert [t.tag_id for t in result["failure_tags"]] == ["a", "b", "c"]
    assert all(isinstance(t, models.FATag) for t in result["failure_tags"])
    assert built == [["run_id", "summary", "failure_tags", "checks_passed", "security_flags", "duration_ms",
                      "playground_runs_today", "playground_limit_per_day"]]


@pytest.mark.parametrize("answer, message", [
    ([1], "Unexpected response from server: expected a JSON object"),
    ({"failure_tags": None}, 'Unexpected response from server: "failure_tags" is not a list'),
])
def test_playground_answers_of_unexpected_shape(fa_client, http_server, answer, message):
    http_server.reply(200, answer)
    with pytest.raises(ex.APIError, match=f"^{message}$"):
        fa_client().playground("q", "a")
