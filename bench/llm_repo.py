"""A generated repository shaped like LLM application and framework code, shared by the benches.

    generate(root, n_files, seed=7, text_share=0.2) -> number of Python files written (at least 60)

The Python files form one package with subpackages of framework internals
(typed classes with many methods and few model calls), model clients, prompts
(module constants, templates, f-string builders), tools (decorated functions,
tool constructors and registrations), retrievers and vector stores, validators,
chains, agents, workflow graphs, crews, service endpoints, helpers and tests.
Files import each other across subpackages, absolutely and relatively, also
through the packages' __init__ re-exports, and call what they import. Sizes
vary from a few lines to several hundred. Beside the code come Markdown, YAML,
JSON and TOML files (about text_share of the Python count) for the digest.

The same arguments always give the same files.
"""

import json
import os
import random

PKG = "assistant_kit"

DOMAINS = ["invoice", "ticket", "order", "customer", "policy", "document", "report", "claim", "contract", "patient",
           "lead", "product", "review", "email", "meeting", "incident", "query", "article", "recipe", "trip", "loan",
           "account", "shipment", "resume", "course", "case", "campaign", "dataset", "paper", "issue", "release",
           "survey", "budget", "vendor", "listing", "episode", "lesson", "memo", "transcript", "forecast"]
ACTIONS = ["summarize", "classify", "extract", "answer", "translate", "rewrite", "grade", "plan", "route", "critique",
           "search", "draft", "check", "rank", "enrich", "tag", "score", "explain", "triage", "compare"]
ADJECTIVES = ["careful", "concise", "friendly", "expert", "meticulous", "pragmatic", "patient", "skeptical",
              "helpful", "precise", "senior", "thorough"]
FIELDS = ["title", "summary", "category", "priority", "owner", "due_date", "amount", "status", "language", "sentiment",
          "confidence", "sources", "risk", "tags", "reason", "next_step"]
VARS = ["question", "context", "history", "document", "user_name", "language", "format_instructions", "examples",
        "query", "draft", "criteria", "notes"]

# (provider import lines, client construction, call expression on `client`, how the text is read)
PROVIDERS = [
    (["from openai import OpenAI"], "OpenAI()",
     "client.chat.completions.create(model={model}, messages=messages, temperature={temp})",
     "response.choices[0].message.content"),
    (["import anthropic"], "anthropic.Anthropic()",
     "client.messages.create(model={model}, max_tokens=1024, system=system, messages=messages[1:])",
     "response.content[0].text"),
    (["from langchain_openai import ChatOpenAI"], "ChatOpenAI(model={model}, temperature={temp})",
     "client.invoke(messages)", "response.content"),
    (["from langchain_anthropic import ChatAnthropic"], "ChatAnthropic(model={model}, temperature={temp})",
     "client.invoke(messages)", "response.content"),
    (["import litellm"], "litellm",
     "litellm.completion(model={model}, messages=messages, temperature={temp})",
     "response.choices[0].message.content"),
    (["import ollama"], "ollama.Client()", "client.chat(model={model}, messages=messages)",
     "response[\"message\"][\"content\"]"),
    (["from google import genai"], "genai.Client()",
     "client.models.generate_content(model={model}, contents=user)", "response.text"),
    (["from mistralai import Mistral"], "Mistral(api_key=os.environ.get(\"MISTRAL_API_KEY\", \"\"))",
     "client.chat.complete(model={model}, messages=messages)", "response.choices[0].message.content"),
]
MODELS = ["\"gpt-4o\"", "\"gpt-4o-mini\"", "\"claude-3-5-sonnet-latest\"", "\"llama3.1\"", "\"gemini-1.5-pro\"",
          "\"mistral-large-latest\"", "DEFAULT_MODEL", "self.model", "settings.model_name"]

# Share of the Python files per subpackage (the rest of a group are __init__ files).
KINDS = [("core", 0.17), ("llms", 0.04), ("utils", 0.07), ("prompts", 0.08), ("tools", 0.11), ("retrievers", 0.08),
         ("validators", 0.06), ("chains", 0.08), ("agents", 0.11), ("graphs", 0.06), ("crews", 0.03),
         ("api", 0.04), ("tests", 0.07)]
GROUP_SIZE = 24  # modules per leaf package


def camel(*words):
    return "".join(w.replace("_", " ").title().replace(" ", "") for w in words)


class Writer:
    """Lines of one module with an indentation level."""

    def __init__(self):
        self.lines = []
        self.level = 0

    def __call__(self, *lines):
        for line in lines:
            self.lines.append(("    " * self.level + line) if line else "")

    def indent(self):
        self.level += 1

    def dedent(self):
        self.level -= 1

    def text(self):
        return "\n".join(self.lines) + "\n"


