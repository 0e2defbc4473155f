"""Time run_scanner in repository-wide mode: the share of its time spent outside the analysis itself
(formatting and writing the output file), and format_output's JSON Lines against the json module alone.

Usage: PYTHONPATH=python /usr/bin/python3 bench/run_scanner_bench.py [--files N] [--folder PATH] [--repeat R]

Without --folder it generates a repository of LLM application code (the generator
of bench/repo_bench.py) in a temporary folder. run_scanner is called as the
pipeline calls it (global mode, emit mode "all", "jsonl"); the analyser's
scan_all is timed inside each call, and the rest of the call is what the
output side costs. The JSON Lines text of the same records is then timed
against "\\n".join(json.dumps(r) for r in records), best of R each.
Targets: outside share at most 0.10, JSON Lines ratio at most 1.5.
"""

import argparse
import json
import logging
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from repo_bench import generate  # noqa: E402


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=500, help="files of the generated repository (default 500)")
    parser.add_argument("--folder", help="an existing folder to scan instead of a generated one")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    logging.basicConfig(level=logging.ERROR)
    from kestrix.scanner.core import ast_scanner as sm

    logging.getLogger(sm.__name__).setLevel(logging.ERROR)

    analysis = {}

    class TimedAnalyzer(sm.GlobalAnalyzer):
        def scan_all(self, *a, **kw):
            t0 = time.perf_counter()
            result = super().scan_all(*a, **kw)
            analysis["seconds"] = time.perf_counter() - t0
            analysis["records"] = result
            return result

    sm.GlobalAnalyzer = TimedAnalyzer

    with tempfile.TemporaryDirectory() as tmp:
        folder = args.folder
        if folder is None:
            folder = os.path.join(tmp, "repo")
            generate(folder, args.files)
        out = os.path.join(tmp, "ast_output.jsonl")

        shares = []
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            sm.run_scanner(repo_path=folder, output_path=out, global_mode=True, global_emit="all",
                           output_format="jsonl", verbose=False)
            total = time.perf_counter() - t0
            shares.append(((total - analysis["seconds"]) / total, total, analysis["seconds"]))
        records = analysis["records"]
        size = os.path.getsize(out)

        text = sm.format_output(records, "jsonl")
        assert text == "\n".join(json.dumps(r) for r in records)
        ours = best(lambda: sm.format_output(records, "jsonl"), args.repeat)
        base = best(lambda: "\n".join(json.dumps(r) for r in records), args.repeat)

    share, total, inner = sorted(shares)[len(shares) // 2]
    print(f"folder:               {args.folder or f'generated, {args.files} files'}")
    print(f"records:              {len(records)} ({size / 1e6:.1f} MB of JSON Lines)")
    print(f"run_scanner:          {total:.3f} s, of which scan_all {inner:.3f} s (median run)")
    print(f"outside the analysis: {share:.3f} of the call (median; all runs: "
          f"{', '.join(f'{s[0]:.3f}' for s in shares)}; target <= 0.10)")
    print(f"jsonl format_output:  {ours * 1e3:.1f} ms; json module alone {base * 1e3:.1f} ms; "
          f"ratio {ours / base:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
