"""Time the whole local pipeline on a real folder against reading and parsing its Python files.

Usage: PYTHONPATH=python build/cp311/venv/bin/python bench/pipeline_bench.py [FOLDER] [--repeat N] [--keep DIR]

FOLDER defaults to the interpreter's standard library folder. The baseline
reads every Python file that the scanner's walker lists and parses it with
ast.parse. The pipeline runs non-verbose into a fresh output folder; each step
is timed on its own, and what is left of the total is the driver's own
handling between the steps. Targets: the pipeline within 3 times the parse-only
time, and the pipeline's own work (prompt extraction and the driver's file
handling) well under a tenth of the total.
"""

import argparse
import logging
import os
import shutil
import sys
import sysconfig
import tempfile
import time

from bench_timing import read_and_parse

STEPS = ["run_ast_scanner", "extract_customer_prompts", "run_gitingest", "run_gitingest_preprocessor",
         "run_merger", "run_stage1_classifier"]
LABELS = {"run_ast_scanner": "scanner", "extract_customer_prompts": "customer prompts",
          "run_gitingest": "repository digest", "run_gitingest_preprocessor": "digest preprocessor",
          "run_merger": "merger", "run_stage1_classifier": "classifier"}


def run_pipeline(pl, folder, out_dir):
    """One pipeline run; returns (total seconds, {step: seconds})."""
    times = {}
    originals = {name: getattr(pl, name) for name in STEPS}

    def timed(name):
        fn = originals[name]

        def run(*args):
            t0 = time.perf_counter()
            try:
                return fn(*args)
            finally:
                times[name] = time.perf_counter() - t0
        return run

    for name in STEPS:
        setattr(pl, name, timed(name))
    try:
        t0 = time.perf_counter()
        pl.run_local_pipeline(folder, out_dir)
        total = time.perf_counter() - t0
    finally:
        for name, fn in originals.items():
            setattr(pl, name, fn)
    return total, times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", default=sysconfig.get_paths()["stdlib"])
    parser.add_argument("--repeat", type=int, default=2, help="runs of each; the best is shown")
    parser.add_argument("--keep", help="leave the output files of the last run in this folder")
    args = parser.parse_args()

    logging.basicConfig(level=logging.ERROR)
    from kestrix.scanner import pipeline as pl
    from kestrix.scanner.core import ast_scanner

    logging.getLogger(ast_scanner.__name__).setLevel(logging.ERROR)
    folder = os.path.abspath(args.folder)
    paths = ast_scanner.FileWalker.walk_python_files(folder)

    base = float("inf")
    best_total, best_steps = float("inf"), {}
    parsed = 0
    work = tempfile.mkdtemp(prefix="kx-pipeline-bench-")
    try:
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            parsed = read_and_parse(paths)
            base = min(base, time.perf_counter() - t0)
            out_dir = os.path.join(work, "out")
            shutil.rmtree(out_dir, ignore_errors=True)
            total, steps = run_pipeline(pl, folder, out_dir)
            if total < best_total:
                best_total, best_steps = total, steps
        sizes = {name: os.path.getsize(os.path.join(out_dir, name)) for name in sorted(os.listdir(out_dir))}
        if args.keep:
            shutil.copytree(out_dir, args.keep, dirs_exist_ok=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    driver = best_total - sum(best_steps.values())
    own = driver + best_steps.get("extract_customer_prompts", 0.0)
    print(f"folder:              {folder}")
    print(f"python files:        {len(paths)} listed, {parsed} parsed")
    print(f"digest library:      {'gitingest' if pl.gitingest is not None else 'the kit’s own writer'}")
    print(f"read + parse:        {base:8.2f} s")
    print(f"pipeline:            {best_total:8.2f} s   ratio {best_total / base:5.2f}  (target <= 3)")
    for name in STEPS:
        t = best_steps.get(name, 0.0)
        print(f"  {LABELS[name]:<19} {t:8.2f} s   {100 * t / best_total:5.1f} %")
    print(f"  {'driver':<19} {driver:8.2f} s   {100 * driver / best_total:5.1f} %")
    print(f"own work:            {own:8.2f} s   {100 * own / best_total:5.1f} %  (prompt extraction + driver; "
          f"target < 10 %)")
    slowest = max(best_steps, key=best_steps.get)
    print(f"slowest step:        {LABELS[slowest]} ({100 * best_steps[slowest] / best_total:.1f} %)")
    print("output files:        " + ", ".join(f"{n} {s / 1e6:.1f} MB" for n, s in sizes.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
