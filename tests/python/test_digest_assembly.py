"""Per-file artifact assembly (extract_artifacts_from_content)."""

import random
import re

import pytest

from kestrix.scanner.core import gitingest_preprocessor as gp

BASE_KEYS = ["path", "symbol_hints", "config_keys", "dependencies", "entities", "compliance_tags", "type", "hashes"]
PROMPT_KEYS = BASE_KEYS[:7] + ["detected_pattern", "hashes"]
DEP_KEYS = BASE_KEYS[:4] + ["dependencies_stdlib_flags"] + BASE_KEYS[4:]


def arts(path, content):
    return gp.extract_artifacts_from_content(path, content)


def test_other_file_gives_nothing():
    assert arts("bin/tool.exe", "SYSTEM: You are a helpful assistant for tests.") == []


def test_markdown_prompt_file_sections():
    content = "intro\n## SYSTEM_PROMPT\nYou are a bot.\n## USER_MSG\nHi {name}\n"
    out = arts("docs/prompts/agent.md", content)
    assert [a["symbol_hints"]["variable_names"] for a in out] == [["SYSTEM_PROMPT"], ["USER_MSG"]]
    for a, text in zip(out, ["You are a bot.", "Hi {name}"]):
        assert list(a) == PROMPT_KEYS
        assert a["type"] == "prompt_block" and a["detected_pattern"] == "markdown_section"
        assert a["symbol_hints"]["qualified_var"] is None
        assert a["symbol_hints"]["repo_relative_path"] == "docs/prompts/agent.md"
        assert a["hashes"] == gp.compute_hashes(text)
        assert a["config_keys"] == a["dependencies"] == a["entities"] == a["compliance_tags"] == []


@pytest.mark.parametrize("path,template_hash", [
    ("docs/prompts/agent.md", True),      # markdown prompt file without sections
    ("docs/my_prompts.md", True),
    ("prompts/agent.md", False),          # "/prompts/" needs both separators
    ("docs/Prompts/agent.MD", False),
])
def test_markdown_prompt_file_without_sections(path, template_hash):
    out = arts(path, "SYSTEM: You are a careful assistant that answers.\n")
    assert [a["detected_pattern"] for a in out] == ["system_marker"]
    assert ("template_normalized_hash" in out[0]["hashes"]) is template_hash


FILLER = "".join(f"# note {i}\n" for i in range(12))
PY_BLOCKS = (
    "def build():\n"
    '    msg = f"Hello {user}, you are welcome"\n'
    '    use(PromptTemplate.from_template("Answer the question carefully please"))\n'
    "    done = True\n"
)


def test_python_blocks_take_own_or_file_level_variables():
    out = arts("app.py", "MAX_RETRIES = 3\n" + FILLER + PY_BLOCKS)
    assert [a["detected_pattern"] for a in out] == ["single_line_fstring", "quoted_string"]
    own, shared = (a["symbol_hints"] for a in out)
    assert (own["variable_names"], own["qualified_var"], own["function_context"]) == (["msg"], "app.msg", "build")
    assert (shared["variable_names"], shared["qualified_var"]) == (["MAX_RETRIES"], "app.MAX_RETRIES")
    assert shared["function_context"] == "build"
    assert all("template_normalized_hash" in a["hashes"] for a in out)


def test_denylisted_file_constant_drops_blocks_without_own_variable():
    out = arts("app.py", 'OPENAI_API_KEY = "unset"\n' + FILLER + PY_BLOCKS)
    assert [a["symbol_hints"]["variable_names"] for a in out] == [["msg"]]
    out = arts("app.py", 'def f():\n    token = f"Bearer {x} for the call"\n')
    assert out == []  # its own variable "token" is denylisted


def test_variable_found_near_block_and_qualified_only_for_py():
    content = 'SYSTEM_PROMPT = """\nSYSTEM: You are a helpful assistant for the tests.\n"""\n'
    py = arts("app.py", content)
    txt = arts("notes.txt", content)
    assert py and txt
    assert {(tuple(a["symbol_hints"]["variable_names"]), a["symbol_hints"]["qualified_var"]) for a in py} == {
        (("SYSTEM_PROMPT",), "app.SYSTEM_PROMPT")}
    assert all(a["symbol_hints"]["variable_names"] == ["SYSTEM_PROMPT"] for a in txt)
    assert all(a["symbol_hints"]["qualified_var"] is None for a in txt)
    assert all(a["symbol_hints"]["function_context"] is None for a in txt)


