#!/usr/bin/env python3
"""Hostile-input benchmark: inputs built to make careless code slow.

1. A call with N distinct names in a list argument, the same names again in a
   keyword argument, and N string constants: scan_file and
   extract_metadata_from_file against reading and parsing the file alone,
   at N and at 4 N (the time ratio should stay near 4).
2. A digest of L lines ending in lone carriage returns against the same digest
   with line feeds (the ratio should stay near 1).

    PYTHONPATH=python build/cp311/venv/bin/python bench/hostile_bench.py [--names N] [--lines L] [--repeat R]
"""

import argparse
import ast
import logging
import tempfile
import time
from pathlib import Path

from bench_timing import best

import kestrix.scanner.core.ast_scanner as sm
from kestrix.scanner.core import gitingest_preprocessor as gp


def many_names_file(folder, n):
    names = ["v%d" % i for i in range(n)]
    path = Path(folder) / ("names_%d.py" % n)
    # One item per line: the parser's own cost grows with the square of a line's length.
    path.write_text("openai.ChatCompletion.create([%s], %s, messages=(%s))\n" % (
        ",\n".join(names), ",\n".join("'c%d'" % i for i in range(n)), ",\n".join(reversed(names))))
    return path


def digest_file(folder, lines, end):
    body = "".join("line %d%s" % (i, end) for i in range(lines))
    path = Path(folder) / ("digest_%r.txt" % end)
    path.write_text("=" * 48 + end + "FILE: big.txt" + end + "=" * 48 + end + body, newline="")
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--names", type=int, default=120_000, help="distinct names in the call (default 120000)")
    parser.add_argument("--lines", type=int, default=800_000, help="lines of the digest (default 800000)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement, best kept (default 3)")
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    sm.PATTERN_LOADER_AVAILABLE = False

    with tempfile.TemporaryDirectory() as folder:
        print("call with many names")
        scan_times = {}
        for n in (args.names, 4 * args.names):
            path = many_names_file(folder, n)
            parse = best(lambda: ast.parse(path.read_text()), args.repeat, clock=time.perf_counter)
            scan = best(lambda: sm.scan_file(str(path)), args.repeat, clock=time.perf_counter)
            meta = best(lambda: sm.extract_metadata_from_file(str(path)), args.repeat, clock=time.perf_counter)
            scan_times[n] = scan
            print("  N=%-8d read+parse %.3f s  scan_file %.3f s (x%.1f)  extract_metadata_from_file %.3f s (x%.1f)"
                  % (n, parse, scan, scan / parse, meta, meta / parse))
        print("  scan_file at 4 N / at N: %.2f" % (scan_times[4 * args.names] / scan_times[args.names]))

        print("digest line ends")
        lf = digest_file(folder, args.lines, "\n")
        cr = digest_file(folder, args.lines, "\r")
        t_lf = best(lambda: gp.parse_gitingest_output(str(lf)), args.repeat, clock=time.perf_counter)
        t_cr = best(lambda: gp.parse_gitingest_output(str(cr)), args.repeat, clock=time.perf_counter)
        print("  L=%d  line feeds %.3f s  carriage returns %.3f s  ratio %.2f" % (args.lines, t_lf, t_cr, t_cr / t_lf))


if __name__ == "__main__":
    main()
