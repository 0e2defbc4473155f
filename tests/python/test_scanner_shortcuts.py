"""The scanner's and the registry's shortcuts give the answers of the full path."""

import logging

import pytest

import kestrix.scanner.core.pattern_loader as pl
from kestrix.scanner.core import ast_scanner
from scanner_helpers import install_small_registry


def _scan(source):
    return [(r["line"], r["callee"]) for r in ast_scanner.ASTScanner("t.py", source).scan_source()]


@pytest.mark.parametrize("terms, expected", [
    (300, [(2, "create"), (3, "create")]),
    # The outer call's arguments are too deep to extract: the scan stops there,
    # before the call nested in its first argument is seen.
    (1200, []),
])
def test_deep_arguments_stop_the_scan_where_they_are_extracted(terms, expected, caplog):
    source = ("import openai\nf(openai.ChatCompletion.create(), " + "a+" * terms + "a)\n"
              "openai.Completion.create(x)\n")
    with caplog.at_level(logging.WARNING):
        assert _scan(source) == expected
    assert ("Recursion limit reached" in caplog.text) == (not expected)


def test_argument_without_a_text_fails_the_file():
    source = "import openai\nf(openai.ChatCompletion.create(), 0x" + "f" * 5000 + ")\n"
    with pytest.raises(ValueError, match="integer string conversion"):
        _scan(source)


def test_arguments_of_records_are_the_extracted_ones():
    source = "import openai\nopenai.ChatCompletion.create(model, [a, b], k=f(x), **rest)\n"
    tree = __import__("ast").parse(source)
    call = tree.body[1].value
    scanner = ast_scanner.ASTScanner("t.py", source)
    (record,) = scanner.scan_source()
    assert record["arguments"] == ast_scanner.ASTScanner("t.py", source).extract_call_arguments(call)


@pytest.fixture
def registry(monkeypatch, tmp_path):
    return install_small_registry(monkeypatch, tmp_path)


def test_module_function_arguments(registry):
    assert pl.match_llm_pattern(call_string="p.y").provider == "p"
    for args, kwargs in [((), {}), (("a", "b"), {}), (("a",), {"call_string": "b"}), ((), {"text": "a"})]:
        with pytest.raises(TypeError, match="match_llm_pattern"):
            pl.match_llm_pattern(*args, **kwargs)


def test_methods_replaced_after_matches_are_used(registry, monkeypatch):
    assert pl.match_llm_pattern("p.x").provider == "p"
    # on a subclass the instance moves to, then on the instance itself
    sub = type("Sub", (pl.PatternLoader,), {})
    monkeypatch.setattr(registry, "__class__", sub)
    assert pl.match_llm_pattern("p.x").provider == "p"
    monkeypatch.setattr(sub, "_calculate_specificity", lambda self, pattern, s: 9 if pattern == "*.x" else 1,
                        raising=False)
    assert pl.match_llm_pattern("p.x").provider == "q"
    monkeypatch.setattr(registry, "_resolve_inheritance", lambda entry, call: ("own", "way"))
    assert (pl.match_llm_pattern("p.x").provider, pl.match_llm_pattern("p.x").wrapper) == ("own", "way")
    monkeypatch.setattr(registry, "match", lambda call: "replaced")
    assert pl.match_llm_pattern("p.x") == "replaced"


def test_entry_with_a_new_instance_dict_is_seen(registry):
    assert pl.match_llm_pattern("p.y").provider == "p"
    entry = registry._patterns["p"]
    entry.__dict__ = dict(vars(entry), patterns=["other.*"])
    assert pl.match_llm_pattern("p.y") is None and pl.match_llm_pattern("other.y").provider == "p"
