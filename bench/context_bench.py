"""Time context extraction (signatures, then context records) against parsing the same text once.

Usage: PYTHONPATH=python build/cp311/venv/bin/python bench/context_bench.py [FOLDER] [--definitions N] [--repeat N]

Two inputs: a generated file of N definitions (default 2,000 in about 8,000
lines: classes with methods, decorators, comments, docstrings and now and then
an agent or graph call), and FOLDER (default: the interpreter's standard
library). The measured call is extract_context_from_file (read, signature pass,
context pass) per file; the baseline is ast.parse of the same texts, already
read. Best of --repeat runs, CPU time.
"""

import argparse
import ast
import logging
import os
import sys
import sysconfig
import tempfile

from bench_timing import best


def generate(definitions):
    """A module of `definitions` definitions, about four lines each."""
    out = ["import os", "from langchain.agents import AgentExecutor", "from pydantic import BaseModel", ""]
    made = 0
    cls = 0
    while made < definitions:
        out.append(f"# Component {cls}")
        out.append(f"class Component{cls}(Base):")
        out.append(f'    """Component number {cls}."""')
        made += 1
        for m in range(9):
            if made >= definitions:
                break
            out.append(f"    # step {m} of component {cls}")
            out.append("    @staticmethod" if m % 3 == 0 else f"    @register('c{cls}m{m}')")
            out.append(f"    def step_{m}(self, item: dict, limit: int = {m}) -> Optional[str]:")
            body = "        return item.get('k')"
            if m == 4 and cls % 7 == 0:
                body = "        return AgentExecutor(agent=item)"
            elif m == 5 and cls % 11 == 0:
                body = "        graph.add_edge('a', 'b')"
            out.append(body)
            made += 1
        out.append("")
    return "\n".join(out) + "\n"


def measure(label, paths, texts, extract, repeat):
    def parse_all():
        for path, text in zip(paths, texts):
            try:
                ast.parse(text, filename=path)
            except (SyntaxError, ValueError, RecursionError, MemoryError):
                pass

    def extract_all():
        for path in paths:
            extract(path)

    base = best(parse_all, repeat)
    ours = best(extract_all, repeat)
    lines = sum(t.count("\n") for t in texts)
    print(f"{label}: {len(paths)} files, {lines} lines")
    print(f"  ast.parse once        {base * 1000:9.1f} ms")
    print(f"  context extraction    {ours * 1000:9.1f} ms   ratio {ours / base:5.2f}x (target <= 2.0x)")
    return ours / base


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", default=sysconfig.get_paths()["stdlib"])
    parser.add_argument("--definitions", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    logging.basicConfig(level=logging.CRITICAL)
    from kestrix.scanner.core import ast_scanner

    logging.getLogger(ast_scanner.__name__).setLevel(logging.CRITICAL)
    extract = ast_scanner.extract_context_from_file

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "generated.py")
        text = generate(args.definitions)
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(text)
        records = extract(path)
        print(f"generated file: {len(records)} context records")
        measure("generated", [path], [text], extract, args.repeat)

    paths, texts = [], []
    for p in ast_scanner.FileWalker.walk_python_files(os.path.abspath(args.folder)):
        try:
            with open(p, encoding="utf-8") as fh:
                texts.append(fh.read())
            paths.append(p)
        except (OSError, UnicodeDecodeError):
            pass
    measure("folder " + args.folder, paths, texts, extract, args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
