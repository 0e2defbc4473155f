"""The two large JSON writes of the pipeline on their own: the scanner writing ast_output.jsonl from the records
scan_all gave, and the merger writing context.json (indent 2) from the merged context.

Usage: PYTHONPATH=python build/cp311/venv/bin/python bench/json_write_bench.py FOLDER [--repeat R] [--against DIR]
                                                                           [--instructions]

FOLDER is a repository; the merger's inputs are made by running the scanner and the digest stages on it once.
Each write gets objects made afresh just before it (scan_all's records, or the merge's context), as in a pipeline
run: run_scanner with GlobalAnalyzer standing in for a scan that hands over those records, run_merger with load and
merge standing in likewise. Figures, best of R in one process: user and system CPU time (writing the file costs
kernel time too). --instructions counts, under valgrind's callgrind, the instructions of one write (collected only
while it runs; needs valgrind's headers and a C compiler). --against DIR: the same with the modules of another build's python/ folder, each in
its own process, side by side.
"""

import argparse
import gc
import json
import logging
import os
import resource
import shutil
import subprocess
import sys
import tempfile

WRITES = ("ast_output.jsonl", "context.json")


def child(folder, work, repeat, passes):
    logging.basicConfig(level=logging.ERROR)
    from kestrix.scanner import pipeline as pl
    from kestrix.scanner.core import ast_scanner as sm
    from kestrix.scanner.core import merger as mg
    os.makedirs(work, exist_ok=True)
    prep = os.path.join(work, "prep")
    if not os.path.exists(os.path.join(prep, "context.json")):
        shutil.rmtree(prep, ignore_errors=True)
        pl.run_local_pipeline(folder, prep)
    scan_class, load, merge = sm.GlobalAnalyzer, mg.load_ast_nodes, mg.merge
    ast, git = os.path.join(prep, "ast_output.jsonl"), os.path.join(prep, "gitingest_metadata.json")

    def records():
        return scan_class(folder).scan_all("all")

    def context():
        with open(git, encoding="utf-8") as fh:
            return merge(load(ast), json.load(fh), ast, git)

    tiny = os.path.join(work, "tiny.json")  # inputs the stand-ins never read
    with open(tiny, "w") as fh:
        fh.write("{}")

    def write_records(r):
        class Scan:
            def __init__(self, *a, **k):
                pass

            def scan_all(self, emit_mode="all"):
                return r
        sm.GlobalAnalyzer = Scan
        try:
            sm.run_scanner(folder, os.path.join(work, "ast_output.jsonl"))
        finally:
            sm.GlobalAnalyzer = scan_class

    def write_context(c):
        mg.load_ast_nodes, mg.merge = (lambda p: {}), (lambda *a: c)
        try:
            mg.run_merger(tiny, tiny, os.path.join(work, "context.json"))
        finally:
            mg.load_ast_nodes, mg.merge = load, merge

    toggle = None
    if passes:
        import ctypes
        toggle = ctypes.CDLL(os.path.join(os.path.dirname(work), "cgctl.so")).cg_toggle
    for name, make, write in (("ast_output.jsonl", records, write_records), ("context.json", context, write_context)):
        if name not in WRITES:
            continue
        write(make())  # first use of every table and buffer
        if toggle:
            value = make()
            gc.collect()
            toggle()
            write(value)
            toggle()
            continue
        user, system, total = [], [], []
        for i in range(repeat):
            value = make()
            gc.collect()
            gc.disable()
            before = resource.getrusage(resource.RUSAGE_SELF)
            write(value)
            after = resource.getrusage(resource.RUSAGE_SELF)
            gc.enable()
            user.append(after.ru_utime - before.ru_utime)
            system.append(after.ru_stime - before.ru_stime)
            total.append(user[-1] + system[-1])
            del value
        if not toggle:
            size = os.path.getsize(os.path.join(work, name)) / 1e6
            print(f"{name} {min(user):.3f} {min(system):.3f} {min(total):.3f} {size:.1f}")


def run(python_dir, folder, work, repeat, instructions):
    env = dict(os.environ, PYTHONPATH=python_dir)
    args = [sys.executable, __file__, "--child", folder, "--work", work, "--repeat", str(repeat)]
    if not instructions:
        out = subprocess.run(args, env=env, capture_output=True, text=True, check=True).stdout
        return {line.split()[0]: [float(x) for x in line.split()[1:]] for line in out.splitlines()}
    subprocess.run(args + ["--only", "none"], env=env, check=True)  # the merger's inputs, made natively
    counts = {}
    for name in WRITES:
        proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                               "--collect-atstart=no"] + args + ["--passes", "1", "--only", name], env=env,
                              capture_output=True, text=True, check=True)
        counts[name] = next(int(line.split(":")[-1]) for line in proc.stderr.splitlines() if "Collected :" in line)
    return counts


def build_toggle(folder):
    """A library whose cg_toggle switches callgrind's collection on and off around one write."""
    src = os.path.join(folder, "cgctl.c")
    with open(src, "w") as fh:
        fh.write("#include <valgrind/callgrind.h>\nvoid cg_toggle(void) { CALLGRIND_TOGGLE_COLLECT; }\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", os.path.join(folder, "cgctl.so"), src], check=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("folder")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--against", metavar="DIR", help="another build's python/ folder, measured side by side")
    p.add_argument("--instructions", action="store_true", help="count instructions under callgrind instead")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--work", help=argparse.SUPPRESS)
    p.add_argument("--passes", type=int, help=argparse.SUPPRESS)
    p.add_argument("--only", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.child:
        if a.only:
            global WRITES
            WRITES = (a.only,)
        return child(a.folder, a.work, a.repeat, a.passes)
    import kestrix
    builds = [("this", os.path.dirname(os.path.dirname(os.path.abspath(kestrix.__file__))))]
    if a.against:
        builds.append(("against", os.path.abspath(a.against)))
    with tempfile.TemporaryDirectory() as work:
        if a.instructions:
            build_toggle(work)
        results = {name: run(d, a.folder, os.path.join(work, name), a.repeat, a.instructions) for name, d in builds}
    for name, d in builds:
        print(f"{name:<8} {d}")
    if a.instructions:
        print("instructions of one write")
        for w in WRITES:
            print(f"  {w:<17}" + "".join(f"{name:>9} {results[name][w]:>13,}" for name, _ in builds))
        return
    print(f"best of {a.repeat}, CPU seconds: user / system / user + system")
    for w in WRITES:
        line = f"  {w:<17} {results[builds[0][0]][w][3]:6.1f} MB"
        for name, _ in builds:
            u, s, t = results[name][w][:3]
            line += f"   {name} {u:.3f} / {s:.3f} / {t:.3f}"
        print(line)


if __name__ == "__main__":
    main()
