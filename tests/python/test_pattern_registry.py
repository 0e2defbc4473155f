"""LLM pattern registry: records, merging, matching, sources and the shared registry."""

import dataclasses
import fnmatch
import json
import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest

import kestrix.scanner.core.pattern_loader as pl

LOGGER = "kestrix.scanner.core.pattern_loader"
PYTHON_DIR = str(Path(pl.__file__).resolve().parents[3])

NOT_SUPPORTED = "⚠️ Auto-trace: not supported\n💡 Use: @kestrix.trace_function() or kestrix.trace_workflow()"


@pytest.fixture(autouse=True)
def clean(monkeypatch, tmp_path):
    monkeypatch.delenv("KESTRIX_LLM_PATTERNS_FILE", raising=False)
    monkeypatch.setattr(pl, "_default_loader", None)
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def no_packaged(monkeypatch, tmp_path):
    """Registries built from the caller's extras alone (the packaged file is missing)."""
    monkeypatch.setattr(pl.PatternLoader, "DEFAULT_PATTERNS_FILE", tmp_path / "missing.yaml")

    def build(doc=None, **kw):
        return pl.PatternLoader(project_root=tmp_path, extra_patterns=doc, **kw)

    return build


@pytest.fixture
def fallback(monkeypatch, tmp_path):
    monkeypatch.setattr(pl, "YAML_AVAILABLE", False)
    return pl.PatternLoader(project_root=tmp_path)


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return path


# --- records -----------------------------------------------------------------


def test_result_record_defaults_text_and_dataclass_behaviour():
    r = pl.LLMDetectionResult("openai")
    assert dataclasses.is_dataclass(r)
    assert [f.name for f in dataclasses.fields(r)] == [
        "provider", "wrapper", "pattern_matched", "call_string", "specificity",
        "category", "tracing_support", "inherits_from", "aliases"]
    assert (r.wrapper, r.pattern_matched, r.call_string, r.specificity, r.category, r.tracing_support) == (
        None, "", "", 0, "unknown", "manual")
    assert r.inherits_from == [] and r.aliases == [] and r.aliases is not pl.LLMDetectionResult("x").aliases
    assert str(r) == "openai" and r.tracing_hint == NOT_SUPPORTED
    assert str(pl.LLMDetectionResult("cohere", "langchain")) == "cohere via langchain"
    assert str(pl.LLMDetectionResult("cohere", "")) == "cohere"
    assert repr(r).startswith("LLMDetectionResult(provider='openai', wrapper=None, pattern_matched=''")
    assert pl.LLMDetectionResult("a", specificity=3) == pl.LLMDetectionResult("a", None, "", "", 3)


@pytest.mark.parametrize("level, hint", [
    ("full", "✅ Auto-trace: supported"),
    ("partial", "⚠️ Auto-trace: partial (basic support)"),
    ("manual", NOT_SUPPORTED), ("Full", NOT_SUPPORTED), ("", NOT_SUPPORTED), (False, NOT_SUPPORTED),
])
def test_tracing_hint(level, hint):
    assert pl.LLMDetectionResult("p", tracing_support=level).tracing_hint == hint


def test_provider_pattern_defaults_are_fresh():
    a = pl.ProviderPattern("a", ["x"], "providers")
    b = pl.ProviderPattern("b", ["y"], "providers")
    a.aliases.append("z")
    assert b.aliases == [] and a.tracing_support == "manual" and a.provider_patterns == {}


# --- fallback table, queries -------------------------------------------------


def test_fallback_registry_queries(fallback, caplog):
    assert fallback.get_stats() == {
        "version": "unknown", "sources": ["fallback:hardcoded"], "total_providers": 10,
        "by_category": {"providers": 5, "frameworks": 2, "agents": 3},
        "by_tracing": {"full": 5, "partial": 0, "manual": 5}, "total_patterns": 19}
    assert list(fallback.get_stats()["by_category"]) == ["providers", "frameworks", "agents"]
    assert fallback.list_providers("providers") == ["openai", "anthropic", "google", "ollama", "cohere"]
    assert fallback.list_providers("agents") == ["agno", "crewai", "autogen"]
    assert fallback.list_providers("provider") == []
    assert fallback.list_providers() == fallback.list_providers("") == [
        "openai", "anthropic", "google", "ollama", "cohere", "langchain", "llama_index", "agno", "crewai", "autogen"]
    assert fallback.get_tracing_supported_providers() == ["openai", "anthropic", "ollama", "langchain", "agno"]
    assert fallback.get_provider("openai").patterns == ["openai.*", "OpenAI", "AsyncOpenAI"]
    assert fallback.get_provider("OpenAI") is None and fallback.get_provider(None) is None
    assert fallback._alias_map == {} and fallback.version == "unknown"
    assert fallback.loaded_sources == ["fallback:hardcoded"]


def test_fallback_logs_one_warning(monkeypatch, tmp_path, caplog):
    monkeypatch.setattr(pl, "YAML_AVAILABLE", False)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        pl.PatternLoader(project_root=tmp_path)
    assert [r.getMessage() for r in caplog.records] == ["PyYAML not installed, using fallback patterns only"]


