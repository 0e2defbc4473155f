"""Exclusions, indices, evidence predicates, link candidates and link choice of the scan merger."""

import pytest

from kestrix.scanner.core import merger as m

H64 = "0123456789abcdef" + "a" * 48


def art(path="src/app.py", type="prompt_block", qv=None, names=(), fc=None, rel=..., hashes=None, **extra):
    a = {"path": path, "symbol_hints": {"repo_relative_path": path if rel is ... else rel, "variable_names": list(names),
                                       "function_context": fc, "qualified_var": qv}, "type": type,
         "hashes": hashes or {}}
    a.update(extra)
    return a


def node(**fields):
    n = dict.fromkeys(["node_id", "repo_relative_path", "qualified_name", "prompt_reference", "prompt_file",
                       "function_context", "node_type", "raw_hash", "normalized_hash", "template_normalized_hash"])
    n["node_id"] = "n1"
    n.update(fields)
    return n


@pytest.mark.parametrize("artifact,expected", [
    ({"path": "a.py"}, True),
    (art(type="python_file"), True),
    (art(type="config_file"), False),
    (art(qv="settings.API_KEY_PROMPT"), True),
    (art(qv="tokens.SYSTEM_PROMPT"), True),
    (art(names=["max_tokens_prompt"]), True),
    (art(names=["", "SYSTEM_PROMPT"]), False),
    (art(qv="app.__init__"), False),
    (art(names=["Stra\u00dfe_password"]), True),
    (art(symbol_hints=None), False),
])
def test_is_non_prompt(artifact, expected):
    assert m.is_non_prompt(artifact) is expected


def test_build_artifact_indices_lists_the_objects_themselves():
    a = art(qv="app.SYSTEM_PROMPT", names=["SYSTEM_PROMPT"])
    b = art(path="", rel="docs/x.md", type="compliance_file", names=["", None])
    c = art(path="./a.md", rel=None, qv="mod.")
    skipped = art(path="src/app.py", type="other_file", qv="app.X")
    paths, symbols = m.build_artifact_indices([a, b, skipped, c])
    assert list(paths) == ["src/app.py", "docs/x.md", "a.md"]
    assert [id(x) for x in paths["src/app.py"]] == [id(a), id(a)]
    assert paths["docs/x.md"] == [b] and paths["a.md"] == [c]
    assert list(symbols) == ["app.SYSTEM_PROMPT", "SYSTEM_PROMPT", "", "mod."]
    assert [id(x) for x in symbols["SYSTEM_PROMPT"]] == [id(a), id(a)]
    assert [id(x) for x in symbols[""]] == [id(b), id(b), id(c)]
    assert m.build_artifact_indices([]) == ({}, {})


@pytest.mark.parametrize("ref,hints,expected", [
    ("SYSTEM_PROMPT", {"qualified_var": "prompts.SYSTEM_PROMPT"}, "prompts.SYSTEM_PROMPT"),
    ("prompts.SYSTEM_PROMPT", {"qualified_var": "SYSTEM_PROMPT", "variable_names": []}, None),
    ("system_prompt", {"qualified_var": "prompts.SYSTEM_PROMPT"}, None),
    ("SYSTEM_PROMPT", {"qualified_var": "SYSTEM_PROMPT"}, "SYSTEM_PROMPT"),
    ("INTRO", {"qualified_var": "a.B", "variable_names": ["INTRO"]}, "INTRO"),
    ("", {"variable_names": [""]}, None),
    (None, {"variable_names": [None]}, None),
    ("X", None, None),
])
def test_symbol_match(ref, hints, expected):
    a = {"path": "p.py"} if hints is None else {"path": "p.py", "symbol_hints": hints}
    assert m.symbol_match(node(prompt_reference=ref), a) == expected


@pytest.mark.parametrize("qn,fc,art_fc,expected", [
    ("Agent.run", "Agent", "Agent", "Agent"),
    ("Agent.run", "Agent", "Agent.run", "Agent.run"),
    ("Agent.run", "Agent", None, None),
    ("", "", "", None),
    ("a.Agent.run", "Agent", "agent", None),
])
def test_function_match(qn, fc, art_fc, expected):
    assert m.function_match(node(qualified_name=qn, function_context=fc), art(fc=art_fc)) == expected


