"""JSON text in and out: the kit's native encoder and reader against the json module, and the stages that write and
read the scanner's output.

Usage: PYTHONPATH=python build/cp311/venv/bin/python bench/json_bench.py [--files N] [--folder PATH] [--no-stdlib]
                                                               [--repeat R] [--against PYTHON_DIR]

Inputs: the scanner's records (GlobalAnalyzer(root).scan_all("all")) for the interpreter's standard library and for
a generated repository of LLM application code of N files (bench/repo_bench.py's generator; --folder for another).

Codec figures, best of R in CPU time, native and json module side by side:
  - encode JSON Lines: format_output(records, "jsonl") against "\\n".join(json.dumps(r) for r in records);
  - encode the indented document: format_output(records, "json") against json.dumps(records, indent=2);
  - decode JSON Lines: the merger's load_ast_nodes reading natively against the same call with json.loads replaced
    by a wrapper (then every line goes through json's own decoder), and json.loads of every line alone;
  - decode a document: load_git_artifacts (a JSON document read whole) natively and through json, and json.loads.

Stage figures (--against DIR: also with the modules of another build's python/ folder, e.g. a build of an earlier
commit, each in its own process, side by side): run_scanner writing ast_output.jsonl, run_merger, run_classifier
and extract_customer_prompts on the same inputs.
"""

import argparse
import json
import logging
import os
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_timing import best  # noqa: E402


def quiet():
    logging.disable(logging.CRITICAL)


def replaced_loads():
    """json.loads behind a wrapper: the kit then reads through the json module."""
    original = json.loads
    json.loads = lambda s, **kw: original(s, **kw)
    return original


def codec(root, repeat):
    import io
    import contextlib
    from kestrix.scanner.core import ast_scanner as sm
    from kestrix.scanner.core import merger as mg

    records = sm.GlobalAnalyzer(str(root)).scan_all("all")
    rows = []
    text = sm.format_output(records, "jsonl")
    mb = len(text) / 1e6
    rows.append(("encode JSON Lines", mb, best(lambda: sm.format_output(records, "jsonl"), repeat),
                 best(lambda: "\n".join(json.dumps(r) for r in records), repeat)))
    doc_mb = len(sm.format_output(records, "json")) / 1e6
    rows.append(("encode indent=2 document", doc_mb, best(lambda: sm.format_output(records, "json"), repeat),
                 best(lambda: json.dumps(records, indent=2), repeat)))
    with tempfile.TemporaryDirectory() as tmp:
        lines = Path(tmp) / "ast_output.jsonl"
        lines.write_text(text, encoding="utf-8")
        document = Path(tmp) / "records.json"
        document.write_text(json.dumps([dict(r, artifact_id=str(i)) for i, r in enumerate(records)]),
                            encoding="utf-8")
        sink = io.StringIO()

        def load_nodes():
            with contextlib.redirect_stdout(sink):
                return mg.load_ast_nodes(str(lines))

        native_lines = best(load_nodes, repeat)
        native_doc = best(lambda: mg.load_git_artifacts(str(document)), repeat)
        original = replaced_loads()
        try:
            json_lines = best(load_nodes, repeat)
            json_doc = best(lambda: mg.load_git_artifacts(str(document)), repeat)
        finally:
            json.loads = original
        plain_lines = best(lambda: [json.loads(line) for line in lines.read_text(encoding="utf-8").split("\n")],
                           repeat)
        plain_doc = best(lambda: json.loads(document.read_text(encoding="utf-8")), repeat)
        rows.append(("decode JSON Lines (load_ast_nodes)", mb, native_lines, json_lines))
        rows.append(("  json.loads of every line alone", mb, None, plain_lines))
        rows.append(("decode a document (load_git_artifacts)", document.stat().st_size / 1e6, native_doc, json_doc))
        rows.append(("  json.loads of the document alone", document.stat().st_size / 1e6, None, plain_doc))
    return len(records), rows


def print_codec(name, count, rows):
    print(f"\n{name}: {count} records")
    print(f"  {'':42} {'MB':>7} {'native s':>9} {'json s':>9} {'json/native':>12}")
    for label, mb, native, other in rows:
        n = f"{native:9.3f}" if native is not None else f"{'':9}"
        ratio = f"{other / native:11.2f}x" if native else ""
        print(f"  {label:42} {mb:7.1f} {n} {other:9.3f} {ratio:>12}")


def stages(root, repeat):
    """Child process: best-of times of the stages that write and read the scanner's output, as JSON."""
    import io
    import contextlib
    from kestrix.scanner import run_scanner
    from kestrix.scanner import pipeline as pl
    from kestrix.scanner.core import merger as mg
    from kestrix.scanner.core import stage1_classifier as cl

    quiet()
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        ast = tmp / "ast_output.jsonl"
        git = tmp / "gitingest_metadata.json"
        git.write_text(json.dumps({"stage": "external_metadata", "artifacts": []}), encoding="utf-8")
        sink = io.StringIO()
        with contextlib.redirect_stdout(sink):
            out["run_scanner"] = best(lambda: run_scanner(str(root), str(ast)), repeat)
            out["run_merger"] = best(lambda: mg.run_merger(str(ast), str(git), str(tmp / "context.json")), repeat)
            out["run_classifier"] = best(lambda: cl.run_classifier(str(tmp / "context.json"),
                                                                   str(tmp / "feature.json")), repeat)
            out["extract_customer_prompts"] = best(lambda: pl.extract_customer_prompts(str(ast), str(tmp), False),
                                                   repeat)
        out["MB"] = ast.stat().st_size / 1e6
    return out


def run_stages(python_dir, root, repeat):
    env = dict(os.environ, PYTHONPATH=python_dir)
    r = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(root), "--repeat", str(repeat)],
                       env=env, capture_output=True, text=True, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=1000, help="files of the generated repository (default 1000)")
    parser.add_argument("--folder", help="an existing folder instead of the generated repository")
    parser.add_argument("--no-stdlib", action="store_true", help="leave out the standard library")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--against", help="the python/ folder of another build, for the stage figures")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(stages(args.child, args.repeat)))
        return
    quiet()
    own = str(Path(__file__).resolve().parent.parent / "python")
    with tempfile.TemporaryDirectory() as tmp:
        inputs = []
        if not args.no_stdlib:
            inputs.append(("standard library", sysconfig.get_paths()["stdlib"]))
        if args.folder:
            inputs.append((args.folder, args.folder))
        else:
            import repo_bench
            repo_bench.generate(tmp, args.files)
            inputs.append((f"generated LLM repository of {args.files} files", tmp))
        for name, root in inputs:
            count, rows = codec(root, args.repeat)
            print_codec(name, count, rows)
        for name, root in inputs:
            print(f"\n{name}: stages, best of {args.repeat} (CPU s)")
            builds = [("this build", own)] + ([("other build", args.against)] if args.against else [])
            results = [(label, run_stages(d, root, args.repeat)) for label, d in builds]
            head = "".join(f"{label:>14}" for label, _ in results)
            print(f"  {'':26}{head}" + ("   other/this" if args.against else ""))
            for stage in ("run_scanner", "run_merger", "run_classifier", "extract_customer_prompts"):
                cells = "".join(f"{r[stage]:14.3f}" for _, r in results)
                ratio = f"{results[1][1][stage] / results[0][1][stage]:12.2f}x" if args.against else ""
                print(f"  {stage:26}{cells}{ratio}")
            print(f"  (ast_output.jsonl: {results[0][1]['MB']:.1f} MB)")


if __name__ == "__main__":
    main()