@pytest.mark.parametrize("call, provider, pattern, score, category, tracing", [
    ("openai.ChatCompletion.create", "openai", "OpenAI", 960, "providers", "full"),
    ("langchain_cohere.ChatCohere", "cohere", "ChatCohere", 1000, "providers", "manual"),
    ("agno.models.openai.OpenAIChat", "agno", "OpenAIChat", 1000, "agents", "full"),
    ("ollama.chat", "ollama", "ollama.*", 220, "providers", "full"),
    ("cohere.Client", "cohere", "cohere.*", 220, "providers", "manual"),
    ("OpenAI", "openai", "OpenAI", 1260, "providers", "full"),
    ("autogen.ConversableAgent", "autogen", "ConversableAgent", 1060, "agents", "manual"),
    ("openai_tools.run", "openai", "OpenAI", 960, "providers", "full"),
    ("langchain_foo.bar", "langchain", "langchain_*.*", -40, "frameworks", "full"),
    ("GOOGLE.GENERATIVEAI.x", "google", "google.generativeai*", 140, "providers", "manual"),
])
def test_fallback_matches(fallback, call, provider, pattern, score, category, tracing):
    r = fallback.match(call)
    assert (r.provider, r.wrapper, r.pattern_matched, r.specificity, r.category, r.tracing_support) == (
        provider, None, pattern, score, category, tracing)
    assert r.call_string == call and r.inherits_from == [] and r.aliases == []


@pytest.mark.parametrize("call", ["my.module.call", "", None])
def test_fallback_misses(fallback, call):
    assert fallback.match(call) is None


@pytest.mark.parametrize("pattern, call, score", [
    ("openai.*", "openai.ChatCompletion.create", 220),
    ("OpenAI", "openai.ChatCompletion.create", 1060),
    ("langchain_*.*", "langchain_cohere.ChatCohere", -40),
    ("a?c", "abc", 20 - 50),
    ("[ab]x", "q.y", 1000 + 50),
    ("abc*", "abc", 30 - 100 + 200),
    ("", ".x", 1200),
])
def test_specificity(fallback, pattern, call, score):
    assert fallback._calculate_specificity(pattern, call) == score


# --- richer tables -------------------------------------------------------------


RICH = {
    "providers": {
        "cohere": {"patterns": ["cohere.*"], "tracing": "manual"},
        "openai": {"patterns": ["openai.*"], "tracing": "full"},
        "selfish": {"patterns": ["selfish.*"], "inherits": ["selfish"]},
    },
    "frameworks": {
        "langchain": {"patterns": ["langchain.*"], "tracing": "full"},
        "lc_cohere": {"patterns": ["lc_cohere.*"], "inherits": ["cohere", "langchain"]},
        "lc_mapped": {"patterns": ["lcm.*"], "provider_patterns": {"OpenAIChat": "openai", "Chat": "other"}},
        "orphan": {"patterns": ["orphan.*"], "inherits": ["nowhere", "cohere"]},
        "only_fw": {"patterns": ["onlyfw.*"], "inherits": ["langchain"]},
        "fw_self": {"patterns": ["fwself.*"], "inherits": ["fw_self"]},
    },
    "safety": {"selfish": {"patterns": ["extra.*"]}, "guard": {"patterns": ["guard.*"], "inherits": ["ghost"]}},
}


@pytest.mark.parametrize("call, entry, provider, wrapper, tracing", [
    ("lc_cohere.Chat", "lc_cohere", "cohere", "langchain", "partial"),
    ("lcm.x.OPENAICHAT", "lc_mapped", "openai", "lc_mapped", "full"),
    ("lcm.x.chatty", "lc_mapped", "other", "lc_mapped", "manual"),
    ("lcm.x.y", "lc_mapped", "lc_mapped", None, "manual"),
    ("orphan.x", "orphan", "cohere", "orphan", "manual"),
    ("onlyfw.x", "only_fw", "only_fw", "langchain", "partial"),
    ("fwself.x", "fw_self", "fw_self", "fw_self", "manual"),
    ("selfish.x", "selfish", "selfish", None, "manual"),
    ("extra.x", "selfish", "selfish", None, "manual"),
    ("guard.x", "guard", "ghost", "guard", "manual"),
])
def test_parents_class_maps_and_tracing(no_packaged, call, entry, provider, wrapper, tracing):
    reg = no_packaged(RICH)
    r = reg.match(call)
    assert (r.provider, r.wrapper, r.tracing_support) == (provider, wrapper, tracing)
    e = reg._patterns[entry]
    assert (r.category, r.inherits_from, r.aliases) == (e.category, e.inherits, e.aliases)


def test_entry_category_fixed_by_first_section(no_packaged):
    reg = no_packaged(RICH)
    assert reg._patterns["selfish"].category == "providers"
    assert reg._patterns["selfish"].patterns == ["selfish.*", "extra.*"]
    assert reg._resolve_inheritance(reg._patterns["orphan"], "ignored") == ("cohere", "orphan")