@pytest.mark.parametrize("node_fields,artifact,expected", [
    ({"raw_hash": H64[:16]}, {"hashes": {"raw_hash": H64}}, (True, False, False)),
    ({"raw_hash": H64[:16]}, {"hashes": {"raw_hash": H64[:16] + "b" * 48}}, (True, False, False)),
    ({"raw_hash": H64[:12]}, {"hashes": {"raw_hash": H64}}, (False, False, False)),
    ({"raw_hash": "abc"}, {"hashes": {"raw_hash": "abc"}}, (True, False, False)),
    ({"prompt_hash": H64[:16], "prompt_hash_normalized": H64, "template_normalized_hash": None},
     {"hashes": {"raw_hash": H64, "normalized_hash": H64, "template_normalized_hash": H64}}, (True, True, False)),
    ({"normalized_hash": H64}, {"hashes": {"raw_hash": H64}, "normalized_hash": H64}, (False, True, False)),
    ({"template_normalized_hash": H64}, {"hashes": None, "template_normalized_hash": H64}, (False, False, True)),
    ({"raw_hash": "", "prompt_hash": H64}, {"hashes": {"raw_hash": ""}, "raw_hash": H64}, (True, False, False)),
    ({}, {}, (False, False, False)),
])
def test_hash_agree(node_fields, artifact, expected):
    result = m.hash_agree(node_fields, artifact)
    assert list(result) == ["raw_hash", "normalized_hash", "template_normalized_hash"]
    assert tuple(result.values()) == expected


@pytest.mark.parametrize("path,ref,names,refs,expected", [
    ("docs/system.md", "SYSTEM", ["SYSTEM"], [], "SYSTEM"),
    ("docs/SYSTEM.MD", "SYSTEM", ["SYSTEM"], ["a.md#SYSTEM"], None),
    ("a.py", "SYSTEM", ["SYSTEM"], [], None),
    ("docs/a.md", "SYSTEM", [], ["notes.md", "guide.md#SYSTEM"], "SYSTEM"),
    ("docs/a.md", "SYSTEM", [], ["a.md#part#SYSTEM"], "SYSTEM"),
    ("docs/a.md", "SYSTEM", [], ["guide.md#SYSTEM#"], None),
    ("docs/a.md", "", [], ["guide.md#SYSTEM#"], ""),
    ("docs/a.md", None, [], ["guide.md#"], None),
    ("docs/a.md", "A", [], ["x.md#A", 5], "A"),
])
def test_section_match(path, ref, names, refs, expected):
    artifact = art(path=path, names=names, references_files=refs)
    assert m.section_match(node(prompt_reference=ref), artifact) == expected


def candidates(n, artifacts):
    for i, a in enumerate(artifacts):
        a.setdefault("artifact_id", f"a{i}")
    paths, symbols = m.build_artifact_indices(artifacts)
    return m.link_candidates(n, artifacts, paths, symbols)


def summary(cands):
    return [(c["link"]["gitingest_artifact_id"], c["link"]["link_confidence"], c["score"],
             [e["type"] for e in c["link"]["evidence"]]) for c in cands]


@pytest.mark.parametrize("n,artifact,expected", [
    # a symbol match alone is hard
    (node(prompt_reference="SYSTEM_PROMPT"), art(qv="app.SYSTEM_PROMPT"), ("hard", 1000, ["symbol_match"])),
    # path evidence alone gives nothing
    (node(prompt_file="src/app.py"), art(), None),
    (node(repo_relative_path="src/app.py", qualified_name="x"), art(fc="y"), None),
    # function match with a full match of the node's path, after a full or a name-only prompt-file match
    (node(prompt_file="src/app.py", repo_relative_path="src/app.py", function_context="Agent"), art(fc="Agent"),
     ("hard", 1300, ["path_match", "function_match"])),
    (node(prompt_file="lib/app.py", repo_relative_path="src/app.py", function_context="Agent"), art(fc="Agent"),
     ("hard", 850, ["path_match_basename_only", "function_match", "path_match"])),
    # all three hashes agree: only the template entry
    (node(raw_hash=H64, normalized_hash=H64, template_normalized_hash=H64),
     art(hashes={"raw_hash": H64, "normalized_hash": H64, "template_normalized_hash": H64}),
     ("hard", 700, ["template_normalized_hash_equal"])),
    # a hash agreement is hard without node paths or with a name-only match, else nothing
    (node(prompt_file="lib/app.py", raw_hash=H64), art(hashes={"raw_hash": H64}),
     ("hard", 700, ["path_match_basename_only", "raw_hash_equal"])),
    (node(prompt_file="lib/other.py", raw_hash=H64), art(hashes={"raw_hash": H64}), None),
    (node(repo_relative_path="src/app.py", raw_hash=H64), art(hashes={"raw_hash": H64}), None),
    # a section of a markdown artifact without a repository path is hard
    (node(prompt_reference="S"), art(path="p/a.md", rel=None, references_files=["x.md#S"]),
     ("hard", 600, ["section_match"])),
    # soft: full prompt-file match and a section, node path elsewhere
    (node(prompt_file="p/a.md", repo_relative_path="src/app.py", prompt_reference="S"),
     art(path="p/a.md", references_files=["x.md#S"]), ("soft", 1100, ["path_match", "section_match"])),
])
def test_link_candidate_rules(n, artifact, expected):
    result = summary(candidates(n, [artifact]))
    assert result == ([] if expected is None else [("a0",) + expected])


