"""Failure analysis client: settings from arguments, configuration file and environment; API key checks;
the HTTP client it owns; lifetime; the parsers; credentials of the base URL kept out of messages."""

import json
import logging

import pytest

import kestrix.common as common
from kestrix.common import config, http
from kestrix.common import exceptions as ex
from kestrix.failure_analysis import client as fa
from kestrix.failure_analysis import models
from kestrix.failure_analysis.client import KestrixFAClient
from local_http import unused_port

MISSING_KEY = "API key required. Pass api_key parameter or set KESTRIX_API_KEY env var."
BAD_KEY = "Invalid API key format. Keys should start with 'kx_'"


@pytest.fixture
def spy_http(monkeypatch):
    """Records the keyword arguments of every HTTPClient the module creates."""
    made = []
    real = fa.HTTPClient

    def make(**kwargs):
        made.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(fa, "HTTPClient", make)
    return made


def write_rc(folder, content):
    (folder / ".kestrixrc").write_text(json.dumps(content))


# --- settings and key checks -------------------------------------------------

@pytest.mark.parametrize("env, rc, kwargs, expected", [
    ({}, {}, {}, MISSING_KEY),
    ({"KESTRIX_API_KEY": "kx_env"}, {}, {}, "kx_env"),
    ({}, {"api_key": "kx_file"}, {}, "kx_file"),
    ({"KESTRIX_API_KEY": "kx_env"}, {"api_key": "kx_file"}, {"api_key": ""}, "kx_env"),
    ({"KESTRIX_API_KEY": "kx_env"}, {}, {"api_key": "kx_arg"}, "kx_arg"),
    ({}, {}, {"api_key": "KX_upper"}, BAD_KEY),
    ({}, {}, {"api_key": " kx_blank"}, BAD_KEY),
    ({}, {}, {"api_key": "kx_"}, "kx_"),
    ({}, {}, {"_config": {"api_key": 12345}}, BAD_KEY),
    ({}, {}, {"_config": {"api_key": "kx_cfg"}, "api_key": "bad"}, BAD_KEY),
    ({}, {}, {"_config": {"project_name": "p"}}, MISSING_KEY),
], ids=["none", "env", "file", "empty-arg", "arg-first", "upper-prefix", "blank-first", "prefix-only",
        "not-text", "arg-over-config", "config-without-key"])