def test_empty_pattern_and_ties(no_packaged):
    reg = no_packaged({"providers": {"first": ["x.*"], "second": ["x.*"], "blank": {"patterns": [""]}}})
    assert (reg.match("a.b").provider, reg.match("a.b").specificity) == ("blank", 900)
    assert reg.match(".b").specificity == 1100
    reg = no_packaged({"providers": {"first": ["x.*"], "second": ["x.*"]}})
    assert reg.match("x.y").provider == "first"


# --- wildcard rules agree with the interpreter's fnmatch -----------------------------


WILDCARD_CASES = [
    ("openai.*", ["openai.chat.completions.create", "openai.", "openai", "xopenai.y", "OPENAI.Chat"]),
    ("a?c", ["abc", "ac", "a.c", "abbc", "a\nc"]),
    ("a*", ["a", "a\nb", "ba", "a*b", "a**"]),
    ("*", ["*x", "x*"]),
    ("[ab]x", ["ax", "bx", "cx", "x", "AX"]),
    ("[!ab]x", ["ax", "cx", ".x"]),
    ("[a-c]*", ["b.q", "d.q", "-"]),
    ("[c-a]x", ["ax", "bx", "[c-a]x", "q.[c-a]x.z"]),
    ("x[", ["x[", "xa", "ax[b"]),
    ("x[]y]", ["x]", "xy", "x"]),
    ("[]", ["[]", "a[]b", "]"]),
    ("a[-b]c", ["a-c", "abc", "a[-b]c"]),
    ("[!]a]", ["]", "a", "b"]),
    ("*.chat.*", ["client.chat.create", "chat.x", ".chat."]),
    ("ß*", ["ß", "SS", "ss.x"]),
    ("İx", ["i̇x", "İX", "ix"]),
    ("Σ?", ["σς", "ΣΣ"]),
    ("a\\b", ["a\\b", "ab"]),
    ("(x)|+{1}", ["(x)|+{1}", "x", "(x)|+{1}y"]),
    ("OpenAI", ["open", "pena", "client.OpenAI()", "ope.nai"]),
]


@pytest.mark.parametrize("pattern, calls", WILDCARD_CASES)
def test_wildcards_match_like_fnmatch(no_packaged, pattern, calls):
    reg = no_packaged({"providers": {"p": [pattern]}})
    for call in calls:
        low, pat = call.lower(), pattern.lower()
        expected = fnmatch.fnmatch(low, pat) or (
            "*" not in pattern and "?" not in pattern and (pat in low or low in pat))
        assert (reg.match(call) is not None) == expected, (pattern, call)


# --- merging -------------------------------------------------------------------


def test_later_sources_only_add_patterns(no_packaged):
    reg = no_packaged({"providers": {"dup": {"patterns": ["a", "a", "b"]}}})
    assert reg._patterns["dup"].patterns == ["a", "a", "b"]
    reg._merge_patterns({"providers": {"dup": []}}, "programmatic")
    assert reg._patterns["dup"].patterns == ["a", "b"]
    reg._merge_patterns({"frameworks": {"dup": {"patterns": ["c", "a"], "tracing": "full", "aliases": ["d"]}}}, "x")
    e = reg._patterns["dup"]
    assert (e.patterns, e.tracing_support, e.aliases, e.category) == (["a", "b", "c"], "manual", [], "providers")


def test_openai_redefined_after_fallback(monkeypatch, tmp_path):
    monkeypatch.setattr(pl, "YAML_AVAILABLE", False)
    reg = pl.PatternLoader(project_root=tmp_path, extra_patterns={
        "providers": {"openai": {"tracing": "manual", "patterns": ["openai.chat.*", "OpenAI"], "aliases": ["oai"]}}})
    e = reg.get_provider("openai")
    assert (e.tracing_support, e.aliases) == ("full", [])
    assert e.patterns == ["openai.*", "OpenAI", "AsyncOpenAI", "openai.chat.*"]
    assert reg.get_provider("oai") is None


def test_sections_merge_in_fixed_order_and_skip_private(no_packaged):
    reg = no_packaged({
        "agents": {"both": ["b.*"], "_comment": ["zz"]},
        "custom": {"ignored": ["i.*"]},
        "providers": {"both": {"patterns": ["a.*"], "aliases": ["Llama"]}, "_x": {}, "bare": ["bare.*"]},
        "safety": {"later": {"aliases": ["llama", "OAI"]}},
        "_meta": {"version": "9"},
    })
    assert list(reg._patterns) == ["both", "bare", "later"]
    assert reg._patterns["both"].category == "providers" and reg._patterns["both"].patterns == ["a.*", "b.*"]
    bare = reg._patterns["bare"]
    assert (bare.tracing_support, bare.aliases, bare.inherits, bare.provider_patterns) == ("manual", [], [], {})
    assert reg._alias_map == {"llama": "later", "oai": "later"}
    assert reg.get_provider("Oai").name == "later" and reg.get_provider("LLAMA").name == "later"
    assert reg.version == "unknown"


def test_document_without_sections_merges_nothing(no_packaged):
    assert no_packaged({"_meta": {"version": "1"}, "other": {}})._patterns == {}


