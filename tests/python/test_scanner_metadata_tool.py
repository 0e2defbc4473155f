"""Tool call metadata from the recorded keyword texts."""
import pytest

from kestrix.scanner.core import ast_scanner as m


def tool(kwargs, arguments=None):
    arg_data = {"arguments": {"keyword_args": kwargs} if arguments is None else arguments}
    return m.ASTScanner("t.py", "")._extract_tool_metadata(5, {}, arg_data, "")


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"endpoint": "e" * 201, "url": "http://u"}, {"endpoint": "http://u"}),
        ({"base_url": "b" * 200}, {"endpoint": "b" * 200}),
        ({"base_url": '"' + "b" * 200 + '"'}, {"endpoint": "b" * 200}),
        ({"api_url": "e" * 201}, {}),
        ({"endpoint": "\"''\""}, {"endpoint": ""}),
        ({"url": "'http://x?q=\"a\"'"}, {"endpoint": 'http://x?q="a'}),
        ({"URL": "http://u", "timeout_s": "3", "max_retry": "2"}, {}),
        ({"api_key": "key_var"}, {"has_auth": True}),
        ({"token": "None"}, {"has_auth": True}),
        ({"authorization": ""}, {"has_auth": True}),
        ({"headers": "{'Authorization': 'Bearer x'}"}, {}),
        ({"timeout": "30"}, {"timeout": 30.0}),
        ({"timeout": "2.5"}, {"timeout": 2.5}),
        ({"timeout": "1e3"}, {"timeout": 1000.0}),
        ({"timeout": "30s", "url": "u"}, {"endpoint": "u"}),
        ({"timeout": "None", "api_key": "k"}, {"has_auth": True}),
        ({"retries": "n", "max_retries": "5"}, {"max_retries": 5}),
        ({"retries": "2.0"}, {}),
        ({"retry_count": "3"}, {"max_retries": 3}),
        ({"retries": True}, {"max_retries": 1}),
        ({"timeout": "1", "api_key": "k", "url": "u"}, {"endpoint": "u", "has_auth": True, "timeout": 1.0}),
    ],
)
def test_tool_keywords(kwargs, expected):
    got = tool(kwargs)
    assert got == expected and list(got) == list(expected)
    if "timeout" in got:
        assert type(got["timeout"]) is float
    if "max_retries" in got:
        assert type(got["max_retries"]) is int


@pytest.mark.parametrize("arguments", [{"signature_params": [{"name": "q"}]}, {}, {"keyword_args": {}}])
def test_records_without_keywords_give_nothing(arguments):
    assert tool(None, arguments=arguments) == {}


def test_keyword_args_that_is_not_a_mapping_raises():
    with pytest.raises(AttributeError):
        m.ASTScanner("t.py", "")._extract_tool_metadata(1, {}, {"arguments": None}, "")