def test_api_key_resolution_and_checks(no_config, monkeypatch, spy_http, env, rc, kwargs, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    if rc:
        write_rc(no_config, rc)
    if expected in (MISSING_KEY, BAD_KEY):
        with pytest.raises(ex.AuthenticationError) as err:
            KestrixFAClient(**kwargs)
        assert str(err.value) == expected
        assert spy_http == []  # refused before any HTTP client (and session) exists
    else:
        with KestrixFAClient(**kwargs) as client:
            assert client._api_key == expected
            assert spy_http[0]["api_key"] == expected


def test_key_prefix_is_the_configuration_setting(no_config, monkeypatch):
    # One place for the prefix and the account page: the configuration module, re-exported by kestrix.common.
    assert config.API_KEY_PREFIX == common.API_KEY_PREFIX == fa.API_KEY_PREFIX == "kx_"
    assert http.ACCOUNT_PAGE_URL == config.ACCOUNT_PAGE_URL == common.ACCOUNT_PAGE_URL
    monkeypatch.setattr(fa, "API_KEY_PREFIX", "zz_")
    with pytest.raises(ex.AuthenticationError, match="^Invalid API key format. Keys should start with 'zz_'$"):
        KestrixFAClient(api_key="kx_valid_elsewhere")
    KestrixFAClient(api_key="zz_1").close()


def test_arguments_then_environment_then_file(no_config, monkeypatch, spy_http):
    write_rc(no_config, {"api_key": "kx_file", "project_name": "file-proj", "backend_url": "https://file.example",
                         "openai_api_key": "sk-file"})
    with KestrixFAClient() as client:
        assert (client._api_key, client._project_name, client._base_url, client._openai_api_key) == (
            "kx_file", "file-proj", "https://file.example", "sk-file")

    monkeypatch.setenv("KESTRIX_PROJECT_NAME", "env-proj")
    monkeypatch.setenv("KESTRIX_OPENAI_API_KEY", "sk-env")
    with KestrixFAClient() as client:
        assert (client._project_name, client._openai_api_key) == ("env-proj", "sk-env")

    with KestrixFAClient("kx_arg", "arg-proj", "https://arg.example/", 12, "sk-arg") as client:
        assert (client._api_key, client._project_name, client._base_url, client._timeout,
                client._openai_api_key) == ("kx_arg", "arg-proj", "https://arg.example/", 12, "sk-arg")
        assert client._config["project_name"] == "arg-proj"  # the overrides went into get_config
    assert spy_http[-1] == {"base_url": "https://arg.example/", "api_key": "kx_arg", "timeout": 12,
                            "user_agent": "kestrix-sdk/1.0.0 (failure_analysis)"}


def test_get_config_receives_only_non_empty_overrides(no_config, monkeypatch):
    calls = []

    def get_config(**overrides):
        calls.append(overrides)
        return {"api_key": "kx_cfg"}

    monkeypatch.setattr(fa, "get_config", get_config)
    KestrixFAClient(api_key="", project_name="p", base_url="").close()
    KestrixFAClient(api_key="kx_a", base_url="https://b.example", _config={}).close()
    assert calls == [{"project_name": "p"}, {"api_key": "kx_a", "backend_url": "https://b.example"}]


def test_config_dictionary_is_used_as_given(no_config, monkeypatch):
    monkeypatch.setattr(fa, "get_config", lambda **kw: pytest.fail("get_config must not be called"))
    monkeypatch.setenv("KESTRIX_OPENAI_API_KEY", "sk-env")  # not read: the dictionary stands for the configuration
    given = {"api_key": "kx_cfg"}
    with KestrixFAClient(openai_api_key="", _config=given) as client:
        assert client._config is given and given == {"api_key": "kx_cfg"}
        assert (client._project_name, client._base_url, client._openai_api_key, client._timeout) == (
            "", fa.DEFAULT_BACKEND_URL, None, 300)
        assert client._http.base_url == fa.DEFAULT_BACKEND_URL
        assert repr(client) == "KestrixFAClient(project='')"


def test_requests_carry_key_and_user_agent_and_share_one_connection(fa_client, http_server):
    client = fa_client(base_url=http_server.url + "/", project_name="my-app")
    assert repr(client) == "KestrixFAClient(project='my-app')"
    client.get_projects()
    client.get_run_count()
    for request in http_server.requests:
        assert request.headers["authorization"] == "Bearer kx_test"
        assert request.headers["user-agent"] == "kestrix-sdk/1.0.0 (failure_analysis)"
    assert http_server.connections == [1]


# --- lifetime ----------------------------------------------------------------

def test_scope_closes_the_client_and_lets_the_error_through(fa_client, monkeypatch):
    client = fa_client()
    closed = []
    monkeypatch.setattr(client._http, "close", lambda: closed.append(True))
    with pytest.raises(KeyError):
        with client as inside:
            assert inside is client
            raise KeyError("boom")
    client.close()
    assert closed == [True, True]


# --- parsers -----------------------------------------------------------------

def test_parsers_build_models(no_config):
    assert fa._parse_summary(None) == models.FASummary() == fa._parse_summary({})
    summary = fa._parse_summary({"total_items": 4, "failed_items": 1})
    assert (type(summary), summary.total_items, summary.failed_items) == (models.FASummary, 4, 1)
    tag = fa._parse_tag(t={"tag_id": "t1", "decision": "fail", "extra": [1]})
    assert (tag.tag_id, tag.decision, tag.extra) == ("t1", "fail", [1])
    result = fa._parse_run_result({"run_id": "r1", "failure_tags": [{"tag_id": "t1"}], "summary": {}})
    assert result.run_id == "r1" and result.failure_tags[0].tag_id == "t1"
    with pytest.raises(TypeError):
        fa._parse_run_result([1])
    for name in ("FABucketDistribution", "FAEvidenceItem", "FARecurringFailure", "FARunListItem",
                 "FAScoringBreakdown", "FASecurityCategoryIssue", "FATrendDataPoint", "AsyncJobHandle"):
        assert hasattr(fa, name)


# --- credentials in the base URL ---------------------------------------------

@pytest.mark.parametrize("base_url", [
    "http://alice:s3cr%3Ft@127.0.0.1:{port}",     # refused connection
    "alice:s3cr%3Ft@127.0.0.1:{port}",            # no scheme: the HTTP layer quotes the whole URL
    "http://alice:s3cr%3Ft@127.0.0.1:notaport",   # malformed port
])
def test_base_url_credentials_never_appear_in_messages_or_logs(fa_client, caplog, base_url):
    caplog.set_level(logging.DEBUG)
    client = fa_client(base_url=base_url.format(port=unused_port()))
    with pytest.raises(ex.NetworkError) as err:
        client.get_run("r1")
    texts = [str(err.value), repr(client), caplog.text]
    cause = err.value.__context__ or err.value.__cause__
    while cause is not None:
        texts.append(str(cause))
        cause = cause.__context__
    for text in texts:
        assert "s3cr" not in text and "alice" not in text, text
    # The HTTP library's message names the address with its user part masked, or
    # without one (urllib3 2 leaves it out of a malformed port's message).
    message = str(err.value)
    assert "127.0.0.1" in message
    assert "@" not in message.replace("***@127.0.0.1", "")
