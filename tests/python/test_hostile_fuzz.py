"""Bounded, seeded fuzzing of the scanner with broken syntax trees and damaged
source files: any outcome but a crash of the interpreter is accepted."""

import os

from hostile_helpers import check_python

FUZZ = r'''
import ast, copy, faulthandler, logging, os, random, sys, time
faulthandler.enable()
logging.disable(logging.CRITICAL)
import kestrix.scanner.core.ast_scanner as sm
import kestrix.scanner.core.pattern_loader as pl

seed, seconds, folder = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
rng = random.Random(seed)

CORPUS = """
import openai, requests
from langchain.prompts import PromptTemplate as PT
from crewai import Agent, Task, Crew
import streamlit as st
SYSTEM_PROMPT = "You are a helpful assistant.\\nAnswer briefly."
name = "x"
greeting = f"Hello {name}, {user.title()}!"
tmpl = PT.from_template("Summarise {text} for ${who} and %(x)s")

@tool
def lookup(query: str) -> str:
    "Finds things."
    return requests.post("https://api.openai.com/v1/chat/completions", json={"model": "gpt-4", "messages": []})

class Researcher:
    def run(self, q):
        client = openai.OpenAI()
        r = client.chat.completions.create(model="gpt-4o", temperature=0.2, max_tokens=100,
            messages=[{"role": "system", "content": "You are a judge"}, {"role": "user", "content": q}])
        agent = Agent(role="r", goal="g", instructions="Read everything carefully and report back.")
        task = Task(description="Write a long report about the findings, please", agent=agent)
        Crew(agents=[agent], tasks=[task]).kickoff()
        self.retriever.retrieve(q, similarity_top_k=3, index="docs", filters={"a": 1})
        evaluator.validate(answer, threshold=0.8, rubric="Check correctness and relevance")
        return self.graph.invoke({"q": q, **extra}, *rest)[0].x

if st.button("Go now"):
    tool_executor.invoke({"tool": lookup, "x": [a, (b, c), {d: e}], "y": a if b else c})
schema = {"text": str, "embedding": list, "metadata": dict}
vectorstore.similarity_search(q, k=4, schema=schema)
RUBRIC_PROMPT = "Grade for faithfulness and clarity"
judge.score(output, criteria=RUBRIC_PROMPT)
lambda x: (yield x)
async def g():
    async with s as t:
        await llm.ainvoke(prompt=PT(template="T {x}"))
match cmd:
    case [x, *y] if x: pass
"""

TREE = ast.parse(CORPUS)
DONOR = ast.parse("f(a.b, *c, k=[1, {2: 'x'}], **d)\nclass K(B):\n    def m(self, y=f'{z}'): return y[1:2]\n")


class Weird:
    def __eq__(self, other):
        raise ValueError("no comparing")
    __hash__ = None
    def __str__(self):
        raise RuntimeError("no text")


class Text(str):
    def lower(self):
        return 5


def junk(depth=0):
    choices = [b"bytes", 7, -1, 2 ** 80, 3.5, None, True, "", "\ud800", "text", Text("Sub"), (), {}, [],
               Weird(), ast.AST(), ast.Name(id="n"), ast.Constant(value=b"b"), object()]
    if depth < 2:
        choices.append([junk(depth + 1) for _ in range(rng.randint(0, 3))])
    if rng.random() < 0.3:
        return rng.choice(SPARE)
    return rng.choice(choices)


def deep(n):
    e = ast.Name(id="a", ctx=ast.Load())
    for _ in range(n):
        kind = rng.randrange(4)
        if kind == 0:
            e = ast.Call(func=ast.Attribute(value=e, attr="m", ctx=ast.Load()), args=[], keywords=[])
        elif kind == 1:
            e = ast.BinOp(left=e, op=ast.Add(), right=ast.Name(id="b", ctx=ast.Load()))
        elif kind == 2:
            e = ast.List(elts=[e], ctx=ast.Load())
        else:
            e = ast.Call(func=ast.Name(id="f", ctx=ast.Load()), args=[e], keywords=[])
    return e


def mutate(tree, cycles=False):
    """Breaks a few fields of the tree. Nodes put in come from a spare tree
    that is never changed, so that only `cycles` makes the tree cyclic."""
    global NODES, SPARE
    NODES = list(ast.walk(tree))
    SPARE = list(ast.walk(copy.deepcopy(DONOR)))
    for _ in range(rng.randint(1, 6)):
        node = rng.choice(NODES)
        fields = list(getattr(node, "_fields", ())) + ["lineno", "end_lineno", "col_offset"]
        field = rng.choice(fields)
        value = getattr(node, field, None)
        r = rng.random()
        if isinstance(value, list) and value and r < 0.4:
            value[rng.randrange(len(value))] = junk()
        elif r < 0.1:
            setattr(node, field, deep(rng.choice([50, 400, 3000])))
        elif r < 0.15 and cycles and isinstance(value, list):
            # One loop, through a list: a chain of attribute accesses that
            # leads back to itself never ends in plain Python either, and two
            # loops make even ast.NodeVisitor exponential.
            value.append(rng.choice([node, tree]))
            cycles = False
        elif r < 0.2:
            try:
                delattr(node, field)
            except AttributeError:
                pass
        else:
            setattr(node, field, junk())
    return tree


def broken_table(table):
    """A table of the same kind with wrong items among its own, or junk."""
    if rng.random() < 0.3:
        return junk()
    items = [junk(), *list(table)[:3], junk()]
    try:
        if isinstance(table, dict):
            return {k if rng.random() < 0.5 else junk(): [junk(), "openai.ChatCompletion"] for k in items}
        return type(table)(items)
    except TypeError:          # unhashable junk
        return type(table)()


def attempt(fn, *args):
    try:
        fn(*args)
    except Exception:
        pass


real_parse = ast.parse
TABLES = ["LLM_PATTERNS", "LLM_CONFIG_METHODS", "STREAMLIT_EVENT_PATTERNS", "TOOL_DECORATOR_PATTERNS",
          "TOOL_CONSTRUCTOR_PATTERNS", "TOOL_REGISTRATION_PATTERNS", "TOOL_INVOCATION_METHODS",
          "AGENT_CONSTRUCTOR_PATTERNS", "TASK_CONSTRUCTOR_PATTERNS", "CREW_CONSTRUCTOR_PATTERNS",
          "MULTI_AGENT_ORCHESTRATION_METHODS", "AGENT_INVOCATION_METHODS", "VALIDATION_PATTERNS", "SKIP_DIRS",
          "SKIP_FILES"]
methods = ["_extract_prompt_from_value", "extract_call_arguments", "_extract_call_info", "_get_call_name",
           "_detect_streamlit_handler", "_extract_first_string_arg", "_check_tool_decorators",
           "_extract_prompt_from_node", "_analyze_messages_list", "_extract_prompt_metadata",
           "_dict_to_string", "_node_to_string", "_build_line_to_node_map"]

end = time.monotonic() + seconds
rounds = 0
path = os.path.join(folder, "fuzz.py")
source = CORPUS.encode()
while time.monotonic() < end:
    rounds += 1
    # A broken tree through the dispatching walk, the native walk and the metadata stage.
    tree = mutate(copy.deepcopy(TREE))
    scanner = sm.ASTScanner("f.py", CORPUS)
    attempt(scanner.visit, tree)
    ast.parse = lambda *a, **k: tree
    try:
        attempt(sm.ASTScanner("f.py", CORPUS).scan_source)
        s = sm.ASTScanner("f.py", CORPUS)
        attempt(s.extract_metadata, [{"call_type": t, "line": rng.randint(0, 60), "callee": "judge.validate",
                                      "feature_id": "x", "arguments": {"keyword_args": {"model": junk()}}}
                                     for t in ("llm.call", "retriever.invocation", "validation", "tool.call")],
                [], CORPUS)
    finally:
        ast.parse = real_parse
    for _ in range(4):
        attempt(getattr(scanner, rng.choice(methods)), rng.choice(NODES))
    # A cyclic tree through both walks (the line map, like ast.walk, would
    # never end on one).
    cyclic = mutate(copy.deepcopy(TREE), cycles=True)
    attempt(sm.ASTScanner("f.py", CORPUS).visit, cyclic)
    ast.parse = lambda *a, **k: cyclic
    try:
        attempt(sm.ASTScanner("f.py", CORPUS).scan_source)
    finally:
        ast.parse = real_parse
    line_map = {rng.randint(0, 60): [rng.choice(NODES) for _ in range(3)] for _ in range(5)}
    for name in ("_extract_llm_metadata", "_extract_retriever_metadata", "_extract_validator_metadata",
                 "_extract_tool_metadata"):
        attempt(getattr(scanner, name), rng.randint(0, 60), line_map, {"arguments": {"keyword_args": junk()}},
                rng.choice([CORPUS, junk()]))

    # Tables and registry input of the wrong shape.
    table = rng.choice(TABLES)
    saved = getattr(sm, table)
    setattr(sm, table, broken_table(saved))
    try:
        attempt(sm.ASTScanner("f.py", CORPUS).scan_source)
        attempt(sm.FileWalker.walk_python_files, folder)
    finally:
        setattr(sm, table, saved)
    attempt(pl.match_llm_pattern, junk())
    loader = None
    try:
        if rng.random() < 0.1:  # a registry loads its packaged file: not every round
            extra = {rng.choice(["providers", "frameworks", junk()]): {junk(): rng.choice([junk(), {
                "patterns": junk(), "aliases": junk(), "inherits": junk(), "provider_patterns": {junk(): junk()}}])}}
            loader = pl.PatternLoader(project_root=folder, extra_patterns=extra)
    except Exception:          # unhashable junk, or a document the registry refuses
        pass
    if loader is not None:
        for call in ("openai.ChatCompletion.create", junk(), "x" * rng.randint(0, 300)):
            attempt(loader.match, call)

    # A damaged source file through both file entry points.
    data = bytearray(source)
    for _ in range(rng.randint(1, 8)):
        i = rng.randrange(len(data))
        op = rng.random()
        if op < 0.4:
            data[i] = rng.randrange(256)
        elif op < 0.6:
            del data[i:i + rng.randint(1, 20)]
        elif op < 0.8:
            j = rng.randrange(len(data))
            data[i:i] = data[j:j + rng.randint(1, 80)]
        else:
            data[i:i] = rng.choice([b"\r", b"\xef\xbb\xbf", b"# coding: latin-1\n", b"(" * 300, b"\x00", b"\\"])
    with open(path, "wb") as f:
        f.write(bytes(data))
    sm.scan_file(path)
    sm.extract_metadata_from_file(path)
print("rounds", rounds)
'''


def test_fuzz_broken_trees_and_damaged_files(tmp_path):
    seed = int(os.environ.get("KESTRIX_FUZZ_SEED", "20240611"))
    seconds = float(os.environ.get("KESTRIX_FUZZ_SECONDS", "4"))
    out = check_python(FUZZ, seed, seconds, tmp_path, timeout=seconds + 120)
    assert out[-1].startswith("rounds ")
