"""Time build_call_graph (and detect_workflow_patterns) as the input doubles.

Usage: PYTHONPATH=python build/cp311/venv/bin/python bench/call_graph_bench.py [--detections N] [--functions F] [--repeat N]

Generated records of one file: N detections (default 20,000) spread over F
functions (default 200, half of them methods), with LLM, tool, retriever,
validation and prompt records; each detection's argument variables are shared
with its next few neighbours, so that data-flow edges join nearby detections
as in real code. Workflows come from detect_workflow_patterns. The input is
then doubled twice: twice the functions of the same size, and functions of
twice the size. Best of --repeat runs, CPU time; the doubled inputs should take
at most 2.3 times as long.
"""

import argparse
import hashlib
import sys

from bench_timing import best_and_result

CALL_TYPES = [
    ("llm.call", "create"),
    ("tool.call", "invoke"),
    ("retriever.invocation", "get_relevant_documents"),
    ("validation", "validate"),
    ("prompt.definition", "=system_prompt"),
    ("llm.call", "chat"),
]


def generate(detections, functions):
    per_function = detections // functions
    records, contexts = [], []
    line = 1
    for f in range(functions):
        name = f"Worker{f}.run" if f % 2 else f"step_{f}"
        contexts.append({
            "file": "bench.py", "stage": "context", "symbol_kind": "method" if f % 2 else "function",
            "name": name.rsplit(".", 1)[-1], "qualified_name": "bench." + name, "line": line,
            "feature_id": hashlib.sha256(f"ctx{f}".encode()).hexdigest()[:16], "module_context": "bench",
            "class_context": name.split(".")[0] if f % 2 else None, "role": "other",
        })
        line += 1
        for k in range(per_function):
            call_type, callee = CALL_TYPES[k % len(CALL_TYPES)]
            base = f * per_function + k
            variables = [f"v{base}", f"v{base + 1}", f"block{base // 5}"]
            records.append({
                "file": "bench.py", "stage": "detection", "function": name, "call_type": call_type,
                "callee": callee, "line": line, "confidence": 1.0,
                "arguments": {"arg_variables": variables},
                "feature_id": hashlib.sha256(f"det{base}".encode()).hexdigest()[:16],
            })
            line += 1
    return records, contexts


def run(sm, detections, functions, repeat):
    records, contexts = generate(detections, functions)
    wf_time, workflows = best_and_result(lambda: sm.detect_workflow_patterns(records, contexts), repeat)
    cg_time, graph = best_and_result(lambda: sm.build_call_graph(records, workflows, contexts), repeat)
    print(f"  {len(records):6d} detections in {functions:4d} functions: "
          f"workflows {wf_time * 1000:8.1f} ms ({len(workflows)}), "
          f"call graph {cg_time * 1000:8.1f} ms ({len(graph['edges'])} edges)")
    return wf_time, cg_time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--detections", type=int, default=20000)
    parser.add_argument("--functions", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    from kestrix.scanner.core import ast_scanner as sm

    n, f = args.detections, args.functions
    base = run(sm, n, f, args.repeat)
    wider = run(sm, 2 * n, 2 * f, args.repeat)
    longer = run(sm, 2 * n, f, args.repeat)
    for label, (wf, cg) in (("twice the functions", wider), ("functions twice as long", longer)):
        print(f"{label}: call graph {cg / base[1]:4.2f}x, workflows {wf / base[0]:4.2f}x (target <= 2.3x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
