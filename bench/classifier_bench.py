#!/usr/bin/env python3
"""Feature classifier benchmark.

Builds a merged context in memory: files with one class group and one group of
class-less nodes each (helpers that the helper pull moves, method detections that
the class attachment moves, plain module-level nodes), every node carrying one or
more links, and times classify_all_features on it and on one twice as large; the
time ratio should stay near two. It also times run_classifier end to end (reading
the context file, classifying, writing the feature file).

    PYTHONPATH=python build/cp311/venv/bin/python bench/classifier_bench.py [--nodes N] [--groups G] [--links L] [--repeat R]
"""

import argparse
import json
import sys
import tempfile
import time
from pathlib import Path

from bench_timing import best

from kestrix.scanner.core import stage1_classifier as sc


def merged_context(n_nodes, n_groups, n_links):
    """A merged context of about n_nodes nodes in n_groups groups (two per file) with n_links links."""
    files = max(1, n_groups // 2)
    per_group = max(2, n_nodes // (2 * files))
    nodes = []
    for f in range(files):
        path = f"pkg/module_{f}.py"
        cls = f"Service{f}"
        for i in range(per_group):
            nodes.append({"node_id": f"{path}:{10 + i}:{cls}.method_{i}", "qualified_name": f"{cls}.method_{i}",
                          "node_type": "method", "prompt_reference": None, "repo_relative_path": path,
                          "stage": "context", "role": "llm_caller" if i % 3 == 0 else "utility",
                          "class_context": cls, "line": 10 + i})
        for i in range(per_group):
            if i % 4 == 0:  # a helper that joins the class
                qn, fn, ct = f"search_tool_{i}", "<module>", "tool.definition"
            elif i % 4 == 1:  # a detection inside a method of the class
                qn, fn, ct = None, f"{cls}.method_{i}", "llm.call"
            else:
                qn, fn, ct = f"build_prompt_{i}", "<module>", "prompt.definition"
            nodes.append({"node_id": f"{path}:{500 + i}:call_{i}", "qualified_name": qn, "node_type": ct,
                          "prompt_reference": "judge_prompt" if i % 7 == 0 else None, "repo_relative_path": path,
                          "stage": "detection", "call_type": ct, "function": fn, "line": 500 + i,
                          "arguments": {"keyword_args": {"model": "'gpt'"}}, "workflow_stage": "generate"})
    links = []
    for k in range(n_links):
        node = nodes[(k * 7919) % len(nodes)]
        links.append({"link_id": f"link-{k}", "ast_node_id": node["node_id"] if k % 10 else f"missing-{k}",
                      "gitingest_artifact_id": f"git:prompts/p{k % 50}.md:prompt_block", "link_type": "soft"})
    return {"scan_version_id": "bench", "ast_source": "ast_output.jsonl", "gitingest_source": "meta.json",
            "ast_nodes": nodes, "gitingest_data": {}, "links": links, "stats": {}}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nodes", type=int, default=50_000, help="nodes of the base context")
    ap.add_argument("--groups", type=int, default=5_000, help="groups of the base context")
    ap.add_argument("--links", type=int, default=50_000, help="links of the base context")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement (the best counts)")
    args = ap.parse_args()

    print(f"{'context':<8} {'nodes':>8} {'links':>8} {'features':>9} {'classify s':>11} {'file s':>8}")
    times = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, k in (("base", 1), ("double", 2)):
            data = merged_context(args.nodes * k, args.groups * k, args.links * k)
            features = sc.classify_all_features(data)
            t_classify = best(lambda: sc.classify_all_features(data), args.repeat, clock=time.perf_counter)
            ctx = Path(tmp) / f"{name}.json"
            ctx.write_text(json.dumps(data, indent=2), encoding="utf-8")
            out = Path(tmp) / f"{name}_feature.json"
            t_file = best(lambda: sc.run_classifier(str(ctx), str(out)), args.repeat, clock=time.perf_counter)
            times[name] = t_classify
            print(f"{name:<8} {len(data['ast_nodes']):8d} {len(data['links']):8d} {len(features):9d} "
                  f"{t_classify:11.3f} {t_file:8.3f}")
    print(f"\ndouble/base classify time: {times['double'] / times['base']:.2f} (at most 2.3 wanted)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