def test_final_pass_keys_on_context():
    # Same normalised text: different functions keep both, a text file collapses to the first.
    py = ('def a():\n    use(PromptTemplate.from_template("Summarise the report now please"))\n    pass\n'
          'def b():\n    use(PromptTemplate.from_template("summarise the report now please!"))\n    pass\n')
    assert [a["symbol_hints"]["function_context"] for a in arts("tools.py", py)] == ["a", "b"]
    txt = "USER: Please summarise the report now.\nASSISTANT: please summarise the report now!\n"
    assert [a["detected_pattern"] for a in arts("chat.txt", txt)] == ["user_marker"]


def dep_art(content):
    out = [a for a in arts("svc.py", content) if a["type"] == "dependency_extraction"]
    assert len(out) <= 1
    return out[0] if out else None


def test_dependency_extraction_and_hints():
    content = (
        "import os\nfrom llama_index.core import Settings\n"
        'Settings.llm = OpenAI(model="gpt-4o-mini")\n'
        'cfg = {"model": "other"}\n'
        'docs = "https://example.com/docs"\n'
        'URL = "https://host.example/v1/api/chat"\n'
        'load_prompts_md("prompts/a.md")\nload_prompts_md("prompts/a.md")\nload_prompts_md()\n'
        'def load_prompts_md(path="prompts/default.md"):\n    pass\n'
    )
    a = dep_art(content)
    assert list(a) == DEP_KEYS + ["model_hint", "llm_endpoint", "references_files"]
    assert a["dependencies"] == ["os", "llama_index.core"]
    assert a["dependencies_stdlib_flags"] == [True, False]
    assert a["hashes"] == gp.compute_hashes("os\nllama_index.core", normalize=False)
    assert a["model_hint"] == "gpt-4o-mini"
    assert a["llm_endpoint"] == "https://host.example/v1/api/chat"
    assert a["references_files"] == ["prompts/a.md", "prompts/a.md", "prompts/default.md"]
    assert a["symbol_hints"]["function_context"] is None


@pytest.mark.parametrize("text,endpoint,provider", [
    ('x = "http://localhost:11434/api/generate"', "http://localhost:11434/api/generate", "ollama"),
    ('x = "http://10.0.0.2:11434/api/chat"', "http://10.0.0.2:11434/api/chat", "ollama"),
    ('x = "https://api.openai.com/v1"', "https://api.openai.com/v1", "openai"),
    ('x = "https://api.anthropic.com/v1/messages"', "https://api.anthropic.com/v1/messages", "anthropic"),
    ('x = "https://llm.example.org/v1"', "https://llm.example.org/v1", None),
    ("x = 1", None, None),
])
def test_endpoint_and_provider(text, endpoint, provider):
    a = dep_art("import json\n" + text + "\n")
    assert a.get("llm_endpoint") == endpoint
    assert a.get("llm_provider_hint") == provider
    assert "references_files" not in a and "model_hint" not in a


def test_python_file_without_imports_has_no_dependency_artifact():
    assert dep_art('URL = "https://api.openai.com/v1"\nload_prompts_md("p.md")\n') is None


def ref_endpoint(text):
    for pat in (r'(https?://localhost:\d+[^\s"\']*)', r'(https?://[^\s"\']*api[^\s"\']*)',
                r'(https?://[^\s"\']+\.(?:com|org|net|ai)[^\s"\']*)'):
        m = re.search(pat, text)
        if m:
            return m.group(1)
    return None


def ref_model(text):
    for pat in (r'Settings\s*\.\s*llm\s*=\s*OpenAI\s*\(\s*model\s*=\s*["\']([\w\-]+)["\']',
                r'["\']model["\']\s*:\s*["\']([^"\']+)["\']'):
        m = re.search(pat, text)
        if m:
            return m.group(1)
    return None


