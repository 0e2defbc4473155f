"""Time the repository-wide analysis (GlobalAnalyzer.scan_all) against reading and parsing every file once.

Usage: PYTHONPATH=python build/cp311/venv/bin/python bench/repo_bench.py [--files N] [--folder PATH] [--stdlib]
                                                               [--repeat R] [--scaling] [--keep DIR]
                                                               [--instructions]

Without --folder or --stdlib it generates a repository shaped like LLM
application and framework code (bench/llm_repo.py: agents, chains, tools,
prompts, workflow graphs, retrievers and validators in packages with relative
imports and re-exports) in a temporary folder. It prints, as ratios to
the parse-only time: scan_all("all"), scan_directory and
extract_metadata_from_directory. --scaling times scan_all on generated
repositories of N/2 and N files, each in its own process, and reports the
ratio of the two and the peak memory of the larger. --instructions counts the
instructions of one pass of each under valgrind's callgrind instead of timing
them: the same figures whatever else the machine is doing.
"""

import argparse
import logging
import os
import resource
import subprocess
import sys
import sysconfig
import tempfile
import time

from bench_timing import best, read_and_parse
from llm_repo import generate


def quiet():
    logging.basicConfig(level=logging.ERROR)
    from kestrix.scanner.core import ast_scanner

    logging.getLogger(ast_scanner.__name__).setLevel(logging.ERROR)
    return ast_scanner


def run_ratios(folder, repeat, per_file):
    sm = quiet()
    files = sm.GlobalAnalyzer(folder).collect_files()
    parse = best(lambda: read_and_parse(files), repeat)
    scan = best(lambda: sm.GlobalAnalyzer(folder).scan_all("all"), repeat)
    print(f"folder: {folder}  ({len(files)} files)")
    print(f"read+parse            {parse:8.3f} s (CPU)")
    print(f"scan_all('all')       {scan:8.3f} s   ratio {scan / parse:5.2f}")
    if per_file:
        walked = sm.FileWalker.walk_python_files(folder)
        parse_w = best(lambda: read_and_parse(walked), repeat)
        det = best(lambda: sm.scan_directory(folder), repeat)
        meta = best(lambda: sm.extract_metadata_from_directory(folder), repeat)
        print(f"read+parse (walker)   {parse_w:8.3f} s")
        print(f"scan_directory        {det:8.3f} s   ratio {det / parse_w:5.2f}")
        print(f"metadata (directory)  {meta:8.3f} s   ratio {meta / parse_w:5.2f}")


def child_passes(measure, folder, passes):
    """Runs `passes` passes of one measure (for counting under callgrind)."""
    sm = quiet()
    if measure == "parse":
        files = sm.GlobalAnalyzer(folder).collect_files()
        fn = lambda: read_and_parse(files)  # noqa: E731
    elif measure == "parse-walker":
        files = sm.FileWalker.walk_python_files(folder)
        fn = lambda: read_and_parse(files)  # noqa: E731
    elif measure == "scan_all":
        fn = lambda: sm.GlobalAnalyzer(folder).scan_all("all")  # noqa: E731
    elif measure == "scan_directory":
        fn = lambda: sm.scan_directory(folder)  # noqa: E731
    else:
        fn = lambda: sm.extract_metadata_from_directory(folder)  # noqa: E731
    for _ in range(passes):
        result = fn()
        del result


def count_instructions(measure, folder, passes):
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, __file__,
                          "--passes", measure, str(passes), folder], capture_output=True, text=True, check=True,
                         env=os.environ)
    for line in out.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    raise RuntimeError("callgrind printed no count")


def run_instructions(folder, per_file):
    """Instructions of one pass (two passes less one, so start-up and first-use
    work drop out), as ratios to the parse-only pass. Repeatable whatever else
    the machine is doing."""
    def one_pass(measure):
        return count_instructions(measure, folder, 2) - count_instructions(measure, folder, 1)

    parse = one_pass("parse")
    print(f"folder: {folder}")
    print(f"read+parse            {parse / 1e9:8.3f} G instructions")
    scan = one_pass("scan_all")
    print(f"scan_all('all')       {scan / 1e9:8.3f} G   ratio {scan / parse:5.2f}")
    if per_file:
        parse_w = one_pass("parse-walker")
        for label, measure in (("scan_directory", "scan_directory"), ("metadata (directory)", "metadata")):
            n = one_pass(measure)
            print(f"{label:21} {n / 1e9:8.3f} G   ratio {n / parse_w:5.2f}")


def child_scan(folder):
    sm = quiet()
    t0 = time.process_time()
    records = sm.GlobalAnalyzer(folder).scan_all("all")
    elapsed = time.process_time() - t0
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"{elapsed:.4f} {peak_kib} {len(records)}")


def run_child(folder):
    out = subprocess.run([sys.executable, __file__, "--child", folder], capture_output=True, text=True, check=True,
                         env=os.environ)
    elapsed, peak, n = out.stdout.split()
    return float(elapsed), int(peak) / 1024, int(n)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=2000, help="files of the generated repository (default 2000)")
    parser.add_argument("--folder", help="an existing folder to analyse instead of a generated one")
    parser.add_argument("--stdlib", action="store_true", help="analyse the interpreter's standard library folder")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--scaling", action="store_true", help="compare N/2 and N files, with peak memory")
    parser.add_argument("--keep", help="generate into this folder and keep it")
    parser.add_argument("--instructions", action="store_true",
                        help="count instructions under valgrind's callgrind instead of timing")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--passes", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        child_scan(args.child)
        return
    if args.passes:
        measure, passes, folder = args.passes
        child_passes(measure, folder, int(passes))
        return
    ratios = run_instructions if args.instructions else (lambda f, per_file: run_ratios(f, args.repeat, per_file))
    if args.stdlib or args.folder:
        folder = sysconfig.get_paths()["stdlib"] if args.stdlib else args.folder
        ratios(folder, per_file=bool(args.folder))
        return
    with tempfile.TemporaryDirectory() as tmp:
        base = args.keep or tmp
        if args.scaling:
            half, full = os.path.join(base, "half"), os.path.join(base, "full")
            generate(half, args.files // 2)
            generate(full, args.files)
            results = {}
            for name, folder in (("half", half), ("full", full)):
                runs = [run_child(folder) for _ in range(args.repeat)]
                results[name] = (min(r[0] for r in runs), max(r[1] for r in runs))
                print(f"{name:4}  {folder}: scan_all {results[name][0]:.3f} s, peak RSS {results[name][1]:.0f} MiB")
            print(f"time ratio full/half: {results['full'][0] / results['half'][0]:.2f}")
            return
        folder = os.path.join(base, "repo")
        n = generate(folder, args.files)
        print(f"generated {n} files")
        ratios(folder, per_file=True)


if __name__ == "__main__":
    main()
