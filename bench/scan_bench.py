"""Time scan_directory (and extract_metadata_from_directory) against reading and parsing the same files.

Usage: PYTHONPATH=python build/cp311/venv/bin/python bench/scan_bench.py [FOLDER] [--repeat N] [--no-registry]

FOLDER defaults to the interpreter's standard library folder. The baseline
reads every file that the walker lists and parses it with ast.parse, holding
one syntax tree at a time, as the scan does. --no-registry hides the LLM
pattern registry so that only the built-in tables answer.
"""

import argparse
import logging
import os
import sys
import sysconfig
import time

from bench_timing import read_and_parse


def _block_registry():
    class _Block:
        def find_spec(self, name, path=None, target=None):
            if name.endswith("scanner.core.pattern_loader"):
                raise ImportError("registry hidden for the benchmark")
            return None

    sys.meta_path.insert(0, _Block())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", default=sysconfig.get_paths()["stdlib"])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-registry", action="store_true")
    args = parser.parse_args()

    if args.no_registry:
        _block_registry()
    logging.basicConfig(level=logging.ERROR)
    from kestrix.scanner.core import ast_scanner

    logging.getLogger(ast_scanner.__name__).setLevel(logging.ERROR)
    folder = os.path.abspath(args.folder)
    paths = ast_scanner.FileWalker.walk_python_files(folder)

    # Best of N, in wall-clock and in CPU time (the latter is steadier on a
    # busy machine).
    best = {key: [float("inf")] * 2 for key in ("base", "scan", "meta")}
    detections = parsed = 0

    def timed(key, fn):
        w0, c0 = time.perf_counter(), time.process_time()
        result = fn()
        w, c = time.perf_counter() - w0, time.process_time() - c0
        best[key] = [min(best[key][0], w), min(best[key][1], c)]
        return result

    for _ in range(args.repeat):
        parsed = timed("base", lambda: read_and_parse(paths))
        detections = len(timed("scan", lambda: ast_scanner.scan_directory(folder)))
        timed("meta", lambda: ast_scanner.extract_metadata_from_directory(folder))

    print(f"folder:            {folder}")
    print(f"files:             {len(paths)} listed, {parsed} parsed")
    print(f"registry:          {'hidden' if args.no_registry else ast_scanner.PATTERN_LOADER_AVAILABLE}")
    print(f"detections:        {detections}")
    (bw, bc), (sw, sc), (mw, mc) = best["base"], best["scan"], best["meta"]
    print(f"read+parse:        {bw:.3f} s wall, {bc:.3f} s cpu")
    print(f"scan_directory:    {sw:.3f} s wall, {sc:.3f} s cpu")
    print(f"ratio:             {sw / bw:.2f}x wall, {sc / bc:.2f}x cpu (target <= 1.5x)")
    print(f"extract_metadata:  {mw:.3f} s wall, {mc:.3f} s cpu ({mw / bw:.2f}x wall, {mc / bc:.2f}x cpu)")


if __name__ == "__main__":
    main()
