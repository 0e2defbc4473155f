"""The merge of the scan merger: identifiers, de-duplication, links, quality gates, order and statistics."""

import gc
import random
import re
from datetime import datetime

import pytest

from kestrix.scanner.core import merger as m

H = "0123456789abcdef" * 4


def art(path, type="prompt_block", qv=None, names=(), pattern="quoted_string", **extra):
    a = {"path": path, "symbol_hints": {"repo_relative_path": path, "variable_names": list(names),
                                       "function_context": None, "qualified_var": qv},
         "type": type}
    if type == "prompt_block":
        a["detected_pattern"] = pattern
    a["hashes"] = {"raw_hash": H}
    a.update(extra)
    return a


def node(node_id, **fields):
    return {"node_id": node_id, **fields}


def test_empty_inputs():
    digest = {"stage": "external_metadata", "summary": {"total_files": 0}}
    doc = m.merge([], digest, "a.jsonl", "g.json")
    assert list(doc) == ["scan_version_id", "ast_source", "gitingest_source", "ast_nodes", "gitingest_data",
                         "links", "stats"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?_[0-9a-f]{8}", doc["scan_version_id"])
    stamp = datetime.fromisoformat(doc["scan_version_id"].rsplit("_", 1)[0])
    assert abs((datetime.utcnow() - stamp).total_seconds()) < 60
    assert doc["scan_version_id"] != m.merge([], {}, "a", "g")["scan_version_id"]
    assert list(digest) == ["stage", "summary", "artifacts"] and digest["artifacts"] == []
    assert doc["links"] == [] and doc["stats"] == dict.fromkeys(
        ["ast_nodes", "gitingest_artifacts", "links_total", "links_hard", "links_soft"], 0)


def test_identifiers_and_deduplication_work_on_the_callers_objects():
    arts = [
        art("src/app.py", qv="app.SYSTEM_PROMPT", pattern="quoted_string"),                  # 0, key (src/app.py, SYSTEM_PROMPT)
        art("src/app.py", type="dependency_extraction", qv="app.SYSTEM_PROMPT", artifact_id=None),  # 1
        art("src/app.py", qv="app.SYSTEM_PROMPT", pattern="triple_quoted_string"),           # 2, same key, wins
        art("src/app.py", qv="cfg.API_KEY_PROMPT"),                                          # 3, denylisted
        art("src/app.py", type="config_file", qv="cfg.API_KEY"),                             # 4, other types stay
        art("a.md", names=["X"], pattern="markdown_section"),                                # 5
        art("a.md", names=["X"], pattern="markdown_section"),                                # 6, same key, first stays
        {"type": "prompt_block", "detected_pattern": "xml_user"},                            # 7
    ]
    digest = {"stage": "external_metadata", "summary": {"prompt_blocks": 99}, "artifacts": arts, "source": "s"}
    nodes = [node("n")]
    doc = m.merge(nodes, digest, "a", "g")
    assert doc["gitingest_data"] is digest and doc["ast_nodes"] is nodes
    assert list(digest) == ["stage", "summary", "artifacts", "source"] and digest["summary"] == {"prompt_blocks": 99}
    merged = digest["artifacts"]
    assert [a["artifact_id"] for a in merged] == [
        None, "git:src/app.py:config_file#API_KEY", "git:src/app.py:prompt_block#SYSTEM_PROMPT",
        "git:a.md:prompt_block#X", "git:unknown_7:prompt_block#7"]
    assert merged[2] is arts[2] and merged[3] is arts[5]
    assert arts[0]["artifact_id"] == "git:src/app.py:prompt_block#SYSTEM_PROMPT"  # written before the drop
    assert list(arts[3])[-1] == "artifact_id"
    assert doc["stats"]["gitingest_artifacts"] == 5


def test_null_hints_and_hashes_are_absent():
    arts = [art("b.py", qv="b.Q", symbol_hints=None, hashes=None), art("a.py", qv="a.Q")]
    arts[0]["symbol_hints"] = None
    arts[0]["hashes"] = None
    nodes = [node("n1", prompt_reference="Q"), node("n2", raw_hash=H), node("n3", function_context="f")]
    doc = m.merge(nodes, {"artifacts": arts}, "a", "g")
    assert [(l["ast_node_id"], l["gitingest_artifact_id"]) for l in doc["links"]] == [
        ("n1", "git:a.py:prompt_block#Q"), ("n2", "git:a.py:prompt_block#Q")]
    assert arts[0]["artifact_id"] == "git:b.py:prompt_block#0"


def test_equal_evidence_prefers_the_prompt_block():
    # The file's dependency artifact comes first in the merged list and names the same symbol.
    arts = [art("app.py", qv="app.SYSTEM_PROMPT"), art("app.py", type="dependency_extraction", qv="app.SYSTEM_PROMPT")]
    for _ in range(5):
        digest = {"artifacts": [dict(a, symbol_hints=dict(a["symbol_hints"])) for a in arts]}
        doc = m.merge([node("n", prompt_reference="SYSTEM_PROMPT", prompt_file="app.py")], digest, "a", "g")
        assert [l["gitingest_artifact_id"] for l in doc["links"]] == ["git:app.py:prompt_block#SYSTEM_PROMPT"]


def test_links_are_unique_per_pair_and_sorted():
    arts = [art("p/a.md", names=[], references_files=["x.md#S"]), art("b.py", qv="b.Zed"), art("c.py", qv="c.alpha")]
    nodes = [
        node("n2", prompt_reference="alpha"),
        node("n1", prompt_reference="Zed"),
        node("n1", prompt_reference="Zed"),                                   # same id, same artifact: one link
        node("n0", prompt_file="p/a.md", repo_relative_path="src/x.py", prompt_reference="S"),  # soft
    ]
    doc = m.merge(nodes, {"artifacts": arts}, "a", "g")
    assert [(l["ast_node_id"], l["link_confidence"]) for l in doc["links"]] == [
        ("n1", "hard"), ("n2", "hard"), ("n0", "soft")]
    assert doc["stats"] == {"ast_nodes": 4, "gitingest_artifacts": 3, "links_total": 3, "links_hard": 2,
                            "links_soft": 1}


def test_merge_calls_the_module_functions_of_the_moment(monkeypatch):
    arts = [art("b.py", qv="b.Q")]
    seen = []
    original = m.choose_best_links

    def spy(candidates):
        seen.append(len(candidates))
        return original(candidates)

    monkeypatch.setattr(m, "choose_best_links", spy)
    monkeypatch.setattr(m, "is_non_prompt", lambda a: False)
    doc = m.merge([node("n", prompt_reference="Q"), node("k")], {"artifacts": arts}, "a", "g")
    assert seen == [1, 0] and len(doc["links"]) == 1
    monkeypatch.setattr(m, "validate_links", lambda *a: (_ for _ in ()).throw(ValueError("gate")))
    with pytest.raises(ValueError, match="^gate$"):
        m.merge([node("n", prompt_reference="Q")], {"artifacts": [art("b.py", qv="b.Q")]}, "a", "g")


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_state_is_restored(enabled):
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        m.merge([node("n")], {"artifacts": [art("a.py")]}, "a", "g")
        assert gc.isenabled() is enabled
        with pytest.raises(AttributeError):
            m.merge([], [], "a", "g")
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_non_object_digest_fails_before_any_identifier():
    arts = [art("a.py")]
    with pytest.raises(AttributeError):
        m.merge([], arts, "a", "g")
    assert "artifact_id" not in arts[0]


def link(nid, aid, confidence="hard", types=("symbol_match",)):
    return {"ast_node_id": nid, "gitingest_artifact_id": aid, "link_confidence": confidence,
            "evidence": [{"type": t, "value": True} for t in types]}


NODES = [{"node_id": "n"}, {"node_id": "o"}, {}]
ARTS = [{"artifact_id": "a"}, {"artifact_id": "b"}]


@pytest.mark.parametrize("links,message", [
    ([], None),
    ([link("x", "zz")], "Link references unknown AST node: x"),
    ([link("n", "zz")], "Link references unknown artifact: zz"),
    ([link("n", "a"), link("o", "a"), link("n", "a", "soft")], "Duplicate link found: ('n', 'a')"),
    ([link("n", "a", types=("path_match", "path_match_basename_only", "path_match"))],
     "Hard link missing required evidence: n -> a, evidence types: {'path_match', 'path_match_basename_only'}"),
    ([link("n", "a", types=())], "Hard link missing required evidence: n -> a, evidence types: set()"),
    ([link("n", "a", "soft", ("path_match",)), link(None, "b", types=("raw_hash_equal",))], None),
])
def test_validate_links(links, message):
    if message is None:
        assert m.validate_links(links, NODES, ARTS) is None
    else:
        with pytest.raises(ValueError) as err:
            m.validate_links(links, NODES, ARTS)
        assert str(err.value) == message


def test_validate_links_missing_fields_are_lookup_errors():
    with pytest.raises(KeyError):
        m.validate_links([{"ast_node_id": "n", "gitingest_artifact_id": "a"}], NODES, ARTS)
    with pytest.raises(KeyError):
        m.validate_links([{"ast_node_id": "n", "gitingest_artifact_id": "a", "link_confidence": "hard",
                           "evidence": [{"value": 1}]}], NODES, ARTS)


def random_inputs(rng, n_nodes, n_files):
    """Artifacts and nodes where most nodes have no index hit and find evidence by function, hash or section."""
    hashes = [format(rng.getrandbits(256), "064x") for _ in range(12)]
    arts = []
    for f in range(n_files):
        path = f"pkg{f % 3}/m{f}.{'md' if f % 4 == 0 else 'py'}"
        for k in range(rng.randint(1, 3)):
            a = art(path, type=rng.choice(["prompt_block", "prompt_block", "dependency_extraction", "config_file"]),
                    qv=rng.choice([None, f"m{f}.V{k}", f"m{f}.API_KEY"]), names=rng.choice([[], [f"S{k}"], ["", None]]))
            a["symbol_hints"]["function_context"] = rng.choice([None, "", f"F{k}", "Agent"])
            a["hashes"] = rng.choice([{}, {"raw_hash": rng.choice(hashes)},
                                      {"normalized_hash": rng.choice(hashes), "template_normalized_hash": rng.choice(hashes)}])
            if rng.random() < 0.1:
                a["raw_hash"] = rng.choice(hashes)[:16]
            if rng.random() < 0.2:
                a["references_files"] = [f"x.md#R{k}", "y.md", "z.md#"]
            if rng.random() < 0.05:
                a["symbol_hints"] = None
            arts.append(a)
    nodes = []
    for i in range(n_nodes):
        f = rng.randrange(n_files * 2)
        # a path written with backslashes and ".." finds no index key but matches in canonical form
        path = rng.choice([None, "", f"pkg{f % 3}/m{f}.py", f"other/m{f}.md", f"pkg{f % 3}\\x\\..\\m{f}.md"])
        nodes.append(node(
            f"n{i % (n_nodes - 3)}", repo_relative_path=path, prompt_file=rng.choice([None, path, f"z/m{f}.md"]),
            prompt_reference=rng.choice([None, "", f"S{i % 3}", f"V{i % 3}", f"R{i % 3}", "nothing"]),
            qualified_name=rng.choice([None, f"F{i % 3}", "x.Agent"]), function_context=rng.choice([None, "Agent", "F1"]),
            raw_hash=rng.choice([None, rng.choice(hashes)[:16]]), normalized_hash=rng.choice([None, rng.choice(hashes)]),
            template_normalized_hash=rng.choice([None, rng.choice(hashes)[:16], rng.choice(hashes)[:12]])))
    return nodes, {"artifacts": arts}


def test_artifact_fields_of_the_wrong_kind_fail_for_a_node_without_index_hits():
    arts = [art("a.py", qv="a.Q"), art("b.py", hashes=["x"])]
    assert m.merge([node("n", prompt_reference="Q")], {"artifacts": arts}, "a", "g")["links"]
    with pytest.raises(AttributeError):
        m.merge([node("n", raw_hash=H)], {"artifacts": [art("a.py"), art("b.py", hashes=["x"])]}, "a", "g")


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_indexed_merge_equals_the_per_node_search(monkeypatch, seed):
    nodes, digest = random_inputs(random.Random(seed), 300, 40)
    slow_nodes, slow_digest = random_inputs(random.Random(seed), 300, 40)
    fast = m.merge(nodes, digest, "a", "g")
    original = m.link_candidates
    monkeypatch.setattr(m, "link_candidates", lambda *args: original(*args))
    slow = m.merge(slow_nodes, slow_digest, "a", "g")
    assert fast["links"] == slow["links"] and fast["gitingest_data"] == slow["gitingest_data"]
    assert fast["stats"]["links_total"] > 30


@pytest.mark.parametrize("first_paths, later_paths, linked", [
    # the later node's file is the second one the first node looked up, or the first
    ({"prompt_file": "a.py", "repo_relative_path": "b.py"}, {"repo_relative_path": "b.py"}, False),
    ({"prompt_file": "b.py", "repo_relative_path": "a.py"}, {"repo_relative_path": "b.py"}, False),
    ({"prompt_file": "a.py", "repo_relative_path": "b.py"}, {"repo_relative_path": "a.py"}, True),
    ({"prompt_file": "b.py", "repo_relative_path": "a.py"}, {"repo_relative_path": "a.py"}, True),
])
def test_a_path_looked_up_again_gives_its_own_artifacts(monkeypatch, first_paths, later_paths, linked):
    """Nodes of one file look its artifacts up again and again; a later node
    sees the artifacts of its own paths only, whatever an earlier node looked
    up alongside them."""
    def inputs():
        arts = [art("a.py", hashes={"raw_hash": H}), art("b.py", hashes={"raw_hash": "f" * 64})]
        nodes = [node("first", **first_paths),
                 # the hash and the prompt file's name agree with the artifact of a.py only
                 node("later", prompt_file="elsewhere/a.py", raw_hash=H, **later_paths)]
        return nodes, {"artifacts": arts}
    fast = m.merge(*inputs(), "a", "g")
    original = m.link_candidates
    monkeypatch.setattr(m, "link_candidates", lambda *args: original(*args))
    slow = m.merge(*inputs(), "a", "g")
    assert fast["links"] == slow["links"]
    assert [(l["ast_node_id"], l["gitingest_artifact_id"]) for l in fast["links"]] == (
        [("later", "git:a.py:prompt_block#0")] if linked else [])


@pytest.mark.parametrize("seed", range(4))
def test_nodes_the_loader_makes_link_as_any_others(seed):
    """Nodes as normalisation makes them (its ten keys first, in order) link
    as the same nodes with their keys in another order."""
    rng = random.Random(seed)
    nodes, digest = repeated_symbol_inputs(rng, 400, 120)
    pool = sorted({v for a in digest["artifacts"] for v in (a.get("hashes") or {}).values() if isinstance(v, str)})
    # some nodes carry their hashes under the other keys only
    made = [m._normalize_ast_node(dict(n, raw_hash=None, normalized_hash=None, prompt_hash=rng.choice(pool),
                                       prompt_hash_normalized=rng.choice(pool))
                                  if i % 5 == 0 else n) for i, n in enumerate(nodes)]
    shuffled = [dict(reversed(list(n.items()))) for n in made]
    _, other_digest = repeated_symbol_inputs(random.Random(seed), 400, 120)
    fast = m.merge(made, digest, "a", "g")
    slow = m.merge(shuffled, other_digest, "a", "g")
    assert fast["links"] == slow["links"] and fast["stats"] == slow["stats"]
    assert fast["stats"]["links_hard"] > 100


class Hints(dict):
    """A dict of another type: an artifact built of one is compared in full."""


class Name(str):
    """A text of another type."""


NAMES = ["SYSTEM_PROMPT", "USER_PROMPT", "user", "header"]


def repeated_symbol_inputs(rng, n_nodes, n_files):
    """Artifacts in many files that share variable names, file names, function
    names, hashes (also by their first 16 characters only) and markdown
    sections, and nodes whose references are those common names."""
    heads = [format(rng.getrandbits(64), "016x") for _ in range(6)]
    hashes = [h + format(rng.getrandbits(64), "016x") for h in heads for _ in range(2)] + heads + ["abc", "abcd"]
    folders = ["a", "a/b", "a/b/c", "x/y", "z", "a/b/c/d/e"]
    files = []
    for f in range(n_files):
        name = rng.choice(["prompts.py"] * 3 + ["agent.py"] * 2 + [f"m{f}.py"] * 3 + ["guide.md", f"doc{f}.md"])
        files.append(f"{rng.choice(folders)}/g{f % 7}/{name}" if rng.random() < 0.8 else name)
    arts = []
    for f, path in enumerate(files):
        stem = path.rsplit("/", 1)[-1].split(".")[0]
        for k in range(rng.randint(1, 4)):
            var = rng.choice(NAMES)
            a = art(rng.choice([path, path, "./" + path, path.replace("/", "\\")]),
                    type=rng.choice(["prompt_block"] * 4 + ["config_file", "dependency_extraction"]),
                    qv=rng.choice([f"{stem}.{var}", var, None, f"{stem}.{var}_{k}"]),
                    names=rng.choice([[], [var], [var, rng.choice(NAMES)], ["", None], [f"{var} "]]),
                    pattern=rng.choice(["quoted_string", "triple_quoted_string"]))
            a["symbol_hints"]["repo_relative_path"] = rng.choice([path, path, "./" + path, "", None])
            a["symbol_hints"]["function_context"] = rng.choice([None, "", "build", "Agent", "Agent.run"])
            a["hashes"] = rng.choice([{}, {"raw_hash": rng.choice(hashes)},
                                      {"normalized_hash": rng.choice(hashes),
                                       "template_normalized_hash": rng.choice(hashes)}])
            if rng.random() < 0.1:
                a["raw_hash"] = rng.choice(hashes)
            if path.endswith(".md"):
                # sections are mostly other names
                if rng.random() < 0.7:
                    a["symbol_hints"]["variable_names"] = [rng.choice(["Intro", "Usage"])]
                if rng.random() < 0.5:
                    a["references_files"] = [f"x.md#{rng.choice(NAMES + ['Intro'] * 4)}", "y.md", "z.md#"]
            r = rng.random()
            if r < 0.03:
                a["symbol_hints"]["variable_names"] = tuple(a["symbol_hints"]["variable_names"])
            elif r < 0.06:
                a["symbol_hints"] = Hints(a["symbol_hints"])
            elif r < 0.09 and a["symbol_hints"]["qualified_var"]:
                a["symbol_hints"]["qualified_var"] = Name(a["symbol_hints"]["qualified_var"])
            elif r < 0.12:
                a = Hints(a)
            elif r < 0.14 and arts:
                a["artifact_id"] = rng.choice(arts).get("artifact_id", "git:x")
            arts.append(a)
    nodes = []
    for i in range(n_nodes):
        path = rng.choice(files + [None, "", "other/prompts.py", "elsewhere/agent.py", "q/guide.md"])
        if path and rng.random() < 0.3:
            # ".." after a backslash: no index key, but the same canonical path
            path = rng.choice(["./" + path, path.replace("/", "\\"), "a/../" + path, "q\\..\\" + path])
        ref = rng.choice(NAMES * 4 + [None, "", "nothing", " user", "user name", Name("user")])
        if rng.random() < 0.4:
            # the symbol alone decides, or the symbol and the prompt file (its name, or all of it
            # where the index finds nothing under the path as written)
            other = rng.choice(files)
            nodes.append(node(f"n{i % (n_nodes - 5)}", prompt_reference=rng.choice(NAMES),
                              prompt_file=rng.choice([None, path, "x\\..\\" + other, other])))
            continue
        nodes.append(node(
            f"n{i % (n_nodes - 5)}", repo_relative_path=rng.choice([path, path, None]),
            prompt_file=rng.choice([path, path, None, rng.choice(files)]), prompt_reference=ref,
            qualified_name=rng.choice([None, "build", "Agent.run", "x.build"]),
            function_context=rng.choice([None, "Agent", "build"]),
            raw_hash=rng.choice([None, rng.choice(hashes)]), normalized_hash=rng.choice([None, rng.choice(hashes)]),
            template_normalized_hash=rng.choice([None, None, rng.choice(hashes)])))
    return nodes, {"artifacts": arts}


@pytest.mark.parametrize("seed", range(12))
def test_repeated_symbols_link_as_the_per_node_search_does(monkeypatch, seed):
    """Common names over many files: the merge compares a node in full only
    with the artifacts that may decide its links, and links exactly as a
    comparison with every artifact listed under its keys."""
    n_nodes, n_files = (400, 120) if seed % 3 else (1500, 400)
    nodes, digest = repeated_symbol_inputs(random.Random(seed), n_nodes, n_files)
    slow_nodes, slow_digest = repeated_symbol_inputs(random.Random(seed), n_nodes, n_files)
    fast = m.merge(nodes, digest, "a", "g")
    original = m.link_candidates
    monkeypatch.setattr(m, "link_candidates", lambda *args: original(*args))
    slow = m.merge(slow_nodes, slow_digest, "a", "g")
    assert fast["links"] == slow["links"] and fast["gitingest_data"] == slow["gitingest_data"]
    assert fast["stats"] == slow["stats"]
    kinds = {e["type"] for link in fast["links"] for e in link["evidence"]}
    assert fast["stats"]["links_hard"] > n_nodes // 4 and {"symbol_match", "path_match_basename_only",
                                                          "function_match"} <= kinds