HINT_PIECES = ["http://", "https://", "http", "s", "://", "api", "ap", ".com", ".ai", ".a", ".org", "x", " ", '"',
               "'", "\n", "localhost:", "11434", "/", ".", "\u2003", "é", "httpapi", "model", "'model'", '"model"',
               ":", " : ", "gpt-4", "Settings.llm = OpenAI(model=", "\t"]


def ref_references(text):
    refs = re.findall(r'load_prompts_md\s*\(\s*["\']([^"\']+)["\']\s*\)', text)
    if re.search(r"load_prompts_md\s*\(\s*\)", text):
        m = re.search(r'def\s+load_prompts_md\s*\([^)]*=\s*["\']([^"\']+)["\']', text)
        if m:
            refs.append(m.group(1))
    return refs or None


REF_PIECES = ["def", " ", "\n", "load_prompts_md", "load_prompts_md('e.md')", "load_prompts_md( \"f.md\" )", "(", ")", "=", "'", '"', "x", "p.md", "load_prompts_md()",
              "def load_prompts_md(", "a=", "='d.md'", "\t", ","]


def test_prompt_file_references_match_python_re():
    rng = random.Random(7)
    cases = ["load_prompts_md()\n" + "def load_prompts_md(" * 3000 + "x=", "load_prompts_md()" + "def load_prompts_md(a='" * 2000]
    cases += ["".join(rng.choice(REF_PIECES) for _ in range(rng.randint(0, 30))) for _ in range(4000)]
    hits = 0
    for text in cases:
        a = dep_art("import os\n" + text)
        assert a.get("references_files") == ref_references(text), text
        hits += "references_files" in a
    assert hits > 200


def test_endpoint_and_model_scans_match_python_re():
    rng = random.Random(11)
    cases = ["http://" * 2000 + "x.com", "https://" + "a" * 5000 + " http://api", "http://x" * 3000,
             "'model': '" * 2000 + "x", "'model':'" + "y" * 5000]
    cases += ["".join(rng.choice(HINT_PIECES) for _ in range(rng.randint(0, 30))) for _ in range(4000)]
    for text in cases:
        a = dep_art("import os\n" + text)
        assert a.get("llm_endpoint") == ref_endpoint("import os\n" + text), text
        assert a.get("model_hint") == ref_model("import os\n" + text), text


SETTINGS_PIECES = ["Settings", "BaseSettings", " ", "\u2003", "\n", ".", "llm", "=", "OpenAI", "(", "model",
                   '"', "'", "gpt-4o", "x", "Settings.llm", "Settings .llm = OpenAI(model='m')",
                   "Settings.\u2003llm = OpenAI( model = \"n\" )", "Settings\n.\nllm=OpenAI(model='o')"]


def test_model_pattern_matches_python_re_around_settings():
    # Texts where "Settings" stands often, followed by the pattern's start or
    # by something else: the model hint is the pattern's own first match.
    rng = random.Random(13)
    hits = 0
    for _ in range(3000):
        text = "".join(rng.choice(SETTINGS_PIECES) for _ in range(rng.randint(0, 30)))
        a = dep_art("import os\n" + text)
        assert a.get("model_hint") == ref_model("import os\n" + text), text
        hits += "model_hint" in a
    assert hits > 100


def test_config_schema_dependency_and_compliance_files():
    cfg, = arts("config/app.yaml", "model: x\nparams:\n  t: 1\n")
    assert list(cfg) == BASE_KEYS and cfg["type"] == "config_file"
    assert cfg["config_keys"] == ["model", "params"]
    assert list(cfg["hashes"]) == ["raw_hash", "normalized_hash"]
    schema, = arts("db/schema.sql", "CREATE TABLE users (id int);")
    assert schema["entities"] == ["users"] and list(schema["hashes"]) == ["raw_hash", "normalized_hash"]
    dep, = arts("Pipfile", "[packages]\nrequests = '*'\n")
    assert list(dep) == DEP_KEYS and dep["type"] == "dependency_file"
    assert dep["dependencies"] == dep["dependencies_stdlib_flags"] == []
    assert list(dep["hashes"]) == ["raw_hash"]
    readme, = arts("README.md", "Privacy and security notes. Licensed MIT.")
    assert readme["type"] == "compliance_file"
    assert readme["compliance_tags"] == ["license", "privacy", "security", "readme"]
    assert list(readme["hashes"]) == ["raw_hash"]
    assert readme["symbol_hints"] is cfg["symbol_hints"] or readme["symbol_hints"]["file_name"] == "README"


