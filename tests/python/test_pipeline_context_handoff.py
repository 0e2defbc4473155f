"""The merged context handed from the merger to the classifier in memory within
one pipeline run: the feature file stays byte for byte what reading
context.json gives, and the file is read whenever the objects might differ
from it."""

import copy
import gc
import json
import os

import pytest

from kestrix.scanner import pipeline as pl
from kestrix.scanner.core import merger as mg
from kestrix.scanner.core import stage1_classifier as sc
from pipeline_support import SLOTS, StageCall, thread_state

KIND = "context.json"


AGENT = '''from openai import OpenAI

client = OpenAI()


def retrieve_docs(query):
    return [query]


class SupportAgent:
    def run(self, question):
        docs = retrieve_docs(question)
        return client.chat.completions.create(
            model="gpt-4o", messages=[{"role": "user", "content": f"{docs} {question}"}])

    def judge(self, answer):
        return client.chat.completions.create(
            model="gpt-4o", messages=[{"role": "user", "content": "Rate this answer: " + answer}])
'''

APP = '''from openai import OpenAI

client = OpenAI()


def answer(question):
    return client.chat.completions.create(model="gpt-4o", messages=[{"role": "user", "content": question}])
'''

PROMPTS = 'SYSTEM_PROMPT = """You are a support agent for Caf\\u00e9 \u00e9t\u00e9. Answer politely."""\n'

REPOS = {
    "agent, helper and prompts": {"app/agent.py": AGENT, "app/prompts.py": PROMPTS, "README.md": "# Acme\n"},
    "one module": {"main.py": APP},
    "no features": {"notes.md": "nothing to scan\n"},
}


def make_repo(root, files):
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text, encoding="utf-8")
    return root


@pytest.fixture
def repo(tmp_path):
    return make_repo(tmp_path / "repo", REPOS["agent, helper and prompts"])


def read_alone(context, tmp_path):
    """The feature file the classifier writes from the context file, with no run open."""
    out = tmp_path / "alone.json"
    sc.run_classifier(str(context), str(out))
    return out.read_bytes()


def Classifier(monkeypatch, before=None):
    """The pipeline's classifier call, watched (see StageCall)."""
    return StageCall(monkeypatch, pl, "run_classifier", "context_path", KIND, before)


@pytest.mark.parametrize("files", REPOS.values(), ids=REPOS.keys())
def test_feature_file_is_the_same_with_the_context_handed_on(tmp_path, monkeypatch, files):
    call = Classifier(monkeypatch)
    out = tmp_path / "out"
    pl.run_local_pipeline(make_repo(tmp_path / "repo", files), out)
    assert call.left is not None, "the merger left its context"
    assert call.left[1] == json.loads((out / KIND).read_text())
    assert call.after == {}, "the classifier took it"
    assert (out / "feature.json").read_bytes() == read_alone(out / KIND, tmp_path)


def test_handed_containers_are_left_out_of_the_collector(tmp_path, monkeypatch, repo):
    """Nothing but the document holds them, and they form no cycle: no collection
    between the stages walks them."""
    tracked = []

    def look(context_path, slots):
        doc = slots[KIND][1]
        artifacts = doc["gitingest_data"]["artifacts"]
        assert artifacts, "the fixture gives digest artifacts"
        containers = [doc["ast_nodes"], doc["links"], doc["gitingest_data"], *doc["ast_nodes"],
                      artifacts, *artifacts, *(a["symbol_hints"] for a in artifacts)]
        tracked.extend(gc.is_tracked(c) for c in containers)

    Classifier(monkeypatch, look)
    pl.run_local_pipeline(repo, tmp_path / "out")
    assert tracked and not any(tracked)


def node(node_id, qualified_name, cls=None, **extra):
    return {"node_id": node_id, "qualified_name": qualified_name, "repo_relative_path": "app/a.py",
            "class_context": cls, **extra}


