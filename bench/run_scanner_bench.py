"""Time run_scanner in repository-wide mode: the share of its time spent outside the analysis itself
(formatting and writing the output file), and format_output's JSON Lines against the json module alone.

Usage: PYTHONPATH=python build/cp311/venv/bin/python bench/run_scanner_bench.py [--files N] [--folder PATH | --stdlib]
                                                                     [--repeat R]

Without --folder or --stdlib it generates a repository of LLM application code (the generator
of bench/repo_bench.py) in a temporary folder. run_scanner is called as the
pipeline calls it (global mode, emit mode "all", "jsonl"); the analyser's
scan_all is timed inside each call, and the rest of the call is what the
output side costs. The JSON Lines text of the same records is then timed
against "\\n".join(json.dumps(r) for r in records), best of R each.
Targets: outside share at most 0.10, JSON Lines ratio at most 1.5. The "floor"
line shows the share that encoding the records with the json module alone
would take, which no output through that module can go below.
"""

import argparse
import json
import os
import sys
import sysconfig
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_timing import best  # noqa: E402
from repo_bench import generate, quiet  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=500, help="files of the generated repository (default 500)")
    parser.add_argument("--folder", help="an existing folder to scan instead of a generated one")
    parser.add_argument("--stdlib", action="store_true", help="scan the interpreter's standard library folder")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    sm = quiet()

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
        folder = sysconfig.get_paths()["stdlib"] if args.stdlib else args.folder
        label = folder
        if folder is None:
            folder = os.path.join(tmp, "repo")
            label = f"generated, {args.files} files"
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
        # json.dumps of each record, but for the credentials that the scanner leaves out of every text it writes.
        lines = text.split("\n")
        assert len(lines) == len(records)
        assert all(line == json.dumps(r) or "[REDACTED]" in line for line, r in zip(lines, records))
        ours = best(lambda: sm.format_output(records, "jsonl"), args.repeat)
        base = best(lambda: "\n".join(json.dumps(r) for r in records), args.repeat)

    share, total, inner = sorted(shares)[len(shares) // 2]
    print(f"folder:               {label}")
    print(f"records:              {len(records)} ({size / 1e6:.1f} MB of JSON Lines)")
    print(f"run_scanner:          {total:.3f} s, of which scan_all {inner:.3f} s (median run)")
    print(f"outside the analysis: {share:.3f} of the call (median; all runs: "
          f"{', '.join(f'{s[0]:.3f}' for s in shares)}; target <= 0.10)")
    print(f"jsonl format_output:  {ours * 1e3:.1f} ms; json module alone {base * 1e3:.1f} ms; "
          f"ratio {ours / base:.2f} (target <= 1.5)")
    print(f"json module floor:    {base / (inner + base):.3f} of a call whose only extra work were the json module "
          f"alone on these records")


if __name__ == "__main__":
    main()