@pytest.mark.parametrize("doc", [
    {"providers": None},
    {"providers": {"ok": ["ok.*"]}, "frameworks": []},
    {"providers": {"ok": ["ok.*"], "bad": "text"}},
    ["not", "a", "mapping"],
])
def test_broken_extras_fail_construction(no_packaged, doc):
    with pytest.raises((AttributeError, TypeError)):
        no_packaged(doc)


def test_merge_failure_keeps_earlier_entries(no_packaged):
    reg = no_packaged()
    with pytest.raises(AttributeError):
        reg._merge_patterns({"providers": {"ok": ["ok.*"], "bad": 3}}, "x")
    assert list(reg._patterns) == ["ok"]


# --- pattern sources -----------------------------------------------------------


def test_sources_load_in_order(monkeypatch, tmp_path, caplog):
    packaged = write(tmp_path / "packaged.yaml", "_meta: {version: '2.0'}\nproviders:\n  openai:\n"
                     "    patterns: ['openai.*']\n    tracing: full\n    aliases: [OAI]\n")
    env = write(tmp_path / "env.yaml", "providers:\n  openai: {patterns: ['e.*'], tracing: manual}\n"
                "agents:\n  envagent: ['env.*']\n")
    project = tmp_path / "proj"
    project.mkdir()
    write(project / "llm_patterns.yaml", "frameworks:\n  proj: {patterns: ['p.*'], inherits: [openai]}\n")
    write(project / ".kestrixrc", json.dumps({"api_key": "x", "custom_llm_patterns": {
        "rc": {"patterns": ["rc.*"], "tracing": "partial"}, "proj": {"patterns": ["p2.*"]}}}))
    monkeypatch.setattr(pl.PatternLoader, "DEFAULT_PATTERNS_FILE", packaged)
    monkeypatch.setenv("KESTRIX_LLM_PATTERNS_FILE", str(env))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        reg = pl.PatternLoader(project_root=str(project), extra_patterns={"safety": {"x": ["x.*"]}})
    assert reg.loaded_sources == [f"built-in:{packaged}", f"env:{env}", f"project:{project / 'llm_patterns.yaml'}",
                                  f"kestrixrc:{project / '.kestrixrc'}"]
    assert list(reg._patterns) == ["openai", "envagent", "proj", "rc", "x"]
    assert reg._patterns["openai"].patterns == ["openai.*", "e.*"] and reg._patterns["openai"].tracing_support == "full"
    assert reg._patterns["proj"].patterns == ["p.*", "p2.*"] and reg._patterns["rc"].category == "providers"
    assert reg.version == "2.0" and reg.get_provider("oai").name == "openai"
    assert reg.project_root == project and reg.extra_patterns == {"safety": {"x": ["x.*"]}}
    assert [r.getMessage() for r in caplog.records] == [
        f"Loaded patterns from built-in: {packaged}", f"Loaded patterns from env: {env}",
        f"Loaded patterns from project: {project / 'llm_patterns.yaml'}"]
    r = reg.match("p.thing")
    assert (r.provider, r.wrapper, r.tracing_support, r.category) == ("openai", "proj", "full", "frameworks")


def test_missing_packaged_file_with_yaml(monkeypatch, tmp_path, caplog):
    missing = tmp_path / "nope.yaml"
    monkeypatch.setattr(pl.PatternLoader, "DEFAULT_PATTERNS_FILE", missing)
    monkeypatch.setenv("KESTRIX_LLM_PATTERNS_FILE", "")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        reg = pl.PatternLoader(project_root=tmp_path)
    assert [r.getMessage() for r in caplog.records] == [
        f"Failed to load patterns from {missing}: [Errno 2] No such file or directory: '{missing}'"]
    assert (reg._patterns, reg.loaded_sources, reg.version) == ({}, [], "unknown")
    assert reg.match("openai.chat") is None


def test_no_yaml_reader_falls_back_per_file(monkeypatch, tmp_path, caplog):
    monkeypatch.setattr(pl, "YAML_AVAILABLE", False)
    env = write(tmp_path / "env.yaml", ":: not yaml")
    write(tmp_path / "llm_patterns.yaml", ":: not yaml")
    monkeypatch.setenv("KESTRIX_LLM_PATTERNS_FILE", str(env))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        reg = pl.PatternLoader(project_root=tmp_path)
    assert [r.levelname for r in caplog.records] == ["WARNING"] * 3
    assert reg.loaded_sources == ["fallback:hardcoded"] * 3
    assert reg.get_stats()["total_patterns"] == 19