def test_sibling_functions_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(gp, "classify_file_type", lambda path: "config_file")
    monkeypatch.setattr(gp, "extract_config_keys", lambda content, path: ["patched"])
    out = arts("anything.bin", "x")
    assert [(a["type"], a["config_keys"]) for a in out] == [("config_file", ["patched"])]
    monkeypatch.setattr(gp, "find_variable_for_block", lambda content, block: "SECRET_KEY")
    monkeypatch.setattr(gp, "classify_file_type", lambda path: "text_file")
    assert arts("notes.txt", "SYSTEM: You are a careful assistant that answers.") == []


NATIVE_HINTS = gp.extract_symbolic_hints
SIBLING_SOURCE = "import os\nSYSTEM_PROMPT = 1\n" + FILLER + PY_BLOCKS


def _block_hashes(text, normalize=True, template_normalize=False):
    return {"raw_hash": "patched"}


# A replacement of each sibling the assembly calls for a Python file, and what
# the artifacts then show of it.
SIBLING_REPLACEMENTS = [
    ("extract_symbolic_hints",
     lambda content, path, ftype: dict(NATIVE_HINTS(content, path, ftype), file_name="p"),
     lambda out: out and all(a["symbol_hints"]["file_name"] == "p" for a in out)),
    ("extract_prompt_blocks", lambda content, path: [],
     lambda out: [a["type"] for a in out] == ["dependency_extraction"]),
    ("extract_dependencies", lambda content, path: (["zz"], [False]),
     lambda out: [a["dependencies"] for a in out if a["type"] == "dependency_extraction"] == [["zz"]]),
    ("compute_hashes", _block_hashes,
     lambda out: len(out) == 3 and all(a["hashes"] == {"raw_hash": "patched"} for a in out)),
    ("is_denylisted_identifier", lambda name: True,
     lambda out: [a["type"] for a in out] == ["dependency_extraction"]),
    ("classify_file_type", lambda path: "other_file", lambda out: out == []),
]


@pytest.mark.parametrize("name,replacement,shows", SIBLING_REPLACEMENTS, ids=[c[0] for c in SIBLING_REPLACEMENTS])
def test_replaced_siblings_of_python_file_assembly_are_called(monkeypatch, name, replacement, shows):
    # Each sibling runs natively while the module holds its own; a replacement
    # is called instead, with the arguments the module's own would get.
    calls = []

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return replacement(*args, **kwargs)

    before = arts("app.py", SIBLING_SOURCE)
    assert [a["type"] for a in before] == ["prompt_block", "prompt_block", "dependency_extraction"]
    monkeypatch.setattr(gp, name, spy)
    out = arts("app.py", SIBLING_SOURCE)
    assert calls and shows(out), out
    if name == "compute_hashes":
        assert {"normalize": False} in calls and {"normalize": True, "template_normalize": True} in calls
    monkeypatch.undo()
    assert arts("app.py", SIBLING_SOURCE) == before


def test_replaced_normalisation_is_called_for_every_normalised_hash(monkeypatch):
    # Each prompt block's text is normalised for de-duplication and again for
    # its artifact's hashes: a replacement sees both, and what it returns is hashed.
    texts = [b["content"] for b in gp.extract_prompt_blocks(SIBLING_SOURCE, "app.py")]
    assert len(texts) == 2
    calls = []

    def normalize(text):
        calls.append(text)
        return "same for all"

    monkeypatch.setattr(gp, "normalize_text", normalize)
    out = arts("app.py", SIBLING_SOURCE)
    assert sorted(calls) == sorted(texts * 2)
    assert [a["hashes"]["normalized_hash"] for a in out if a["type"] == "prompt_block"] == [
        gp.sha256_text("same for all")] * 2
