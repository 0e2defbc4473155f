#!/usr/bin/env python3
"""Scan merger benchmark.

Generates scanner records (JSON Lines, the shapes the repository-wide scanner
writes) and a digest metadata document for a synthetic repository of F files:
per file a few prompt blocks with variable and function hints, a dependency
artifact and sometimes a configuration file or a markdown prompt file, and
detection and context records that name those files and prompts. A variant turns
a share of the nodes into nodes without any path or symbol (the fallback path:
they find their artifacts by function context or hash).

For each variant it times run_merger end to end (reading both files, merging,
writing the merged context) and merge() alone, on the base size and on twice the
base (twice the files, nodes and artifacts), each run in a fresh process, best of
--repeat runs; the time ratio should stay near two (exit status 1 above 2.3). The
first run_merger call of a process is shown apart: it also pays for growing the
process's memory, which on a shared virtual machine varies from run to run.
With --naive it also times the merge as a per-node search (the artifact map
rebuilt for every node, fallback nodes compared with every linkable artifact).

    PYTHONPATH=python build/cp311/venv/bin/python bench/merger_bench.py [--nodes N] [--artifacts A] [--files F]
        [--fallback SHARE] [--repeat R] [--naive]
"""

import argparse
import hashlib
import json
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from kestrix.scanner.core import merger as mg


def h(text):
    return hashlib.sha256(text.encode()).hexdigest()