@pytest.mark.parametrize("text, version, names, source", [
    ("", "1.5", ["base"], False),
    ("null", "1.5", ["base"], False),
    ("{}", "1.5", ["base"], False),
    ("_meta: {}\nproviders: {p: ['p.*']}\n", "unknown", ["base", "p"], True),
    ("_meta: {version: 3}\n", "3", ["base"], True),
    ("providers: {p: ['p.*']}\nframeworks:\n", "1.5", ["base", "p"], False),
    ("_meta: text\n", "1.5", ["base"], False),
    ("providers: [", "1.5", ["base"], False),
    ("- a\n- b\n", "1.5", ["base"], False),
])
def test_project_file_variants(monkeypatch, tmp_path, text, version, names, source):
    packaged = write(tmp_path / "packaged.yaml", "_meta: {version: '1.5'}\nproviders: {base: ['b.*']}\n")
    monkeypatch.setattr(pl.PatternLoader, "DEFAULT_PATTERNS_FILE", packaged)
    write(tmp_path / "llm_patterns.yaml", text)
    reg = pl.PatternLoader(project_root=tmp_path)
    assert reg.version == version
    assert list(reg._patterns) == names
    assert any(s.startswith("project:") for s in reg.loaded_sources) == source


def test_invalid_utf8_pattern_file_is_skipped(monkeypatch, tmp_path, caplog):
    monkeypatch.setattr(pl.PatternLoader, "DEFAULT_PATTERNS_FILE", tmp_path / "none.yaml")
    (tmp_path / "llm_patterns.yaml").write_bytes(b"providers: {p: ['\xff.*']}\n")
    reg = pl.PatternLoader(project_root=tmp_path)
    assert reg._patterns == {} and "Failed to load patterns from" in caplog.text


@pytest.mark.parametrize("rc, merged, debug", [
    ({"other": 1}, False, None),
    ({"custom_llm_patterns": {}}, False, None),
    ("{broken", False, "No custom patterns in .kestrixrc: Expecting property name enclosed in double quotes"),
    ([1, 2], False, "No custom patterns in .kestrixrc: 'list' object has no attribute 'get'"),
    ({"custom_llm_patterns": {"mine": None}}, False, "No custom patterns in .kestrixrc: "),
    ({"custom_llm_patterns": {"mine": ["m.*"]}}, True, None),
])
def test_rc_file_variants(no_packaged, tmp_path, caplog, rc, merged, debug):
    write(tmp_path / ".kestrixrc", rc if isinstance(rc, str) else json.dumps(rc))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        reg = no_packaged(config_file=tmp_path / "absent.json")
    assert ("mine" in reg._patterns) == merged
    assert reg.loaded_sources == ([f"kestrixrc:{tmp_path / '.kestrixrc'}"] if merged else [])
    messages = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    if debug:
        assert len(messages) == 1 and messages[0].startswith(debug)
    else:
        assert messages == []


def test_given_rc_file_wins_over_project_rc(no_packaged, tmp_path):
    write(tmp_path / ".kestrixrc", json.dumps({"custom_llm_patterns": {"root": ["r.*"]}}))
    given = write(tmp_path / "given.json", json.dumps({"custom_llm_patterns": {"given": ["g.*"]}}))
    reg = no_packaged(config_file=str(given))
    assert list(reg._patterns) == ["given"] and reg.config_file == given


def test_env_file_pointing_nowhere_is_silent(no_packaged, monkeypatch, tmp_path, caplog):
    monkeypatch.setenv("KESTRIX_LLM_PATTERNS_FILE", str(tmp_path / "nothing.yaml"))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        no_packaged()
    assert [r.getMessage() for r in caplog.records if "nothing" in r.getMessage()] == []


def test_yaml_absent_in_fresh_interpreter(tmp_path):
    code = """
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == "yaml" or name.startswith("yaml."):
            raise ImportError("blocked")
sys.meta_path.insert(0, Block())
import kestrix.scanner.core.pattern_loader as pl
assert pl.YAML_AVAILABLE is False and not hasattr(pl, "yaml")
reg = pl.get_pattern_loader()
assert reg.loaded_sources == ["fallback:hardcoded"], reg.loaded_sources
print(pl.match_llm_pattern("ollama.chat"))
"""
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": PYTHON_DIR})
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ollama\n" and "PyYAML not installed" in out.stderr


def test_default_patterns_file_location(tmp_path):
    code = ("import builtins, kestrix.scanner.core.pattern_loader as pl\n"
            "assert pl._default_loader is None and pl.YAML_AVAILABLE is True\n"
            "print(pl.PatternLoader.DEFAULT_PATTERNS_FILE)\n")
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": PYTHON_DIR})
    assert out.returncode == 0, out.stderr
    assert Path(out.stdout.strip()) == Path(pl.__file__).resolve().parent.parent / "llm_patterns.yaml"


# --- shared registry -------------------------------------------------------------


def test_shared_registry_lifecycle(monkeypatch, tmp_path):
    built = []
    real = pl.PatternLoader

    class Counting(real):
        def __init__(self, *a, **kw):
            built.append(kw)
            super().__init__(*a, **kw)

    monkeypatch.setattr(pl, "PatternLoader", Counting)
    assert pl.match_llm_pattern("openai.OpenAI").provider == "openai"
    assert pl.match_llm_pattern("nothing.here") is None
    first = pl.get_pattern_loader()
    assert built == [{"project_root": None}] and first.project_root == tmp_path
    assert pl.get_pattern_loader(project_root="/elsewhere") is first
    second = pl.get_pattern_loader(project_root=tmp_path, reload=True)
    assert second is not first and pl._default_loader is second and len(built) == 2
    monkeypatch.setattr(second, "match", lambda call: "patched")
    assert pl.match_llm_pattern("x") == "patched"