def aliased_nodes():
    shared_calls = [{"kind": "retriever"}]
    helper = node("h", "search_tool", calls=shared_calls)
    return [node("c", "Bot", "Bot", calls=shared_calls), helper, helper, node("m", "Bot.run", "Bot", function="Bot.run")]


def aliased_links():
    link = {"ast_node_id": "c", "gitingest_artifact_id": "git:judge.md"}
    return [link, link, {"ast_node_id": "h", "gitingest_artifact_id": "x"}]


DOCS = {
    "plain": {"ast_nodes": [node("a", "run_judge"), node("b", "Bot.run", "Bot")], "links": []},
    "one node twice": {"ast_nodes": aliased_nodes(), "links": []},
    "one link twice": {"ast_nodes": aliased_nodes(), "links": aliased_links()},
    "one list for both": (lambda nodes: {"ast_nodes": nodes, "links": nodes})(aliased_nodes()),
    "other members": {"stats": {"n": 1}, "links": aliased_links(), "gitingest_data": {"artifacts": [1.5, -0.0]},
                      "ast_nodes": aliased_nodes()},
}


@pytest.mark.parametrize("doc", DOCS.values(), ids=DOCS.keys())
def test_classifier_reads_the_objects_left_and_leaves_them_alone(tmp_path, monkeypatch, repo, doc):
    before = copy.deepcopy(doc)
    nodes = doc["ast_nodes"]

    def leave_doc(context_path, slots):
        slots[KIND] = (slots[KIND][0], doc)

    Classifier(monkeypatch, leave_doc)
    out = tmp_path / "out"
    pl.run_local_pipeline(repo, out)
    (tmp_path / "doc.json").write_text(json.dumps(doc, indent=2))
    assert (out / "feature.json").read_bytes() == read_alone(tmp_path / "doc.json", tmp_path)
    assert doc == before and doc["ast_nodes"] is nodes
    assert all(a is b for a, b in zip(nodes, doc["ast_nodes"]))
    if len(nodes) > 2:
        assert nodes[1] is nodes[2] and nodes[0]["calls"] is nodes[1]["calls"]


def replace_with_wrapper(monkeypatch, module, name, calls):
    original = getattr(module, name)

    def wrapper(*args, **kwargs):
        calls.append(name)
        return original(*args, **kwargs)

    monkeypatch.setattr(module, name, wrapper)


@pytest.mark.parametrize("module, name", [
    (sc, "classify_all_features"), (sc, "_feature_key_from_node"), (sc, "classify_feature"),
    (sc, "_infer_flags_from_nodes"), (sc, "_determine_feature_kind"), (json, "loads"),
])
def test_replaced_reader_reads_the_file(tmp_path, monkeypatch, repo, module, name):
    def leave_empty(context_path, slots):
        slots[KIND] = (slots[KIND][0], {"ast_nodes": [], "links": []})
        replace_with_wrapper(monkeypatch, module, name, calls)

    calls = []
    call = Classifier(monkeypatch, leave_empty)
    out = tmp_path / "out"
    pl.run_local_pipeline(repo, out)
    assert call.left is not None and call.after == {} and calls
    assert b"No features found" not in (out / "feature.json").read_bytes()
    monkeypatch.undo()
    assert (out / "feature.json").read_bytes() == read_alone(out / KIND, tmp_path)


def replace_file(path):
    doc = json.loads(path.read_text())
    doc["ast_nodes"] = doc["ast_nodes"][:1]
    (path.parent / "new.json").write_text(json.dumps(doc, indent=2))
    os.replace(path.parent / "new.json", path)


def rewrite_in_place(path):
    text = path.read_text()
    doc = json.loads(text)
    doc["ast_nodes"] = doc["ast_nodes"][:1]
    new = json.dumps(doc, indent=2)
    new += " " * (len(text) - len(new))  # the same size
    with open(path, "r+") as f:
        f.write(new)
    assert path.stat().st_size == len(text)