def repository(n_nodes, n_artifacts, n_files, fallback_share, seed=7):
    """(scanner records, digest document) of a synthetic repository."""
    rng = random.Random(seed)
    artifacts, prompts = [], []
    per_file = max(1, n_artifacts // n_files)
    for f in range(n_files):
        pkg = f"pkg{f % 37}/sub{f % 5}"
        if f % 10 == 9:
            path = f"{pkg}/prompts/agent_{f}.md"
            for k in range(per_file):
                name = f"SECTION_{f}_{k}"
                artifacts.append({"path": path, "symbol_hints": {"file_name": f"agent_{f}", "repo_relative_path": path,
                                  "module_name": "", "dotted_module_path": "", "variable_names": [name],
                                  "function_names": [], "prompt_keywords": ["agent"], "function_context": None,
                                  "qualified_var": None},
                                  "config_keys": [], "dependencies": [], "entities": [], "compliance_tags": [],
                                  "type": "prompt_block", "detected_pattern": "markdown_section",
                                  "hashes": {"raw_hash": h(name), "normalized_hash": h(name.lower())}})
                prompts.append((path, name, None, h(name)))
            continue
        path = f"{pkg}/module_{f}.py"
        module = f"module_{f}"
        hints = {"file_name": module, "repo_relative_path": path, "module_name": module,
                 "dotted_module_path": path[:-3].replace("/", "."), "variable_names": [],
                 "function_names": [f"Service{f}", "run"], "prompt_keywords": ["system"], "function_context": None,
                 "qualified_var": None}
        for k in range(per_file - 1):
            var = f"PROMPT_{f}_{k}"
            fc = rng.choice([f"Service{f}", f"Service{f}.run", "__main__", f"helper_{f}"])
            artifacts.append({"path": path, "symbol_hints": dict(hints, variable_names=[var], function_context=fc,
                                                                 qualified_var=f"{module}.{var}"),
                              "config_keys": [], "dependencies": [], "entities": [], "compliance_tags": [],
                              "type": "prompt_block", "detected_pattern": rng.choice(["triple_quoted_string",
                                                                                      "quoted_string"]),
                              "hashes": {"raw_hash": h(var), "normalized_hash": h(var.lower()),
                                         "template_normalized_hash": h(var + "t")}})
            prompts.append((path, var, fc, h(var)))
        artifacts.append({"path": path, "symbol_hints": dict(hints, variable_names=[f"PROMPT_{f}_0"],
                                                             qualified_var=f"{module}.PROMPT_{f}_0"),
                          "config_keys": [], "dependencies": ["os", "openai"], "dependencies_stdlib_flags": [True, False],
                          "entities": [], "compliance_tags": [], "type": "dependency_extraction",
                          "hashes": {"raw_hash": h(path)}})
    digest = {"stage": "external_metadata", "source": "gitingest_output.txt",
              "summary": {"total_files": n_files}, "artifacts": artifacts}

    # The scanner writes its records file by file, in the order in which the
    # digest lists the files too.
    records = []
    n_fallback = int(n_nodes * fallback_share)
    n_linked = n_nodes - n_fallback
    for i in range(n_linked):
        path, var, fc, raw = prompts[i * len(prompts) // n_linked]
        fid = format(i, "016x")
        if i % 2:
            records.append({"stage": "detection", "file": path, "call_type": "llm.call", "library": "openai",
                            "callee": "client.chat.completions.create", "function": fc or "<module>", "line": i,
                            "confidence": 1.0, "arguments": {"keyword_args": {"model": "'gpt-4o'"}}, "feature_id": fid,
                            "metadata": {"prompt_reference": var, "prompt_file": path, "prompt_hash": raw[:16]}})
        else:
            records.append({"stage": "context", "file": path, "feature_id": fid, "name": "run",
                            "qualified_name": f"{path[:-3].replace('/', '.')}.Service.run",
                            "class_context": (fc or "").split(".")[0] or None, "symbol_kind": "method", "line": i,
                            "doc": "Runs it.", "role": "agent"})
    # Nodes of files the digest left out (and a few without a file): no path or
    # symbol finds them in the indices, so they go through the fallback search.
    for i in range(n_fallback):
        path, var, fc, raw = prompts[i * len(prompts) // max(1, n_fallback)]
        fid = format(10 ** 9 + i, "016x")
        excluded = f"tests/test_{i % 500}.py"
        if i % 3 == 0:
            records.append({"stage": "detection", "file": excluded, "call_type": "llm.call", "callee": "llm.invoke",
                            "function": "test_run", "line": i, "confidence": 1.0, "arguments": {}, "feature_id": fid,
                            "metadata": {"prompt_reference": f"tests.UNKNOWN_{i}", "prompt_hash": raw[:16]}})
        elif i % 3 == 1:
            records.append({"stage": "context", "file": excluded, "feature_id": fid, "name": "run",
                            "qualified_name": f"tests.test_{i % 500}.Service.run",
                            "class_context": (fc or "Service").split(".")[0], "symbol_kind": "method", "line": i,
                            "role": "agent"})
        else:
            records.append({"node_id": f"fallback-{i}", "node_type": "prompt.constant", "raw_hash": raw})
    return records, digest


def write_inputs(folder, records, digest):
    ast = folder / "ast_output.jsonl"
    git = folder / "gitingest_metadata.json"
    ast.write_text("\n".join(json.dumps(r) for r in records) + "\n", encoding="utf-8")
    git.write_text(json.dumps(digest, indent=2), encoding="utf-8")
    return ast, git


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def measure(folder, naive):
    """Child process: one run of each measurement on the inputs in folder, as JSON on standard output."""
    ast, git, out = folder / "ast_output.jsonl", folder / "gitingest_metadata.json", folder / "context.json"
    # The first call also grows the process's memory; the second meets it grown.
    result = {"cold": timed(lambda: mg.run_merger(str(ast), str(git), str(out)))}
    result["run_merger"] = timed(lambda: mg.run_merger(str(ast), str(git), str(out)))
    nodes = mg.load_ast_nodes(str(ast))
    digest = json.loads(git.read_text(encoding="utf-8"))
    result["merge"] = timed(lambda: mg.merge(nodes, digest, "a", "g"))
    if naive:
        original = mg.link_candidates
        mg.link_candidates = lambda *a: original(*a)  # the per-call search: map rebuilt, full fallback scan
        digest = json.loads(git.read_text(encoding="utf-8"))
        result["per_node"] = timed(lambda: mg.merge(nodes, digest, "a", "g"))
    result["nodes"] = len(nodes)
    result["stats"] = json.loads(out.read_text(encoding="ascii"))["stats"]
    print(json.dumps(result))


def run_child(folder, naive):
    cmd = [sys.executable, __file__, "--measure", str(folder)] + (["--naive"] if naive else [])
    return json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)


def main():
    ap = argparse.ArgumentParser(description="Scan merger benchmark: time and scaling of run_merger and merge.")
    ap.add_argument("--nodes", type=int, default=10000, help="scanner nodes at the base size (default 10000)")
    ap.add_argument("--artifacts", type=int, default=3000, help="digest artifacts at the base size (default 3000)")
    ap.add_argument("--files", type=int, default=1000, help="files at the base size (default 1000)")
    ap.add_argument("--fallback", type=float, default=0.1, help="share of fallback nodes in the variant (default 0.1)")
    ap.add_argument("--repeat", type=int, default=7, help="runs per measurement, best kept (default 7)")
    ap.add_argument("--naive", action="store_true", help="also time the per-node search (once) for comparison")
    ap.add_argument("--measure", metavar="FOLDER", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.measure:
        measure(Path(args.measure), args.naive)
        return 0

    worst_ratio = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for share in (0.0, args.fallback):
            folders = []
            for scale in (1, 2):
                folder = Path(tmp) / f"{share}-{scale}"
                folder.mkdir()
                write_inputs(folder, *repository(args.nodes * scale, args.artifacts * scale, args.files * scale, share))
                folders.append(folder)
            # Each run in a fresh process, the two sizes in turn, so that both meet the same machine load.
            best = [{}, {}]
            for r in range(args.repeat):
                for i, folder in enumerate(folders):
                    res = run_child(folder, args.naive and r == 0)
                    for key, value in res.items():
                        if isinstance(value, float):
                            value = min(value, best[i].get(key, value))
                        best[i][key] = value
            print(f"fallback share {share:.0%}:")
            for scale, b in zip((1, 2), best):
                st = b["stats"]
                extra = f", per-node search {b['per_node']:.3f} s" if "per_node" in b else ""
                print(f"  x{scale}: {b['nodes']} nodes, {st['gitingest_artifacts']} artifacts, {st['links_total']} links "
                      f"({st['links_hard']} hard): run_merger {b['run_merger']:.3f} s (first call {b['cold']:.3f} s), "
                      f"merge {b['merge']:.3f} s{extra}")
            ratio_e2e = best[1]["run_merger"] / best[0]["run_merger"]
            ratio_merge = best[1]["merge"] / best[0]["merge"]
            ratio_cold = best[1]["cold"] / best[0]["cold"]
            worst_ratio = max(worst_ratio, ratio_e2e, ratio_merge)
            print(f"  doubling: run_merger x{ratio_e2e:.2f} (first call x{ratio_cold:.2f}), merge x{ratio_merge:.2f}")
    return 0 if worst_ratio <= 2.3 else 1


if __name__ == "__main__":
    sys.exit(main())
