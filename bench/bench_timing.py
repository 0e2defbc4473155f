"""Timing pieces shared by the benches."""

import ast
import time


def best_and_result(fn, repeat, clock=time.process_time):
    """Best of `repeat` runs of fn on `clock` (CPU time by default: steadier than
    wall-clock time on a shared machine), and the last result.

    The clock is read before the result is dropped: freeing what a call returns
    is the caller's cost, not the call's."""
    best = None
    result = None
    for _ in range(repeat):
        result = None
        t0 = clock()
        result = fn()
        dt = clock() - t0
        best = dt if best is None else min(best, dt)
    return best, result


def best(fn, repeat, clock=time.process_time):
    """Best of `repeat` runs of fn on `clock` (see best_and_result)."""
    return best_and_result(fn, repeat, clock)[0]


def read_and_parse(paths):
    """Reads and parses every file once, as a baseline; returns how many parsed."""
    count = 0
    for path in paths:
        try:
            with open(path, encoding="utf-8") as fh:
                source = fh.read()
            tree = ast.parse(source, filename=str(path))
        except (SyntaxError, UnicodeDecodeError, OSError, ValueError, RecursionError):
            continue
        count += 1
        del tree
    return count