def test_failed_rebuild_keeps_previous(monkeypatch):
    first = pl.get_pattern_loader()

    def boom(**kw):
        raise RuntimeError("nope")

    monkeypatch.setattr(pl, "PatternLoader", boom)
    with pytest.raises(RuntimeError):
        pl.get_pattern_loader(reload=True)
    assert pl._default_loader is first


# --- statistics with unknown tracing levels -------------------------------------------


def test_stats_accept_any_tracing_level(no_packaged, tmp_path):
    reg = no_packaged({"providers": {"a": {"patterns": ["a.*"], "tracing": "off"},
                                     "b": {"patterns": ["b.*"], "tracing": False},
                                     "c": {"patterns": ["c.*"], "tracing": "full"}}})
    stats = reg.get_stats()
    assert stats["by_tracing"] == {"full": 1, "partial": 0, "manual": 0, "off": 1, "False": 1}
    assert list(stats["by_tracing"])[:3] == ["full", "partial", "manual"]
    assert reg.match("a.x").tracing_support == "off" and reg.list_providers() == ["a", "b", "c"]
    assert reg.match("b.x").tracing_hint == NOT_SUPPORTED


# --- repeated matches ---------------------------------------------------------------


class ResultRecord:
    def __init__(self, **fields):
        self.fields = fields


@pytest.mark.parametrize("replacement", [dict, ResultRecord, lambda **fields: ("made", fields)],
                         ids=["built-in class", "class", "function"])
def test_a_replaced_result_class_makes_the_results(no_packaged, monkeypatch, replacement):
    reg = no_packaged({"providers": {"p": ["p.*"]}})
    expected = dict(provider="p", wrapper=None, pattern_matched="p.*", call_string="p.x", specificity=170,
                    category="providers", tracing_support="manual", inherits_from=[], aliases=[])
    monkeypatch.setattr(pl, "LLMDetectionResult", replacement)
    for _ in range(2):
        got = reg.match("p.x")
        if replacement is dict:
            assert got == expected
        elif replacement is ResultRecord:
            assert type(got) is ResultRecord and got.fields == expected
        else:
            assert got == ("made", expected)


def test_repeated_matches_give_fresh_results_and_follow_changes(no_packaged):
    reg = no_packaged({"providers": {"p": {"patterns": ["p.*"], "tracing": "full"}, "q": ["q.*"]}})
    a = reg.match("p.x")
    a.provider = "changed"
    b = reg.match("p.x")
    assert b is not a and b.provider == "p" and b == pl.LLMDetectionResult(
        "p", None, "p.*", "p.x", 170, "providers", "full", [], [])
    reg._patterns["p"].tracing_support = "manual"
    assert reg.match("p.x").tracing_support == "manual"
    reg._patterns["q"].patterns.append("p.x")
    assert reg.match("p.x").provider == "q"
    reg._merge_patterns({"providers": {"z": ["p.[x]"]}}, "test")
    assert reg.match("p.x").provider == "z"
    reg._patterns = {"only": pl.ProviderPattern("only", ["p.*"], "agents")}
    assert reg.match("p.x").category == "agents"
    assert reg.match("nothing") is None
    reg._patterns["late"] = pl.ProviderPattern("late", ["nothing"], "safety")
    assert reg.match("nothing").provider == "late"


def test_in_place_changes_of_entries_are_seen(no_packaged):
    reg = no_packaged({"providers": {"p": {"patterns": ["p.*"], "tracing": "full"}},
                       "frameworks": {"fw": ["f.*"]}})
    assert str(reg.match("f.x")) == "fw"
    reg._patterns["fw"].provider_patterns["F.X"] = "p"
    assert (str(reg.match("f.x")), reg.match("f.x").tracing_support) == ("p via fw", "full")
    reg._patterns["fw"].provider_patterns.clear()
    reg._patterns["fw"].inherits.append("p")
    assert (str(reg.match("f.x")), reg.match("f.x").tracing_support) == ("p via fw", "full")
    reg._patterns["p"].tracing_support = "manual"
    assert reg.match("f.x").tracing_support == "manual"
    reg._patterns["fw"].patterns[0] = "g.*"
    assert reg.match("f.x") is None and reg.match("g.x").pattern_matched == "g.*"
    del reg._patterns["fw"]
    assert reg.match("g.x") is None


def test_replaced_methods_are_used(no_packaged, monkeypatch):
    reg = no_packaged({"providers": {"p": ["p.*"], "q": ["*.x"]}})
    assert reg.match("p.x").provider == "p"
    monkeypatch.setattr(pl.PatternLoader, "_calculate_specificity",
                        lambda self, pattern, s: 5 if pattern == "*.x" else 1)
    assert (reg.match("p.x").provider, reg.match("p.x").specificity) == ("q", 5)
    monkeypatch.setattr(reg, "_get_tracing_support", lambda entry, provider: "custom")
    assert reg.match("p.x").tracing_support == "custom"
    monkeypatch.undo()
    assert (reg.match("p.x").provider, reg.match("p.x").tracing_support) == ("p", "manual")


