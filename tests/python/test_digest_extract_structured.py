"""Markdown sections, configuration keys, schema entities, dependencies and
compliance tags."""
import pytest

from kestrix.scanner.core import gitingest_preprocessor as gp


@pytest.mark.parametrize("text,sections", [
    ("intro\n## SYSTEM_PROMPT\nYou are a bot.\n### Notes\nmore\n## USER (short)\nHi {name}\n",
     [("SYSTEM_PROMPT", "You are a bot.\n### Notes\nmore"), ("USER", "(short)\nHi {name}")]),
    ("## A\n## B\ntext\n## C\n\n  \n", [("B", "text")]),
    ("## System Prompt\nabc\n##System\nx", [("S", "ystem Prompt\nabc\n##System\nx")]),
    ("##\nFOO bar", [("FOO", "bar")]),
    ("# One\n### Three\ntext", []),
    ("## X\na\n## X\nb", [("X", "a"), ("X", "b")]),
])
def test_split_markdown_prompt_sections(text, sections):
    assert gp.split_markdown_prompt_sections(content=text) == sections


@pytest.mark.parametrize("path,text,keys", [
    ("c.yaml", "model: gpt\nparams:\n  temperature: 0.2\n- item: x\nmax-tokens: 5\n", ["model", "params"]),
    ("c.json", '{"b": 1, "a": {"c": 2}, "max-tokens": 3}', ["a", "b", "c"]),
    ("c.toml", "[server]\nport = 80\n[db]\nname = 1\n  user = 2\n", ["name", "port"]),
    ("c.ini", "key: value\n", []),
    ("c.YML", "model: gpt", []),
    ("c.txt", "model: gpt", []),
    ("c.yml", "Zeta: 1\nalpha: 2\nZeta: 3\n_private: 1\nMAX_TOKENS: 2\nmodel: 3",
     ["MAX_TOKENS", "Zeta", "_private", "alpha", "model"]),
])
def test_extract_config_keys(path, text, keys):
    assert gp.extract_config_keys(text, path) == keys


@pytest.mark.parametrize("path,text,entities", [
    ("s.sql", "create table users (id int); CREATE TABLE IF NOT EXISTS orders (id int)", ["IF", "users"]),
    ("s.ddl", 'CREATE TABLE "t" (x); CREATE TEMP TABLE t (x); CREATE TABLE public.users', ["public"]),
    ("s.SQL", "CREATE TABLE t (x)", []),
    ("s.proto", "message Foo {}\nmessage bar {}\nerror_message Baz", ["Baz", "Foo"]),
    ("s.graphql", "type Query {}\nextend type User {}\ninput Filter {}\ntype Query {}", ["Query", "User"]),
])
def test_extract_schema_entities(path, text, entities):
    assert gp.extract_schema_entities(content=text, file_path=path) == entities


PY_IMPORTS = ("from langchain.llms import OpenAI\nimport os, sys\nimport os.path as osp\n# import numpy\n"
              "def f():\n    import json\n    from . import sibling\n    from .models import M\n"
              "import asyncio\nimport json\n")


@pytest.mark.parametrize("path,text,deps,flags", [
    ("m.py", PY_IMPORTS, ["os", "os.path", "json", "asyncio", "langchain.llms"], [True, True, True, False, False]),
    ("m.py", "import xml.etree\nimport socket\nimport concurrent.futures\nimport urllib.parse\n"
             "import collections.abc\n", ["xml.etree", "socket", "concurrent.futures", "urllib.parse",
                                          "collections.abc"], [False, False, False, True, True]),
    ("m.py", '"""\nimport inside_docstring\n"""', ["inside_docstring"], [False]),
    ("m.PY", "import os", [], []),
    ("requirements.txt", "# core\nrequests>=2.31\nrequests >= 2.31\n\nnumpy~=1.26\nflask[async]==3.0\n-r base.txt\n"
                         "Django\ndjango  # web\n==1.0\n",
     ["requests", "requests ", "numpy~", "flask[async]", "-r base.txt", "Django", "django  # web", ""], [False] * 8),
    ("app/requirements.txt", "requests", [], []),
    ("Pipfile", "requests = '*'", [], []),
    ("package.json", '{"name": "app", "version": "1.0", "scripts": {"start": "node ."}, "dependencies": '
                     '{"react": "^18", "@scope/pkg": "1", "lodash.debounce": "2"}, "private": true}',
     ["name", "version", "start", "react", "@scope/pkg"], [False] * 5),
    ("pyproject.toml", '[tool.poetry]\nname = "x"\n[tool.poetry.dependencies]\npython = "^3.11"\nrequests = "2"\n'
                       'langchain = {version = "0.1"}\n# comment = x\n"quoted-key" = "1"\n'
                       '[tool.poetry.group.dev.dependencies]\npytest = "8"\n',
     ["python", "requests", "langchain", "quoted-key"], [False] * 4),
    ("x/pyproject.toml", '[project]\ndependencies = ["requests>=2"]\n', [], []),
    ("pyproject.toml", '[project.dependencies]\n    "requests>=2",\n [sub]\nkey = 1\n[project.dependencies]\nb = 2\n[end]\nc=3',
     ["requests>", "key", "b"], [False] * 3),
])
def test_extract_dependencies(path, text, deps, flags):
    result = gp.extract_dependencies(text, path)
    assert isinstance(result, tuple) and result == (deps, flags)


@pytest.mark.parametrize("text,tags", [
    ("Licensed under MIT. Our Policies on ethics. See model-card.", ["license"]),
    ("IRRESPONSIBLE Auditor: LICENSE policy MODEL CARD governance compliance ethical privacy security license",
     ["audit", "compliance", "ethics", "governance", "license", "model_card", "policy", "privacy", "responsible_ai",
      "security"]),
    ("", []),
])
def test_extract_compliance_tags(text, tags):
    assert gp.extract_compliance_tags(text, "README.md") == tags