def test_candidate_record_layout_and_depth():
    (c,) = candidates(node(prompt_file="./src/app.py", prompt_reference="SYSTEM_PROMPT"),
                      [art(path="src/app.py", rel="a/b/c.py", qv="app.SYSTEM_PROMPT")])
    assert list(c) == ["link", "score", "has_symbol_match", "has_function_match", "has_hash_match", "path_depth"]
    assert list(c["link"]) == ["ast_node_id", "gitingest_artifact_id", "link_confidence", "evidence"]
    assert c["path_depth"] == 2 and c["has_symbol_match"] and not c["has_hash_match"]
    (c,) = candidates(node(node_id="", prompt_reference="X"), [art(path="x.py", rel=None, qv="X")])
    assert c["path_depth"] == 0 and c["link"]["ast_node_id"] == "unknown"


def test_gathering_through_the_indices():
    a0 = art(path="other.py", qv="o.X")
    a1 = art(path="src/app.py", qv="app.Y", type="dependency_extraction")
    a2 = art(path="src/app.py", qv="app.Y")
    # index hits only, prompt blocks first; the fallback is not used
    cands = candidates(node(prompt_file="src/app.py", prompt_reference="Y"), [a0, a1, a2])
    assert [c["link"]["gitingest_artifact_id"] for c in cands] == ["a2", "a1"]
    # no hit: every linkable artifact in list order
    h = {"raw_hash": H64}
    x0, x1, x2 = art(path="c.py", hashes=h), art(path="b.py", hashes=h, type="other"), art(path="a.py", hashes=h)
    cands = candidates(node(raw_hash=H64, prompt_reference="Q"), [x0, x1, x2])
    assert summary(cands) == [("a0", "hard", 650, ["raw_hash_equal"]), ("a2", "hard", 650, ["raw_hash_equal"])]
    # hits whose ids are not in the list: no candidates and no fallback
    paths, symbols = m.build_artifact_indices([art(qv="a.Q", artifact_id="gone")])
    assert m.link_candidates(node(raw_hash=H64, prompt_reference="Q"), [x2], paths, symbols) == []


def cand(confidence, types, score=1000, symbol=False, function=False, hash=False, depth=0, aid="a"):
    return {"link": {"ast_node_id": "n", "gitingest_artifact_id": aid, "link_confidence": confidence,
                     "evidence": [{"type": t} for t in types]},
            "score": score, "has_symbol_match": symbol, "has_function_match": function, "has_hash_match": hash,
            "path_depth": depth}


@pytest.mark.parametrize("cands,chosen", [
    ([], []),
    ([cand("soft", ["section_match"], aid="s"), cand("hard", ["symbol_match"], aid="h")], ["h"]),
    ([cand("hard", ["function_match"], 2000, function=True, hash=True, aid="f"),
      cand("hard", ["symbol_match"], 1000, symbol=True, aid="s")], ["s"]),
    ([cand("hard", ["x"], 1000, aid="low"), cand("hard", ["x"], 1200, aid="high")], ["high"]),
    ([cand("hard", ["x"], depth=1, aid="shallow"), cand("hard", ["x"], depth=3, aid="deep")], ["deep"]),
    ([cand("hard", ["x"], aid="first"), cand("hard", ["x"], aid="second")], ["first"]),
    ([cand("soft", ["section_match"], s, aid=str(s)) for s in (600, 1100, 700, 900)], ["1100", "900", "700"]),
    ([cand("soft", ["path_match", "raw_hash_equal"], aid="raw"), cand("maybe", [], aid="odd")], []),
    ([cand("soft", ["normalized_hash_equal"], aid="n"), cand("soft", ["path_match"], aid="p")], ["n"]),
])
def test_choose_best_links(cands, chosen):
    links = m.choose_best_links(cands)
    assert [l["gitingest_artifact_id"] for l in links] == chosen
    assert all(any(l is c["link"] for c in cands) for l in links)


def test_choose_best_links_needs_the_fields_it_reads():
    with pytest.raises(KeyError):
        m.choose_best_links([{"score": 1}])
    broken = cand("hard", ["x"])
    del broken["path_depth"]
    with pytest.raises(KeyError):
        m.choose_best_links([broken])
    unknown = cand("other", ["x"])
    del unknown["score"]
    assert m.choose_best_links([unknown]) == []