@pytest.mark.parametrize("change, tracing", [
    ("assign", "manual"),
    ("setattr", "manual"),
    ("delete and add", "manual"),
    ("through the dict", "manual"),
    ("object setattr", "manual"),
    ("same value", "full"),
])
def test_every_kind_of_entry_field_change_is_seen(no_packaged, change, tracing):
    reg = no_packaged({"providers": {"p": {"patterns": ["p.*"], "tracing": "full"}}})
    entry = reg._patterns["p"]
    assert reg.match("p.x").tracing_support == "full"
    if change == "assign":
        entry.tracing_support = "manual"
    elif change == "setattr":
        setattr(entry, "tracing_support", "manual")
    elif change == "delete and add":
        del entry.tracing_support
        entry.tracing_support = "manual"
    elif change == "through the dict":
        vars(entry)["tracing_support"] = "manual"
    elif change == "object setattr":
        object.__setattr__(entry, "tracing_support", "manual")
    else:
        entry.tracing_support = "full"
    assert reg.match("p.x").tracing_support == tracing
    assert reg.match("p.x").tracing_support == tracing


@pytest.mark.parametrize("rebind", ["assign", "setattr", "through the dict", "delete and add", "object setattr"])
def test_rebound_pattern_lists_are_seen(no_packaged, rebind):
    reg = no_packaged({"providers": {"p": ["p.*"], "q": ["q.*"]}})
    for _ in range(2):
        assert reg.match("z.x") is None and reg.match("p.x").provider == "p"
    entry = reg._patterns["p"]
    if rebind == "assign":
        entry.patterns = ["z.*"]
    elif rebind == "setattr":
        setattr(entry, "patterns", ["z.*"])
    elif rebind == "through the dict":
        vars(entry)["patterns"] = ["z.*"]
    elif rebind == "delete and add":
        del entry.patterns
        entry.patterns = ["z.*"]
    else:
        object.__setattr__(entry, "patterns", ["z.*"])
    for _ in range(2):
        assert reg.match("z.x").provider == "p" and reg.match("p.x") is None
        assert reg.match("q.x").provider == "q"


def change_entries(entries, change):
    if change == "parent category":
        entries["cohere"].category = "safety"
    elif change == "other parent tracing":
        entries["langchain"].tracing_support = "manual"
    elif change == "provider tracing":
        entries["cohere"].tracing_support = "full"
    elif change == "parents rebound":
        entries["lc_cohere"].inherits = ["langchain"]
    elif change == "parents changed in place":
        entries["lc_cohere"].inherits[0] = "openai"
    elif change == "unrelated entry":
        entries["orphan"].tracing_support = "full"
        entries["openai"].category = "safety"


@pytest.mark.parametrize("change", ["parent category", "other parent tracing", "provider tracing",
                                    "parents rebound", "parents changed in place", "unrelated entry"])
def test_kept_answers_follow_the_entries_they_were_made_from(no_packaged, change):
    def fields(r):
        return (r.provider, r.wrapper, r.tracing_support)

    fresh = no_packaged(RICH)
    change_entries(fresh._patterns, change)
    expected = fields(fresh.match("lc_cohere.Chat"))
    reg = no_packaged(RICH)
    for _ in range(2):
        assert fields(reg.match("lc_cohere.Chat")) == ("cohere", "langchain", "partial")
    change_entries(reg._patterns, change)
    for _ in range(2):
        assert fields(reg.match("lc_cohere.Chat")) == expected
    if change != "unrelated entry":
        assert expected != ("cohere", "langchain", "partial")


def test_changes_of_the_class_and_its_bases_are_seen(no_packaged):
    reg = no_packaged({"providers": {"p": ["p.*"], "q": ["*.x"]}})

    class Sub(pl.PatternLoader):
        pass

    class Prefers:
        def _calculate_specificity(self, pattern, s):
            return 9 if pattern == "*.x" else 1

    reg.__class__ = Sub
    assert reg.match("p.x").provider == "p"
    # A class changed many times is still followed.
    for i in range(1500):
        Sub.counter = i
        assert reg.match("p.x").provider == "p"
    Sub.__bases__ = (Prefers, pl.PatternLoader)
    assert reg.match("p.x").provider == "q"
    Sub.__bases__ = (pl.PatternLoader,)
    assert reg.match("p.x").provider == "p"
    Prefers._calculate_specificity = lambda self, pattern, s: 1
    Sub.__bases__ = (Prefers, pl.PatternLoader)
    assert reg.match("p.x").provider == "p"
    del Prefers._calculate_specificity
    Sub._get_tracing_support = lambda self, entry, provider: "custom"
    assert reg.match("p.x").tracing_support == "custom"
    del Sub._get_tracing_support
    assert reg.match("p.x").tracing_support == "manual"


