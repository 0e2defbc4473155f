#!/usr/bin/env python3
"""The merge on real scanner output against the per-node search.

For each output folder of a pipeline run (ast_output.jsonl and
gitingest_metadata.json, e.g. DIR/out of bench/pipeline_bench.py --files N
--keep DIR), loads the nodes and the digest document once, then runs merge()
as the merger runs it and again with link_candidates called through Python
for every node (the plain search: every artifact an index lists for the node
is compared with it in full). Both must give the same links, artifacts and
statistics (exit status 1 otherwise). Prints the best CPU time of each of
--repeat runs, with the collector paused as the merger pauses it, and the
number of candidates the plain search scored.

    PYTHONPATH=python build/cp311/venv/bin/python bench/merge_links_bench.py OUT_DIR [OUT_DIR ...] [--repeat R]
"""

import argparse
import copy
import gc
import json
import sys
import time
from pathlib import Path

from kestrix.scanner.core import merger as mg


def best_time(fn, repeat):
    best, result = None, None
    for _ in range(repeat):
        t0 = time.process_time()
        result = fn()
        t = time.process_time() - t0
        best = t if best is None else min(best, t)
    return best, result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("folders", nargs="+", type=Path)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    ok = True
    for folder in args.folders:
        nodes = mg.load_ast_nodes(str(folder / "ast_output.jsonl"))
        digest = json.loads((folder / "gitingest_metadata.json").read_text(encoding="utf-8"))
        gc.disable()
        try:
            fast_time, fast = best_time(lambda: mg.merge(nodes, copy.deepcopy(digest), "a", "g"), args.repeat)
            original = mg.link_candidates
            scored = [0]

            def per_node(*a):
                found = original(*a)
                scored[0] += len(found)
                return found

            mg.link_candidates = per_node
            try:
                plain_time, plain = best_time(lambda: mg.merge(nodes, copy.deepcopy(digest), "a", "g"), 1)
            finally:
                mg.link_candidates = original
        finally:
            gc.enable()
        same = (fast["links"] == plain["links"] and fast["gitingest_data"] == plain["gitingest_data"]
                and fast["stats"] == plain["stats"])
        ok = ok and same
        print(f"{folder}: {len(nodes)} nodes, {fast['stats']['gitingest_artifacts']} artifacts, "
              f"{fast['stats']['links_total']} links ({fast['stats']['links_hard']} hard); "
              f"merge {fast_time:.3f} s, per-node search {plain_time:.3f} s ({scored[0]} candidates scored); "
              f"{'same links' if same else 'LINKS DIFFER'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