@pytest.mark.parametrize("change", [replace_file, rewrite_in_place])
def test_context_changed_between_the_stages_is_read_from_the_file(tmp_path, monkeypatch, repo, change):
    original = pl.run_stage1_classifier
    left = []

    def stage_put_in(context, out, verbose):
        left.append(thread_state()[SLOTS].get(KIND))
        change(context)
        return original(context, out, verbose)

    monkeypatch.setattr(pl, "run_stage1_classifier", stage_put_in)
    out = tmp_path / "out"
    pl.run_local_pipeline(repo, out)
    assert left[0] is not None, "the merger left its context"
    features = json.loads((out / "feature.json").read_text())
    assert [f["source_nodes"] for f in features] == [[json.loads((out / KIND).read_text())["ast_nodes"][0]["node_id"]]]
    assert (out / "feature.json").read_bytes() == read_alone(out / KIND, tmp_path)


def metadata_with(value):
    def change(monkeypatch):
        original = pl.run_gitingest_preprocessor

        def preprocessor(digest, out, verbose):
            path = original(digest, out, verbose)
            meta = json.loads(path.read_text())
            meta["score"] = value
            path.write_text(json.dumps(meta, indent=2))
            return path

        monkeypatch.setattr(pl, "run_gitingest_preprocessor", preprocessor)
    return change


def merge_giving(extra):
    def change(monkeypatch):
        original = mg.merge
        monkeypatch.setattr(mg, "merge", lambda *args: {**original(*args), **extra})
    return change


def loads_replaced(monkeypatch):
    original = json.loads
    monkeypatch.setattr(json, "loads", lambda *args, **kwargs: original(*args, **kwargs))


@pytest.mark.parametrize("change", [
    metadata_with(float("nan")), metadata_with(float("-inf")), metadata_with("lone \ud800"),
    merge_giving({"pair": (1, 2)}), merge_giving({}), loads_replaced,
], ids=["NaN", "infinity", "surrogate", "tuple", "merge replaced", "json.loads replaced"])
def test_context_not_held_exactly_is_read_from_the_file(tmp_path, monkeypatch, repo, change):
    change(monkeypatch)
    call = Classifier(monkeypatch)
    out = tmp_path / "out"
    pl.run_local_pipeline(repo, out)
    assert call.left is None
    assert (out / "feature.json").read_bytes() == read_alone(out / KIND, tmp_path)


def fail_in_classification(monkeypatch):
    def broken(data):
        raise RuntimeError("classification broke")
    monkeypatch.setattr(sc, "classify_all_features", broken)


def fail_before_classifier(monkeypatch):
    def broken(context, out, verbose):
        assert thread_state()[SLOTS].get(KIND) is not None
        raise RuntimeError("stage broke")
    monkeypatch.setattr(pl, "run_stage1_classifier", broken)


@pytest.mark.parametrize("fail", [None, fail_in_classification, fail_before_classifier])
def test_nothing_is_left_after_the_run(tmp_path, monkeypatch, repo, fail):
    if fail:
        fail(monkeypatch)
        with pytest.raises(RuntimeError, match="broke"):
            pl.run_local_pipeline(repo, tmp_path / "out")
    else:
        pl.run_local_pipeline(repo, tmp_path / "out")
    assert SLOTS not in thread_state()


@pytest.mark.parametrize("name", ["_feature_key_from_node", "classify_feature", "_infer_flags_from_nodes",
                                  "_determine_feature_kind"])
def test_removed_function_that_nothing_calls(tmp_path, monkeypatch, name):
    monkeypatch.delattr(sc, name)
    out = tmp_path / "out"
    pl.run_local_pipeline(make_repo(tmp_path / "repo", REPOS["no features"]), out)
    assert json.loads((out / "feature.json").read_text())[0]["error"] == "No features found in input"
