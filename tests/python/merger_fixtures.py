"""A small repository as the two inputs of the scan merger: its digest (turned
into a metadata document by the real digest preprocessor) and hand-written
scanner JSON Lines records in the shapes the repository-wide scanner writes."""

import hashlib
import json

from kestrix.scanner.core import gitingest_preprocessor as gp

SEP = "=" * 48

DIGEST = f"""Directory structure:
└── demo/
    ├── app/
    │   ├── agent.py
    │   ├── loader.py
    │   ├── planner.py
    │   └── prompts/
    │       └── system.md
    ├── config/
    │   └── settings.yaml
    └── requirements.txt

{SEP}
FILE: app/agent.py
{SEP}
import os
from openai import OpenAI

SYSTEM_PROMPT = \"\"\"
You are a helpful café assistant.
Always answer the user briefly and politely.
\"\"\"


class Agent:
    INSTRUCTIONS = \"\"\"
    You are a planning assistant. Plan each step before you act, then answer.
    \"\"\"

    def run(self, question):
        prompt = f"Answer: {{question}}"
        return OpenAI().chat.completions.create(model="gpt-4o", messages=[{{"role": "user", "content": prompt}}])


{SEP}
FILE: app/prompts/system.md
{SEP}
## SYSTEM
You are the system.

## USER_TEMPLATE
Question: {{question}}


{SEP}
FILE: app/loader.py
{SEP}
import os


def load():
    return load_prompts_md("app/prompts/system.md#SYSTEM")


{SEP}
FILE: app/planner.py
{SEP}
import json


class Planner:
    INSTRUCTIONS = \"\"\"
    You are a planning assistant. Plan each step before you act, then answer.
    \"\"\"

    def plan(self, goal):
        return json.dumps({{"goal": goal}})


{SEP}
FILE: requirements.txt
{SEP}
openai>=1.0
requests


{SEP}
FILE: config/settings.yaml
{SEP}
model: gpt-4o
temperature: 0.2
"""

SYSTEM_TEXT = "\nYou are a helpful café assistant.\nAlways answer the user briefly and politely.\n"
USER_SECTION = "Question: {question}"


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def digest_document(folder):
    """Writes the digest and its metadata document into folder (a path as the
    callers name it); returns the document's path."""
    (folder / "digest.txt").write_text(DIGEST, encoding="utf-8")
    out = folder / "gitingest_metadata.json"
    gp.run_preprocessor(input_path=str(folder / "digest.txt"), output_path=str(out))
    return out


# Lines before the records: a blank one, one that is no JSON and one that is no object.
BAD_LINES = ["", "{", "[1, 2]"]


def write_repository(folder):
    """Writes the files of the digest as a repository under folder."""
    path, lines = None, {}
    for line in DIGEST.split("\n"):
        if line.startswith("FILE: "):
            path = line[len("FILE: "):]
            lines[path] = []
        elif path is not None and line != SEP:
            lines[path].append(line)
    for path, text in lines.items():
        target = folder / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text("\n".join(text).rstrip("\n") + "\n", encoding="utf-8")
    return folder


def record(stage, file, **fields):
    return {"stage": stage, "file": file, **fields}


def scanner_records():
    """The scanner's records of the repository, in file order, then the repository-wide ones."""
    llm = record(
        "detection", "app/agent.py", call_type="llm.call", library="openai",
        callee="OpenAI.chat.completions.create", function="Agent.run", line=12, confidence=1.0,
        arguments={"positional": [], "keyword_args": {"model": "'gpt-4o'"}},
        feature_id="a1b2c3d4e5f60001",
        metadata={"model": "gpt-4o", "prompt_reference": "SYSTEM_PROMPT", "prompt_file": "app/agent.py",
                  "prompt_hash": sha(SYSTEM_TEXT)[:16]})
    # Names the same constant without a hash: the prompt block and the file's
    # dependency artifact carry equal evidence, and the prompt block wins.
    second = record(
        "detection", "app/agent.py", call_type="llm.call", library="openai", callee="OpenAI.responses.create",
        function="Agent.run", line=17, confidence=1.0, arguments={}, feature_id="a1b2c3d4e5f60004",
        metadata={"prompt_reference": "SYSTEM_PROMPT", "prompt_file": "app/agent.py"})
    assigned = record(
        "detection", "app/agent.py", call_type="prompt.definition", callee="=prompt", function="Agent.run",
        line=11, confidence=0.9, arguments={}, feature_id="a1b2c3d4e5f60002")
    method = record(
        "context", "app/agent.py", feature_id="c0ffee0000000001", name="run", qualified_name="agent.Agent.run",
        class_context="Agent", symbol_kind="method", line=11, doc="Answers at the café.", role="agent")
    cls = record(
        "context", "app/agent.py", feature_id="c0ffee0000000002", name="Agent", qualified_name="agent.Agent",
        class_context=None, symbol_kind="class", line=10, doc=None, role="other")
    workflow = record("workflow", "app/agent.py", pattern="single_call", functions=["Agent.run"])
    graph = record(
        "call_graph", "app/agent.py", graph_id="app/agent.py",
        nodes=[
            {"id": "c0ffee0000000001", "name": "agent.Agent.run", "type": "agent", "file": "app/agent.py"},
            {"id": "a1b2c3d4e5f60002", "name": "=prompt", "call_type": "prompt.definition", "type": "prompt"},
            {"id": "a1b2c3d4e5f60003", "name": "ChatPromptTemplate.template", "call_type": "prompt.definition",
             "type": "prompt", "file": "app/agent.py", "display_name": "template=", "line": 12},
        ],
        edges=[])
    loader = record(
        "context", "app/loader.py", feature_id="c0ffee0000000003", name="load", qualified_name="loader.load",
        class_context=None, symbol_kind="function", line=4, role="other")
    # Its class holds a prompt block: function evidence through the class.
    plan = record(
        "context", "app/planner.py", feature_id="c0ffee0000000004", name="plan", qualified_name="planner.Planner.plan",
        class_context="Planner", symbol_kind="method", line=9, role="workflow")
    metadata = {
        "stage": "global_metadata",
        "prompt_definitions": [
            {"name": "SYSTEM_PROMPT", "qualified_name": "agent.SYSTEM_PROMPT", "file": "app/agent.py", "line": 4,
             "hash": sha(SYSTEM_TEXT)[:16], "normalized_hash": None, "raw_text": SYSTEM_TEXT},
            {"name": "prompt", "qualified_name": "Agent.run.prompt", "file": "app/agent.py", "line": 12,
             "hash": "0" * 16},
        ],
        "provenance": {},
    }
    # A node that names no file: it is compared with every linkable artifact and
    # agrees with the USER_TEMPLATE section by its raw hash.
    orphan = {"node_id": "orphan-user-template", "node_type": "prompt.constant", "raw_hash": sha(USER_SECTION)}
    global_graph = {"stage": "global_call_graph", "graph_id": "repo_graph",
                    "nodes": [{"id": "c0ffee0000000001", "name": "agent.Agent.run", "type": "agent"}]}
    return [llm, second, assigned, method, cls, workflow, graph, loader, plan, metadata, orphan, global_graph]


def write_jsonl(path, records, extra_lines=()):
    lines = [json.dumps(r, ensure_ascii=False) for r in records]
    path.write_text("\n".join(list(extra_lines) + lines) + "\n", encoding="utf-8")
    return path