class Generator:
    def __init__(self, root, n_files, seed, text_share):
        self.root = root
        self.n_files = n_files
        self.rnd = random.Random(seed)
        self.text_share = text_share
        self.exports = {}  # kind -> [(module, name, role)]
        self.package_exports = {}  # package dotted name -> [(module name, [names])]
        self.written = 0
        self.counter = 0

    # ---- small helpers -------------------------------------------------
    def pick(self, seq):
        return self.rnd.choice(seq)

    def unique(self, base):
        self.counter += 1
        return f"{base}_{self.counter}"

    def prompt_text(self, domain, action, lines=None, placeholders=True):
        r = self.rnd
        adj = self.pick(ADJECTIVES)
        out = [f"You are a {adj} assistant that helps the team {action} {domain} records."]
        pool = [
            f"Read the {domain} below and {action} it for a busy reader.",
            "Cite the passages you relied on, by their number.",
            f"If the {domain} is incomplete, ask exactly one clarifying question.",
            "Never invent figures, names or dates that are not in the input.",
            "Answer in JSON with the keys " + ", ".join(r.sample(FIELDS, 3)) + ".",
            "Keep the answer under 200 words and use plain language.",
            f"Flag anything in the {domain} that looks like a compliance risk.",
            "When two sources disagree, prefer the most recent one and say so.",
            "Think step by step, but only output the final answer.",
            f"Use the tone of a {self.pick(ADJECTIVES)} colleague, not of a marketing text.",
            "Return an empty list when nothing relevant is found.",
            "Translate the answer into {language} when a language is given.",
        ]
        n = lines or r.randint(2, 8)
        out += r.sample(pool, min(n, len(pool)))
        if placeholders:
            for v in r.sample(VARS, r.randint(1, 3)):
                out.append(f"{v.replace('_', ' ').title()}: {{{v}}}")
        return out

    def export(self, kind, module, name, role=None):
        self.exports.setdefault(kind, []).append((module, name, role))

    def choose(self, kind, n=1, role=None):
        items = [e for e in self.exports.get(kind, []) if role is None or e[2] == role]
        if not items:
            return []
        return self.rnd.sample(items, min(n, len(items)))

    def import_line(self, here, target_module, names):
        """`from ... import names` of target_module, relative inside one top
        subpackage, otherwise absolute or through a package re-export."""
        names = ", ".join(names)
        h, t = here.split("."), target_module.split(".")
        if self.rnd.random() < (0.8 if h[1] == t[1] else 0.45):
            pkg = h[:-1]
            common = 0
            while common < min(len(pkg), len(t) - 1) and pkg[common] == t[common]:
                common += 1
            level = len(pkg) - common + 1
            rest = ".".join(t[common:])
            return f"from {'.' * level}{rest} import {names}"
        roll = self.rnd.random()
        if roll < 0.35:
            return f"from {'.'.join(t[:-1])} import {names}"  # the leaf package's re-export
        if roll < 0.5:
            return f"from {'.'.join(t[:2])} import {names}"  # the top subpackage's re-export
        return f"from {target_module} import {names}"

    def imports_of(self, w, here, kind, n, role=None):
        """Imports up to n names of `kind`; returns the names."""
        got = []
        for module, name, _ in self.choose(kind, n, role):
            if module == here:
                continue
            w(self.import_line(here, module, [name]))
            got.append(name)
        return got

    def header(self, w, doc, extra=()):
        w(f'"""{doc}"""', "from __future__ import annotations", "")
        std = ["import json", "import logging", "import os"] + list(extra)
        for line in sorted(set(std)):
            w(line)
        w("from typing import Any, Dict, Iterable, List, Optional", "")

    def body_statements(self, w, names, calls=6):
        """A run of ordinary statements with many plain calls (no model calls)."""
        r = self.rnd
        a, b = names
        choices = [
            lambda: w(f"{a} = [x.strip() for x in {b}.split(\",\") if x.strip()]"),
            lambda: w(f"logger.debug(\"%s: %d items\", {r.choice(['self.name', repr(a)])}, len({a}))"),
            lambda: w(f"{b} = dict(sorted(enumerate({a})))"),
            lambda: w(f"payload = json.dumps({{\"items\": {a}, \"count\": len({a})}}, default=str)"),
            lambda: (w(f"for index, item in enumerate({a}):"), w(f"    if not item:"), w("        continue"),
                     w(f"    {b}[index] = str(item).lower().replace(\"_\", \" \")")),
            lambda: (w("try:"), w(f"    value = int(os.environ.get(\"{r.choice(FIELDS).upper()}_LIMIT\", \"10\"))"),
                     w("except ValueError:"), w("    value = 10")),
            lambda: w(f"{a} = {a}[: max(1, min(len({a}), 50))]"),
            lambda: w(f"path = os.path.join(os.getcwd(), \"cache\", f\"{{len({a})}}.json\")"),
            lambda: (w(f"if isinstance({b}, dict) and {b}.get(\"{r.choice(FIELDS)}\"):"),
                     w(f"    {a}.append({b}.pop(\"{r.choice(FIELDS)}\", None))")),
            lambda: w(f"total = sum(len(str(x)) for x in {a}) + len(repr({b}))"),
        ]
        for _ in range(calls):
            r.choice(choices)()

    # ---- module kinds --------------------------------------------------
    def mod_core(self, w, here, size):
        domain = self.pick(DOMAINS)
        base = camel(domain, self.pick(["store", "manager", "registry", "pipeline", "runner", "buffer", "router",
                                          "loader", "cache", "scheduler"]))
        self.header(w, f"{base}: the {domain} building blocks of the framework.\n\nThe classes here hold "
                       f"configuration, keep state between runs and hand work to the model clients.",
                    ["import asyncio", "import dataclasses", "import time"])
        helpers = self.imports_of(w, here, "util", 2)
        client = self.imports_of(w, here, "client", 1) if self.rnd.random() < 0.35 else []
        bases = self.choose("base", 1)
        parent = "object"
        if bases and bases[0][0] != here:
            w(self.import_line(here, bases[0][0], [bases[0][1]]))
            parent = bases[0][1]
        w("", "logger = logging.getLogger(__name__)", "", f"DEFAULT_TIMEOUT = {self.rnd.randint(5, 120)}.0",
          f"MAX_ITEMS = {self.rnd.randint(10, 500)}", f"_REGISTRY: Dict[str, \"{base}\"] = {{}}", "", "")
        w("@dataclasses.dataclass", f"class {base}Config:", f"    \"\"\"Settings of a {base}.\"\"\"", "")
        for f in self.rnd.sample(FIELDS, 4):
            w(f"    {f}: Optional[str] = None")
        w("    timeout: float = DEFAULT_TIMEOUT", "    retries: int = 3",
          "    tags: List[str] = dataclasses.field(default_factory=list)", "",
          "    def to_dict(self) -> Dict[str, Any]:", "        return dataclasses.asdict(self)", "", "")
        n_classes = 1 + size // 250
        for c in range(n_classes):
            cls = base if c == 0 else camel(domain, self.pick(ACTIONS), "helper")
            w(f"class {cls}({parent}):", f"    \"\"\"Keeps {domain} items and the work done on them.", "",
              "    Thread-safe only when the caller serialises access.", "    \"\"\"", "")
            w.indent()
            w(f"def __init__(self, config: Optional[{base}Config] = None, **kwargs: Any) -> None:")
            w(f"    self.config = config or {base}Config()", "    self.name = kwargs.pop(\"name\", type(self).__name__)",
              "    self._items: Dict[str, Any] = {}", "    self._started = time.monotonic()",
              "    self._callbacks = list(kwargs.pop(\"callbacks\", []))")
            if client:
                w(f"    self._llm = {client[0]}()")
            w("    _REGISTRY[self.name] = self", "")
            n_methods = self.rnd.randint(2, 4) + size // (16 * n_classes)
            for m in range(n_methods):
                act = self.pick(ACTIONS)
                meth = f"{act}_{self.pick(FIELDS)}" if m % 3 else f"_{act}"
                if self.rnd.random() < 0.15:
                    w(f"async def a{meth.lstrip('_')}(self, items: Iterable[Any]) -> List[Any]:",
                      f"    \"\"\"Asynchronous {act}.\"\"\"",
                      "    await asyncio.sleep(0)",
                      f"    return [await asyncio.to_thread(self.{meth}, item) for item in items]", "")
                w(f"def {meth}(self, items: Any, limit: int = MAX_ITEMS, **options: Any) -> Any:",
                  f"    \"\"\"{act.title()} the given {domain} items.\"\"\"")
                w.indent()
                w("results: List[Any] = []", "seen = set()")
                w("for index, item in enumerate(items if isinstance(items, list) else [items]):")
                w("    if index >= limit:", "        break", "    key = self._key(item)", "    if key in seen:",
                  "        continue", "    seen.add(key)", "    value = self._items.get(key)", "    if value is None:",
                  "        value = self._transform(item, **options)", "        self._items[key] = value",
                  "    for callback in self._callbacks:", "        callback(key, value)", "    results.append(value)")
                self.body_statements(w, ("results", "options"), self.rnd.randint(2, 6))
                if helpers and self.rnd.random() < 0.5:
                    w(f"results = [{self.pick(helpers)}(x) for x in results]")
                if client and self.rnd.random() < 0.3:
                    w(f"summary = self._llm.invoke(\"{act.title()} these {domain} items: \" + json.dumps(results))",
                      "logger.info(\"summary: %s\", getattr(summary, \"content\", summary))")
                w("logger.debug(\"%s.%s: %d results\", self.name, \"" + meth + "\", len(results))",
                  "return results if len(results) != 1 else results[0]")
                w.dedent()
                w("")
            w("def _key(self, item: Any) -> str:", "    if isinstance(item, dict):",
              "        return str(item.get(\"id\") or json.dumps(item, sort_keys=True))", "    return str(item)", "")
            w("def _transform(self, item: Any, **options: Any) -> Any:",
              "    if isinstance(item, str):", "        return item.strip()",
              "    if isinstance(item, dict):", "        return {k: self._transform(v, **options) for k, v in item.items()}",
              "    return item", "")
            w("def __repr__(self) -> str:", "    return f\"{type(self).__name__}(name={self.name!r}, items={len(self._items)})\"",
              "")
            w.dedent()
            w("")
            self.export("base" if c == 0 else "core", here, cls)
        w(f"def get_{domain}_component(name: str) -> Optional[{base}]:", "    return _REGISTRY.get(name)", "")

    def mod_llms(self, w, here, size):
        prov = self.rnd.randrange(len(PROVIDERS))
        imports, make, call, read = PROVIDERS[prov]
        name = self.pick(["openai", "anthropic", "chat", "local", "gateway", "fallback", "router", "embed"])
        self.header(w, f"Model client wrappers ({name}).", imports + ["import time"])
        w("", "logger = logging.getLogger(__name__)", f"DEFAULT_MODEL = {self.pick(MODELS[:6])}", "",
          "class settings:", f"    model_name = {self.pick(MODELS[:6])}", "    temperature = 0.2", "", "")
        fn = self.unique("get_client").replace("get_client", "get_" + name + "_client")
        w(f"def {fn}():", f"    return {make.format(model='DEFAULT_MODEL', temp='settings.temperature')}", "", "")
        self.export("client", here, fn)
        for i in range(max(1, size // 50)):
            act = self.pick(ACTIONS)
            f = f"{act}_with_{name}_{i}"
            w(f"def {f}(system: str, user: str, retries: int = 3) -> str:",
              "    \"\"\"One completion with retries and a back-off.\"\"\"",
              f"    client = {fn}()",
              "    messages = [{\"role\": \"system\", \"content\": system}, {\"role\": \"user\", \"content\": user}]",
              "    for attempt in range(retries):", "        try:",
              f"            response = {call.format(model=self.pick(MODELS[:7]), temp='settings.temperature')}",
              f"            return {read}", "        except Exception as exc:  # noqa: BLE001",
              "            logger.warning(\"attempt %d failed: %s\", attempt, exc)",
              "            time.sleep(min(2 ** attempt, 10))", "    return \"\"", "", "")
            self.export("complete", here, f)
        if self.rnd.random() < 0.5:
            w("def embed(texts: List[str]) -> List[List[float]]:",
              "    from openai import OpenAI", "", "    client = OpenAI()",
              "    result = client.embeddings.create(model=\"text-embedding-3-small\", input=texts)",
              "    return [d.embedding for d in result.data]", "")

    def mod_utils(self, w, here, size):
        self.header(w, "Small helpers for text, retries and files.", ["import functools", "import re", "import time"])
        w("", "logger = logging.getLogger(__name__)", "_SPACES = re.compile(r\"\\s+\")", "", "")
        for i in range(max(2, size // 25)):
            kind = self.rnd.randrange(4)
            name = self.unique(self.pick(["normalize", "clean", "chunk", "dedupe", "truncate", "slugify", "flatten"]))
            if kind == 0:
                w(f"def {name}(text: str, limit: int = 4000) -> str:", "    text = _SPACES.sub(\" \", text or \"\").strip()",
                  "    if len(text) > limit:", "        text = text[: limit - 3].rstrip() + \"...\"", "    return text", "")
            elif kind == 1:
                w(f"def {name}(items: Iterable[Any], size: int = 8) -> List[List[Any]]:",
                  "    batch: List[Any] = []", "    out: List[List[Any]] = []", "    for item in items:",
                  "        batch.append(item)", "        if len(batch) == size:", "            out.append(batch)",
                  "            batch = []", "    if batch:", "        out.append(batch)", "    return out", "")
            elif kind == 2:
                w(f"def {name}(retries: int = 3, delay: float = 0.5):", "    def decorate(fn):",
                  "        @functools.wraps(fn)", "        def wrapper(*args, **kwargs):",
                  "            for attempt in range(retries):", "                try:",
                  "                    return fn(*args, **kwargs)", "                except Exception as exc:  # noqa: BLE001",
                  "                    logger.warning(\"retry %d of %s: %s\", attempt, fn.__name__, exc)",
                  "                    time.sleep(delay * (attempt + 1))", "            return fn(*args, **kwargs)",
                  "        return wrapper", "    return decorate", "")
            else:
                w(f"def {name}(path: str) -> Dict[str, Any]:", "    if not os.path.exists(path):", "        return {}",
                  "    with open(path, encoding=\"utf-8\") as fh:", "        data = json.load(fh)",
                  "    return {str(k).lower(): v for k, v in data.items()}", "")
            w("")
            if kind in (0, 3):
                self.export("util", here, name)

    def mod_prompts(self, w, here, size):
        self.header(w, "Prompt texts and templates.", [])
        w("from langchain_core.prompts import ChatPromptTemplate, PromptTemplate", "")
        n = max(2, size // 20)
        for i in range(n):
            domain, action = self.pick(DOMAINS), self.pick(ACTIONS)
            name = f"{action.upper()}_{domain.upper()}_PROMPT_{self.rnd.randint(1, 99)}"
            kind = self.rnd.randrange(5)
            text = self.prompt_text(domain, action)
            if kind == 0:
                w(f"{name} = \"\"\"" + "\n".join(text) + "\"\"\"", "")
                self.export("prompt", here, name, "text")
            elif kind == 1:
                w(f"{name} = PromptTemplate.from_template(", "    \"\"\"" + "\n".join(text) + "\"\"\"", ")", "")
                self.export("prompt", here, name, "template")
            elif kind == 2:
                w(f"{name} = ChatPromptTemplate.from_messages(", "    [",
                  f"        (\"system\", {json.dumps(' '.join(text[:-1]))}),", f"        (\"human\", {json.dumps(text[-1])}),",
                  "    ]", ")", "")
                self.export("prompt", here, name, "template")
            elif kind == 3:
                fn = f"build_{action}_{domain}_prompt_{i}"
                vs = self.rnd.sample(VARS, 2)
                w(f"def {fn}({vs[0]}: str, {vs[1]}: str = \"\") -> str:",
                  f"    \"\"\"The {action} prompt for one {domain}.\"\"\"",
                  f"    header = f\"You {action} {domain} records for {{{vs[1]} or 'the team'}}.\"",
                  "    return f\"\"\"{header}", *text[1:-1], f"{vs[0].title()}: {{{vs[0]}}}\"\"\"", "")
                self.export("prompt_fn", here, fn)
            else:
                w(f"{name}_MESSAGES = [", f"    {{\"role\": \"system\", \"content\": {json.dumps(' '.join(text[:-1]))}}},",
                  f"    {{\"role\": \"user\", \"content\": {json.dumps(text[-1])}}},", "]", "")
            w("")
        w("PROMPTS: Dict[str, str] = {")
        for module, name, role in self.exports.get("prompt", [])[-3:]:
            if module == here and role == "text":
                w(f"    {json.dumps(name.lower())}: {name},")
        w("}", "")

    def mod_tools(self, w, here, size):
        self.header(w, "Tools the agents can call.", ["import requests"])
        w("from langchain_core.tools import StructuredTool, tool", "from pydantic import BaseModel, Field", "")
        if self.rnd.random() < 0.3:
            w("from mcp.server.fastmcp import FastMCP", "", "mcp = FastMCP(\"tools\")")
        mcp = any(l.startswith("mcp = ") for l in w.lines)
        utils = self.imports_of(w, here, "util", 1)
        w("", "logger = logging.getLogger(__name__)", "BASE_URL = os.environ.get(\"SERVICE_URL\", \"http://localhost:8080\")",
          "tool_registry: Dict[str, Any] = {}", "", "")
        for i in range(max(1, size // 30)):
            domain, action = self.pick(DOMAINS), self.pick(ACTIONS)
            fn = f"{action}_{domain}_{self.rnd.randint(1, 999)}"
            style = self.rnd.randrange(5)
            if style == 0 or (style == 1 and not mcp):
                w("@tool")
            elif style == 1:
                w("@mcp.tool()")
            elif style == 2:
                w("@tool(return_direct=False)")
            w(f"def {fn}({domain}_id: str, limit: int = 5) -> str:",
              f"    \"\"\"{action.title()} a {domain} by its id and return the result as JSON.\"\"\"",
              f"    resp = requests.get(f\"{{BASE_URL}}/{domain}s/{{{domain}_id}}\", params={{\"limit\": limit}}, timeout=10)",
              "    resp.raise_for_status()", "    data = resp.json()",
              f"    fields = {json.dumps(self.rnd.sample(FIELDS, 3))}",
              "    result = {k: data.get(k) for k in fields if k in data}")
            if utils:
                w(f"    result[\"text\"] = {utils[0]}(str(data.get(\"text\", \"\")))")
            w("    logger.info(\"tool %s returned %d fields\", " + json.dumps(fn) + ", len(result))",
              "    return json.dumps(result)", "", "")
            if style == 3:
                cls = camel(fn, "input")
                w(f"class {cls}(BaseModel):", f"    {domain}_id: str = Field(description=\"The {domain} id\")",
                  "    limit: int = Field(default=5, ge=1, le=50)", "", "")
                w(f"{fn}_tool = StructuredTool.from_function(func={fn}, name={json.dumps(fn)}, "
                  f"description=\"{action.title()} one {domain}.\", args_schema={cls})", "")
            elif style == 4:
                w(f"tool_registry[{json.dumps(fn)}] = {fn}", f"register_tool({json.dumps(fn)}, {fn})", "")
            self.export("tool", here, fn)
        if "register_tool(" in "\n".join(w.lines):
            w("", "def register_tool(name: str, fn: Any) -> None:", "    tool_registry[name] = fn", "")

    def mod_retrievers(self, w, here, size):
        self.header(w, "Vector stores and retrievers.", [])
        style = self.rnd.randrange(3)
        if style == 0:
            w("from langchain_community.vectorstores import FAISS", "from langchain_openai import OpenAIEmbeddings")
            make = "FAISS.load_local(path, OpenAIEmbeddings(model=\"text-embedding-3-small\"), allow_dangerous_deserialization=True)"
        elif style == 1:
            w("from langchain_chroma import Chroma", "from langchain_openai import OpenAIEmbeddings")
            make = "Chroma(collection_name=os.path.basename(path), embedding_function=OpenAIEmbeddings(), persist_directory=path)"
        else:
            w("from llama_index.core import StorageContext, VectorStoreIndex, load_index_from_storage")
            make = "load_index_from_storage(StorageContext.from_defaults(persist_dir=path))"
        w("from langchain_core.documents import Document", "from langchain_core.retrievers import BaseRetriever", "",
          "logger = logging.getLogger(__name__)", "_STORES: Dict[str, Any] = {}", "", "")
        getter = self.unique("get_store")
        w(f"def {getter}(path: str = \"indexes/default\"):", "    if path not in _STORES:",
          f"        _STORES[path] = {make}", "    return _STORES[path]", "", "")
        for i in range(max(1, size // 40)):
            domain = self.pick(DOMAINS)
            fn = f"search_{domain}s_{self.rnd.randint(1, 999)}"
            if style == 2:
                w(f"def {fn}(query: str, k: int = 4) -> List[str]:",
                  f"    engine = {getter}(\"indexes/{domain}\").as_query_engine(similarity_top_k=k)",
                  "    response = engine.query(query)",
                  "    return [n.node.get_content() for n in response.source_nodes]", "", "")
            else:
                w(f"def {fn}(query: str, k: int = 4, min_score: float = 0.2) -> List[Document]:",
                  f"    store = {getter}(\"indexes/{domain}\")",
                  "    hits = store.similarity_search_with_score(query, k=k)",
                  "    docs = [doc for doc, score in hits if score >= min_score]",
                  "    logger.debug(\"%d of %d hits kept\", len(docs), len(hits))", "    return docs", "", "")
            self.export("retriever", here, fn)
        cls = camel(self.pick(DOMAINS), "retriever")
        w(f"class {cls}(BaseRetriever):", "    k: int = 4", "",
          "    def _get_relevant_documents(self, query: str, *, run_manager=None) -> List[Document]:",
          f"        retriever = {getter}().as_retriever(search_kwargs={{\"k\": self.k}})",
          "        docs = retriever.invoke(query)", "        return sorted(docs, key=lambda d: len(d.page_content))", "")

    def mod_validators(self, w, here, size):
        self.header(w, "Checks on model output before it is used.", ["import jsonschema"])
        w("from pydantic import BaseModel, Field, ValidationError, field_validator", "")
        guard = self.rnd.random() < 0.4
        if guard:
            w("from guardrails import Guard", "from guardrails.hub import ToxicLanguage, ValidLength", "")
        complete = self.imports_of(w, here, "complete", 1)
        w("", "logger = logging.getLogger(__name__)", "", "")
        for i in range(max(1, size // 40)):
            domain = self.pick(DOMAINS)
            cls = camel(domain, "answer", str(self.rnd.randint(1, 999)))
            fields = self.rnd.sample(FIELDS, 4)
            w(f"class {cls}(BaseModel):")
            for f in fields:
                w(f"    {f}: str = Field(default=\"\", max_length=2000)")
            w("", f"    @field_validator({json.dumps(fields[0])})", "    @classmethod",
              "    def not_blank(cls, value: str) -> str:", "        if not value.strip():",
              "            raise ValueError(\"must not be blank\")", "        return value.strip()", "", "")
            schema = {"type": "object", "required": fields[:2], "properties": {f: {"type": "string"} for f in fields}}
            fn = f"validate_{domain}_{i}"
            w(f"SCHEMA_{i} = {json.dumps(schema)}", "", "")
            w(f"def {fn}(raw: str) -> Optional[{cls}]:", "    try:", "        data = json.loads(raw)",
              f"        jsonschema.validate(instance=data, schema=SCHEMA_{i})",
              f"        return {cls}.model_validate(data)", "    except (ValueError, ValidationError, jsonschema.ValidationError) as exc:",
              "        logger.info(\"rejected output: %s\", exc)", "        return None", "", "")
            self.export("validator", here, fn)
        if guard:
            w("guard = Guard().use_many(ToxicLanguage(on_fail=\"exception\"), ValidLength(min=1, max=4000))", "", "",
              "def checked(text: str) -> str:", "    outcome = guard.validate(text)",
              "    return outcome.validated_output or \"\"", "")
        if complete:
            w("", "JUDGE_PROMPT = \"\"\"You grade answers. Reply with PASS or FAIL and one sentence.\"\"\"", "", "",
              "def judge(answer: str, reference: str) -> bool:",
              f"    verdict = {complete[0]}(JUDGE_PROMPT, f\"Answer: {{answer}}\\nReference: {{reference}}\")",
              "    return verdict.strip().upper().startswith(\"PASS\")", "")

    def mod_chains(self, w, here, size):
        self.header(w, "Chains that join prompts, models and parsers.", [])
        w("from langchain_core.output_parsers import JsonOutputParser, StrOutputParser",
          "from langchain_core.prompts import ChatPromptTemplate",
          "from langchain_core.runnables import RunnableLambda, RunnableParallel, RunnablePassthrough",
          "from langchain_openai import ChatOpenAI")
        prompts = self.imports_of(w, here, "prompt", 2, "template")
        retrievers = self.imports_of(w, here, "retriever", 1)
        validators = self.imports_of(w, here, "validator", 1)
        w("", "logger = logging.getLogger(__name__)",
          f"llm = ChatOpenAI(model={self.pick(MODELS[:2])}, temperature=0)", "", "")
        for i in range(max(1, size // 35)):
            domain, action = self.pick(DOMAINS), self.pick(ACTIONS)
            chain = f"{action}_{domain}_chain_{i}"
            if prompts and self.rnd.random() < 0.6:
                p = self.pick(prompts)
            else:
                p = f"PROMPT_{i}"
                text = self.prompt_text(domain, action, placeholders=False)
                w(f"{p} = ChatPromptTemplate.from_messages([(\"system\", {json.dumps(' '.join(text))}), "
                  f"(\"human\", \"{{question}}\")])")
            if retrievers:
                w(f"{chain} = (", f"    RunnableParallel(context=RunnableLambda({retrievers[0]}), question=RunnablePassthrough())",
                  f"    | {p}", "    | llm", "    | StrOutputParser()", ")", "", "")
            else:
                w(f"{chain} = {p} | llm | {self.pick(['StrOutputParser()', 'JsonOutputParser()'])}", "", "")
            fn = f"run_{action}_{domain}_{i}"
            w(f"def {fn}(question: str, **extra: Any) -> Any:", f"    \"\"\"{action.title()} with the {domain} chain.\"\"\"",
              "    inputs = {\"question\": question, **extra}", f"    result = {chain}.invoke(inputs)")
            if validators:
                w(f"    checked = {validators[0]}(json.dumps(result) if not isinstance(result, str) else result)",
                  "    if checked is None:", f"        result = {chain}.invoke({{**inputs, \"notes\": \"Return valid JSON.\"}})")
            w("    logger.debug(\"chain %s done\", " + json.dumps(chain) + ")", "    return result", "", "")
            w(f"def {fn}_batch(questions: List[str]) -> List[Any]:",
              f"    return {chain}.batch([{{\"question\": q}} for q in questions], config={{\"max_concurrency\": 4}})", "", "")
            self.export("chain", here, fn)

    def mod_agents(self, w, here, size):
        prov = self.rnd.randrange(len(PROVIDERS))
        imports, make, call, read = PROVIDERS[prov]
        domain = self.pick(DOMAINS)
        cls = camel(domain, self.pick(["agent", "assistant", "worker", "copilot", "planner"]))
        self.header(w, f"{cls}: answers questions about {domain}s with tools and retrieved context.", imports)
        prompts = self.imports_of(w, here, "prompt", 2, "text")
        builders = self.imports_of(w, here, "prompt_fn", 1)
        tools = self.imports_of(w, here, "tool", self.rnd.randint(1, 4))
        retrievers = self.imports_of(w, here, "retriever", 1)
        validators = self.imports_of(w, here, "validator", 1)
        chains = self.imports_of(w, here, "chain", 1)
        w("", "logger = logging.getLogger(__name__)", "", f"DEFAULT_MODEL = {self.pick(MODELS[:6])}",
          f"MAX_STEPS = {self.rnd.randint(3, 12)}", "")
        text = self.prompt_text(domain, self.pick(ACTIONS), placeholders=False)
        w(f"SYSTEM_PROMPT = \"\"\"" + "\n".join(text) + "\"\"\"", "", "")
        w(f"class {cls}:", f"    \"\"\"Answers {domain} questions step by step.\"\"\"", "")
        w.indent()
        w(f"def __init__(self, model: str = DEFAULT_MODEL, temperature: float = 0.{self.rnd.randint(0, 9)}) -> None:",
          "    self.model = model", "    self.temperature = temperature",
          f"    self.client = {make.format(model='model', temp='temperature')}",
          f"    self.tools = {{{', '.join(f'{json.dumps(t)}: {t}' for t in tools)}}}",
          "    self.history: List[Dict[str, str]] = []", "")
        if retrievers:
            w("def retrieve(self, question: str, k: int = 4) -> str:", f"    docs = {retrievers[0]}(question, k=k)",
              "    texts = [getattr(d, \"page_content\", str(d)) for d in docs]",
              "    return \"\\n\\n\".join(f\"[{i}] {t}\" for i, t in enumerate(texts, 1))", "")
        steps = self.rnd.randint(1, 3) + size // 70
        first = None
        for s in range(steps):
            act = self.pick(ACTIONS)
            m = f"{act}" if s == 0 else f"{act}_{self.pick(FIELDS)}"
            first = first or m
            w(f"def {m}(self, question: str, **options: Any) -> str:", f"    \"\"\"{act.title()} for one question.\"\"\"")
            w.indent()
            if retrievers:
                w("context = self.retrieve(question)")
            else:
                w("context = options.get(\"context\", \"\")")
            sys_p = self.pick(prompts) if prompts and self.rnd.random() < 0.5 else "SYSTEM_PROMPT"
            if builders and self.rnd.random() < 0.5:
                w(f"user = {builders[0]}(question, context)")
            else:
                w(f"user = f\"Question: {{question}}\\n\\nContext:\\n{{context}}\\n\\nAnswer as a {self.pick(ADJECTIVES)} {domain} expert.\"")
            w(f"system = {sys_p}", "messages = [{\"role\": \"system\", \"content\": system}, {\"role\": \"user\", \"content\": user}]",
              "client = self.client", "text = \"\"", "for step in range(MAX_STEPS):", "    try:",
              f"        response = {call.format(model='self.model', temp='self.temperature')}",
              f"        text = {read}", "    except Exception as exc:  # noqa: BLE001",
              "        logger.warning(\"step %d failed: %s\", step, exc)", "        continue")
            if tools:
                w("    name, _, argument = text.partition(\":\")", "    if name.strip() in self.tools:",
                  "        observation = self.tools[name.strip()].invoke(argument.strip())",
                  "        messages.append({\"role\": \"user\", \"content\": f\"Observation: {observation}\"})",
                  "        continue")
            w("    break")
            if validators:
                w(f"if {validators[0]}(text) is None:", "    logger.info(\"answer failed validation\")")
            self.body_statements(w, ("self.history", "options"), self.rnd.randint(1, 3))
            w("self.history.append({\"q\": question, \"a\": text})", "return text")
            w.dedent()
            w("")
        w.dedent()
        w("")
        self.export("agent", here, cls)
        fn = f"run_{domain}_agent_{self.rnd.randint(1, 999)}"
        w(f"def {fn}(questions: List[str]) -> Dict[str, str]:", f"    agent = {cls}()", "    results = {}",
          "    for q in questions:", f"        results[q] = agent.{first}(q)")
        if chains:
            w(f"    results[\"_summary\"] = {chains[0]}(\" \".join(results.values()))")
        w("    return results", "", "")
        if self.rnd.random() < 0.3:
            w("from agno.agent import Agent", "from agno.models.openai import OpenAIChat", "",
              f"{domain}_helper = Agent(model=OpenAIChat(id=\"gpt-4o-mini\"), instructions=SYSTEM_PROMPT, "
              f"tools=[{', '.join(tools)}], markdown=True)", "", "",
              f"def quick_{domain}_answer(question: str) -> str:", f"    return {domain}_helper.run(question).content", "")
        self.export("agent_fn", here, fn)

    def mod_graphs(self, w, here, size):
        self.header(w, "A workflow graph over the agents and chains.", ["import operator"])
        w("from typing import Annotated, TypedDict", "", "from langgraph.graph import END, START, StateGraph",
          "from langchain_core.messages import HumanMessage, SystemMessage",
          f"from langchain_openai import ChatOpenAI")
        prompts = self.imports_of(w, here, "prompt", 2, "text")
        retrievers = self.imports_of(w, here, "retriever", 1)
        agents = self.imports_of(w, here, "agent_fn", 1)
        domain = self.pick(DOMAINS)
        state = camel(domain, "state")
        w("", "logger = logging.getLogger(__name__)", f"llm = ChatOpenAI(model={self.pick(MODELS[:2])}, temperature=0)",
          "", "", f"class {state}(TypedDict, total=False):", "    question: str", "    documents: List[str]",
          "    answer: str", "    grade: str", "    steps: Annotated[List[str], operator.add]", "", "")
        nodes = []
        for i in range(self.rnd.randint(3, 5) + size // 80):
            act = self.pick(ACTIONS)
            node = f"{act}_node_{i}"
            nodes.append(node)
            w(f"def {node}(state: {state}) -> Dict[str, Any]:", f"    \"\"\"{act.title()} step.\"\"\"")
            roll = self.rnd.randrange(3)
            if roll == 0 and retrievers:
                w(f"    docs = {retrievers[0]}(state[\"question\"])",
                  "    return {\"documents\": [getattr(d, \"page_content\", str(d)) for d in docs], \"steps\": [" + json.dumps(node) + "]}")
            elif roll == 1 and agents:
                w(f"    answers = {agents[0]}([state[\"question\"]])",
                  "    return {\"answer\": answers.get(state[\"question\"], \"\"), \"steps\": [" + json.dumps(node) + "]}")
            else:
                sys_p = self.pick(prompts) if prompts else json.dumps(" ".join(self.prompt_text(domain, act, 2, False)))
                w(f"    messages = [SystemMessage(content={sys_p}),",
                  "                HumanMessage(content=f\"{state['question']}\\n\\n\" + \"\\n\".join(state.get(\"documents\", [])))]",
                  "    result = llm.invoke(messages)",
                  "    return {\"answer\": result.content, \"steps\": [" + json.dumps(node) + "]}")
            w("", "")
        w(f"def route_{domain}(state: {state}) -> str:", "    if not state.get(\"answer\"):", "        return \"retry\"",
          "    return \"done\" if len(state.get(\"steps\", [])) > 2 else \"continue\"", "", "")
        w(f"def build_{domain}_graph():", f"    graph = StateGraph({state})")
        for node in nodes:
            w(f"    graph.add_node({json.dumps(node)}, {node})")
        w(f"    graph.add_edge(START, {json.dumps(nodes[0])})")
        for a, b in zip(nodes[:-2], nodes[1:-1]):
            w(f"    graph.add_edge({json.dumps(a)}, {json.dumps(b)})")
        w(f"    graph.add_conditional_edges({json.dumps(nodes[-2])}, route_{domain}, "
          f"{{\"retry\": {json.dumps(nodes[0])}, \"continue\": {json.dumps(nodes[-1])}, \"done\": END}})",
          f"    graph.add_edge({json.dumps(nodes[-1])}, END)", "    return graph.compile()", "", "")
        fn = f"run_{domain}_workflow"
        w(f"{domain}_app = build_{domain}_graph()", "", "",
          f"def {fn}(question: str) -> str:", f"    final = {domain}_app.invoke({{\"question\": question, \"steps\": []}})",
          "    return final.get(\"answer\", \"\")", "")
        self.export("workflow", here, fn)

    def mod_crews(self, w, here, size):
        self.header(w, "A crew of agents with their tasks.", [])
        w("from crewai import Agent, Crew, Process, Task", "from crewai.tools import tool as crew_tool")
        tools = self.imports_of(w, here, "tool", 2)
        domain = self.pick(DOMAINS)
        w("", "logger = logging.getLogger(__name__)", "", "")
        agents = []
        for i in range(self.rnd.randint(2, 4)):
            role = self.pick(["researcher", "writer", "reviewer", "analyst", "planner", "editor"])
            name = f"{role}_{i}"
            agents.append(name)
            w(f"{name} = Agent(", f"    role=\"{domain.title()} {role}\",",
              f"    goal=\"{self.pick(ACTIONS).title()} every {domain} accurately\",",
              f"    backstory={json.dumps(' '.join(self.prompt_text(domain, self.pick(ACTIONS), 3, False)))},",
              f"    tools=[{', '.join(tools)}],", f"    llm={self.pick(MODELS[:2])},", "    verbose=False,", ")", "")
        tasks = []
        for i, a in enumerate(agents):
            t = f"task_{i}"
            tasks.append(t)
            w(f"{t} = Task(", f"    description=\"{self.pick(ACTIONS).title()} the {domain} described in {{topic}}.\",",
              f"    expected_output=\"A short {domain} report with {', '.join(self.rnd.sample(FIELDS, 2))}.\",",
              f"    agent={a},", ")", "")
        fn = f"run_{domain}_crew_{self.rnd.randint(1, 999)}"
        w("", f"def {fn}(topic: str) -> str:",
          f"    crew = Crew(agents=[{', '.join(agents)}], tasks=[{', '.join(tasks)}], process=Process.sequential)",
          "    result = crew.kickoff(inputs={\"topic\": topic})", "    return str(result)", "")
        self.export("agent_fn", here, fn)

    def mod_api(self, w, here, size):
        self.header(w, "HTTP endpoints around the agents and workflows.", [])
        w("from fastapi import APIRouter, HTTPException", "from pydantic import BaseModel")
        fns = self.imports_of(w, here, "agent_fn", 2) + self.imports_of(w, here, "workflow", 1) + \
            self.imports_of(w, here, "chain", 1)
        w("", "logger = logging.getLogger(__name__)", "router = APIRouter()", "", "",
          "class AskRequest(BaseModel):", "    question: str", "    user: Optional[str] = None", "", "")
        for fn in fns:
            w(f"@router.post(\"/{fn.replace('_', '-')}\")", f"async def {fn}_endpoint(req: AskRequest) -> Dict[str, Any]:",
              "    if not req.question.strip():", "        raise HTTPException(status_code=400, detail=\"empty question\")",
              "    try:", f"        result = {fn}(req.question) if {json.dumps(fn)}.startswith(\"run_\") else None",
              "    except Exception as exc:  # noqa: BLE001", "        logger.exception(\"endpoint failed\")",
              "        raise HTTPException(status_code=500, detail=str(exc)) from exc",
              "    return {\"result\": result, \"user\": req.user}", "", "")

    def mod_tests(self, w, here, size):
        self.header(w, "Tests.", [])
        w("from unittest import mock", "", "import pytest")
        fns = self.imports_of(w, here, "agent_fn", 1) + self.imports_of(w, here, "validator", 1) + \
            self.imports_of(w, here, "util", 1)
        w("", "")
        for i in range(max(1, size // 25)):
            w(f"@pytest.mark.parametrize(\"value\", [\"\", \"a\", \"{self.pick(DOMAINS)}\"])",
              f"def test_case_{i}(value, monkeypatch):", "    monkeypatch.setenv(\"OPENAI_API_KEY\", \"test\")",
              "    fake = mock.MagicMock(return_value=value)")
            for fn in fns:
                w(f"    with mock.patch(\"{here}.{fn}\", fake):", f"        out = {fn}(value)",
                  "    assert out == value")
            w("    assert fake.call_count >= 0", "", "")

    # ---- non-Python text -------------------------------------------------
    def text_file(self, i):
        r = self.rnd
        domain = self.pick(DOMAINS)
        kind = i % 6
        if kind == 0:
            lines = [f"# {domain.title()} assistant guide", "", " ".join(self.prompt_text(domain, "explain", 4, False)), ""]
            for s in range(r.randint(4, 12)):
                lines += [f"## {self.pick(ACTIONS).title()} {domain}s", ""]
                for _ in range(r.randint(1, 3)):
                    lines += [" ".join(self.prompt_text(domain, self.pick(ACTIONS), 6, False)), ""]
                if r.random() < 0.4:
                    lines += [f"- `{f}`: the {f.replace('_', ' ')} of the {domain}" for f in r.sample(FIELDS, 4)] + [""]
                if r.random() < 0.5:
                    lines += ["```python", f"from {PKG} import agents", f"agents.run(\"{self.pick(ACTIONS)} my {domain}\")",
                              "```", ""]
                if r.random() < 0.4:
                    lines += ["Prompt used:", "", "```text"] + self.prompt_text(domain, self.pick(ACTIONS)) + ["```", ""]
            return os.path.join("docs", f"{domain}_{i}.md"), "\n".join(lines) + "\n"
        if kind == 1:
            lines = []
            for a in range(r.randint(3, 8)):
                lines += [f"{self.pick(['researcher', 'writer', 'reviewer', 'analyst'])}_{a}:",
                          f"  role: {domain.title()} specialist", f"  goal: {self.pick(ACTIONS).title()} {domain}s well",
                          "  backstory: >", *["    " + t for t in self.prompt_text(domain, self.pick(ACTIONS), 3, False)],
                          f"  llm: {self.pick(MODELS[:6]).strip(chr(34))}", ""]
            return os.path.join("configs", f"agents_{i}.yaml"), "\n".join(lines)
        if kind == 2:
            lines = ["prompts:"]
            for p in range(r.randint(3, 8)):
                lines += [f"  {self.pick(ACTIONS)}_{domain}_{p}:", "    template: |",
                          *["      " + t for t in self.prompt_text(domain, self.pick(ACTIONS))],
                          f"    temperature: 0.{r.randint(0, 9)}", ""]
            return os.path.join("prompts", f"{domain}_{i}.yaml"), "\n".join(lines)
        if kind == 3:
            cases = [{"id": f"{domain}-{j}", "question": f"{self.pick(ACTIONS).title()} {domain} {j}",
                      "expected": " ".join(self.prompt_text(domain, "answer", 2, False)), "tags": r.sample(FIELDS, 2)}
                     for j in range(r.randint(5, 30))]
            return os.path.join("data", f"eval_{domain}_{i}.json"), json.dumps(cases, indent=2) + "\n"
        if kind == 4:
            schema = {"$schema": "https://json-schema.org/draft/2020-12/schema", "title": camel(domain, "output"),
                      "type": "object", "required": r.sample(FIELDS, 2),
                      "properties": {f: {"type": "string", "description": f"The {f} of the {domain}"}
                                     for f in r.sample(FIELDS, 5)}}
            return os.path.join("schemas", f"{domain}_{i}.schema.json"), json.dumps(schema, indent=2) + "\n"
        lines = [f"[tool.{PKG}.{domain}]", f"model = {self.pick(MODELS[:6])}", f"temperature = 0.{r.randint(0, 9)}",
                 f"max_tokens = {r.randint(256, 4096)}", "", f"[tool.{PKG}.{domain}.retriever]",
                 f"index = \"indexes/{domain}\"", f"k = {r.randint(2, 10)}", ""]
        return os.path.join("configs", f"{domain}_{i}.toml"), "\n".join(lines)

    # ---- the repository --------------------------------------------------
    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(text)

    def size(self):
        # Mostly small and middling modules, a long tail of large ones.
        return min(1200, int(self.rnd.lognormvariate(5.0, 0.75)))

    def run(self):
        n = max(self.n_files, 60)  # one module of each kind with its packages
        # __init__ files: one per leaf package, one per top subpackage, one for the package.
        def inits(c):
            return (c + GROUP_SIZE - 1) // GROUP_SIZE + 1

        def total(counts):
            return sum(counts.values()) + sum(inits(c) for c in counts.values()) + 1

        modules = n
        while True:
            counts = {kind: max(1, int(modules * share)) for kind, share in KINDS}
            if total(counts) <= n:
                break
            modules -= 1
        while total(counts) < n:
            # The rest goes to the framework internals, or wherever it needs no new package.
            for kind in ["core"] + [k for k, _ in KINDS]:
                counts[kind] += 1
                if total(counts) <= n:
                    break
                counts[kind] -= 1
            else:
                break
        top_exports = []
        for kind, _ in KINDS:
            mod_fn = getattr(self, f"mod_{kind}")
            groups = (counts[kind] + GROUP_SIZE - 1) // GROUP_SIZE
            sub_exports = []
            left = counts[kind]
            for g in range(groups):
                pkg = f"{PKG}.{kind}.g{g}" if kind != "tests" else f"{PKG}.tests.t{g}"
                names = []
                for j in range(min(GROUP_SIZE, left)):
                    stem = f"{kind.rstrip('s')}_{g}_{j}" if kind != "tests" else f"test_{g}_{j}"
                    here = f"{pkg}.{stem}"
                    before = {k: len(v) for k, v in self.exports.items()}
                    w = Writer()
                    mod_fn(w, here, self.size())
                    self.write(here.replace(".", os.sep) + ".py", w.text())
                    self.written += 1
                    new = [name for k, v in self.exports.items() for (m, name, _) in v[before.get(k, 0):] if m == here]
                    names.append((stem, new))
                left -= min(GROUP_SIZE, left)
                lines = [f'"""{kind.title()} group {g}."""']
                all_names = []
                for stem, new in names:
                    if new:
                        lines.append(f"from .{stem} import {', '.join(new)}")
                        all_names += new
                lines.append(f"__all__ = {json.dumps(all_names)}")
                self.write(pkg.replace(".", os.sep) + "/__init__.py", "\n".join(lines) + "\n")
                self.written += 1
                sub_exports.append((f"g{g}" if kind != "tests" else f"t{g}", all_names))
            lines = [f'"""{kind.title()}."""']
            for sub, names in sub_exports:
                if names and kind != "tests":
                    lines.append(f"from .{sub} import {', '.join(names)}")
            self.write(os.path.join(PKG, kind, "__init__.py"), "\n".join(lines) + "\n")
            self.written += 1
            top_exports.append(kind)
        self.write(os.path.join(PKG, "__init__.py"),
                   f'"""The {PKG} package."""\n' + "".join(f"from . import {k}\n" for k in top_exports if k != "tests")
                   + "__version__ = \"0.4.2\"\n")
        self.written += 1
        # Non-Python text for the digest.
        self.write("README.md", f"# {PKG}\n\nAgents, chains and workflow graphs for document work.\n\n"
                   "## Install\n\n```bash\npip install -e .\n```\n")
        self.write("pyproject.toml", f"[project]\nname = \"{PKG}\"\nversion = \"0.4.2\"\nrequires-python = \">=3.10\"\n"
                   "dependencies = [\"openai>=1.40\", \"anthropic\", \"langchain-core\", \"langgraph\", \"pydantic>=2\"]\n")
        self.write("requirements.txt", "openai>=1.40\nanthropic\nlangchain-core\nlangchain-openai\nlanggraph\n"
                   "crewai\nfastapi\npydantic>=2\njsonschema\nrequests\n")
        for i in range(int(self.n_files * self.text_share)):
            rel, text = self.text_file(i)
            self.write(rel, text)
        return self.written


def generate(root, n_files, seed=7, text_share=0.2):
    """Writes about n_files Python files (and text_share as many text files)
    under root; returns the number of Python files written."""
    return Generator(root, n_files, seed, text_share).run()