def test_instance_dict_changes_are_seen(no_packaged):
    reg = no_packaged({"providers": {"p": ["p.*"]}})
    assert reg.match("p.x").provider == "p"
    for _ in range(3):
        reg.match = lambda call: "own"
        assert pl.PatternLoader.match(reg, "p.x").provider == "p" and reg.match("p.x") == "own"
        reg._get_tracing_support = lambda entry, provider: "custom"
        assert pl.PatternLoader.match(reg, "p.x").tracing_support == "custom"
        del reg.match, reg._get_tracing_support
        assert reg.match("p.x").tracing_support == "manual"
    reg.__dict__ = dict(vars(reg), _get_tracing_support=lambda entry, provider: "swapped")
    assert reg.match("p.x").tracing_support == "swapped"


@pytest.mark.parametrize("change", ["rebind", "delete", "add"])
def test_a_table_that_is_an_objects_attribute_dict_is_followed(no_packaged, change):
    # The table may be the attribute dict of an ordinary object, changed by
    # attribute stores on that object rather than through the dict.
    reg = no_packaged({"providers": {"p": ["p.*"], "q": ["q.*"]}})

    class Holder:
        pass

    holder = Holder()
    for name, entry in reg._patterns.items():
        setattr(holder, name, entry)
    reg._patterns = vars(holder)
    for _ in range(2):
        assert (reg.match("p.x").provider, reg.match("z.x")) == ("p", None)
    if change == "rebind":
        holder.p = reg._patterns["q"]
        expected = (None, None)
    elif change == "delete":
        del holder.p
        expected = (None, None)
    else:
        holder.z = no_packaged({"providers": {"z": ["z.*"]}})._patterns["z"]
        expected = ("p", "z")
    for _ in range(2):
        got = (reg.match("p.x"), reg.match("z.x"))
        assert tuple(r and r.provider for r in got) == expected


def test_scanner_sees_the_registry():
    from kestrix.scanner.core import ast_scanner

    assert ast_scanner.PATTERN_LOADER_AVAILABLE is True
    assert ast_scanner.match_llm_pattern is pl.match_llm_pattern
    assert ast_scanner.LLMDetectionResult is pl.LLMDetectionResult


def test_changes_are_seen_when_the_interpreter_has_no_dict_watcher_left(tmp_path):
    # Where the kit follows dicts with the interpreter's dict watchers, an
    # interpreter whose watchers are all taken leaves it nothing to follow
    # with: it then keeps no answer across calls instead of a stale one.
    code = """
import _testcapi
try:
    while True:
        _testcapi.add_dict_watcher(0)
except RuntimeError:
    pass
import kestrix.scanner.core.pattern_loader as pl
import kestrix.scanner.core.ast_scanner as sm
reg = pl.PatternLoader(project_root=".", extra_patterns={"providers": {"p": {"patterns": ["p.*"], "tracing": "full"}}})
assert reg.match("p.x").tracing_support == "full"
reg._patterns["p"].tracing_support = "manual"
reg._patterns["p"].provider_patterns["P.X"] = "q"
assert (reg.match("p.x").provider, reg.match("p.x").tracing_support) == ("q", "manual")
sm.PATTERN_LOADER_AVAILABLE = False
scanner = sm.ASTScanner("f.py", "")
assert scanner._match_llm_pattern("acme.Brain") is None
sm.LLM_PATTERNS["openai"].append("Brain")
assert scanner._match_llm_pattern("acme.Brain") == ("openai", 1.0)
sm.LLM_PATTERNS["zeta"] = sm.LLM_PATTERNS.pop("openai")
assert scanner._match_llm_pattern("acme.Brain") == ("zeta", 1.0)
print("ok")
"""
    if sys.version_info < (3, 12):
        pytest.skip("dict watchers came with Python 3.12")
    pytest.importorskip("_testcapi")
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": PYTHON_DIR})
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"


@pytest.mark.parametrize("change", ["dict replaced", "dict replaced twice", "class swapped"])
def test_replaced_entry_dicts_and_classes_are_seen(no_packaged, change):
    # The entry's old dict and lists stay as they were: only the entry's own
    # dict pointer or class tells that its patterns changed.
    reg = no_packaged({"providers": {"p": ["p.*"], "q": ["q.*"]}})
    for _ in range(2):
        assert (reg.match("p.x").provider, reg.match("z.x")) == ("p", None)
    entry = reg._patterns["p"]
    if change == "dict replaced":
        entry.__dict__ = dict(vars(entry), patterns=["z.*"])
    elif change == "dict replaced twice":
        entry.__dict__ = dict(vars(entry))
        assert (reg.match("p.x").provider, reg.match("z.x")) == ("p", None)
        entry.__dict__ = dict(vars(entry), patterns=["z.*"])
    else:
        class Other(pl.ProviderPattern):
            pass

        entry.__class__ = Other
        entry.patterns = ["z.*"]
        for _ in range(2):
            assert (reg.match("p.x"), reg.match("z.x").provider) == (None, "p")
        entry.__class__ = pl.ProviderPattern
        entry.patterns = ["p.*"]
    for _ in range(2):
        got = (reg.match("p.x"), reg.match("z.x"))
        if change == "class swapped":
            assert (got[0].provider, got[1]) == ("p", None)
        else:
            assert (got[0], got[1].provider) == (None, "p")
