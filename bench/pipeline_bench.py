"""Time the whole local pipeline against its floor: reading and parsing its Python input and reading its digest.

Usage: PYTHONPATH=python build/cp311/venv/bin/python bench/pipeline_bench.py [FOLDER | --stdlib | --files N] [--repeat R]
                                                                   [--text-share S] [--keep DIR] [--seed S]
                                                                   [--doubling] [--memory] [--instructions]

Without FOLDER or --stdlib it generates a repository of N Python files shaped
like LLM application and framework code (bench/llm_repo.py; default 500) with
Markdown, YAML, JSON and TOML beside it, in a temporary folder.

The floor is a bare read + ast.parse of the Python files the repository scan
collects, plus one plain read and UTF-8 decode of the digest the pipeline
writes. Every figure is the best of R runs on the CPU clock, all taken in this
one process, interleaved so that they see the same machine:
- run_local_pipeline as a multiple of the floor, and each stage's share: the
  repository scan (scan_all, then the JSON encoding and writing of
  ast_output.jsonl), prompt extraction, digest writing, the digest
  preprocessor, the merger (reading the scan records, reading the digest
  metadata, merging, encoding and writing context.json) and the classifier
  (reading context.json, classifying, writing feature.json); the two
  documents the stages read whole (the digest metadata, context.json) are
  timed read again on their own, natively as the stages read them, and
  "encode + write" is what remains of the stage;
- scan_all("all") against read+parse of the same files, detection alone
  (scan_directory) and metadata (extract_metadata_from_directory) against
  read+parse of the files the walker lists;
- for reference, what the json module alone takes for the same texts.
--doubling runs the pipeline and scan_all on generated repositories of N/2 and
N files, each run in its own process, and reports time and peak memory
ratios. --memory reports the peak memory of one pipeline run and of one
scan_all in their own processes. --instructions counts, under valgrind's
callgrind, the instructions of one pass of the floor, the pipeline, each stage
on its own and the scans (two passes less one, so start-up and first-use work
drop out): the same figures whatever else the machine is doing.

Compare builds side by side by pointing PYTHONPATH at another checkout's
python/ folder; the bench prints which kestrix it imported.
"""

import argparse
import contextlib
import gc
import json
import logging
import os
import resource
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time

from bench_timing import read_and_parse
from llm_repo import generate

DIGEST = "gitingest_output.txt"
AST_OUTPUT = "ast_output.jsonl"
METADATA = "gitingest_metadata.json"
CONTEXT = "context.json"

# (key, label, indent): the rows of the stage table; sub-rows are parts of the row above.
ROWS = [
    ("scanner", "repository scan", 0), ("scanner.scan_all", "scan_all", 1),
    ("scanner.encode", "JSON encode + write", 1),
    ("prompts", "prompt extraction", 0),
    ("digest", "digest writing", 0),
    ("preprocessor", "digest preprocessor", 0),
    ("merger", "merger", 0), ("merger.load", "read scan records", 1), ("merger.decode", "read digest metadata", 1),
    ("merger.merge", "merge", 1), ("merger.encode", "encode + write", 1),
    ("classifier", "classifier", 0), ("classifier.decode", "read context.json (freed)", 1),
    ("classifier.classify", "classify", 1), ("classifier.encode", "encode + write", 1),
    ("driver", "driver", 0),
]
STAGES = {"run_ast_scanner": "scanner", "extract_customer_prompts": "prompts", "run_gitingest": "digest",
          "run_gitingest_preprocessor": "preprocessor", "run_merger": "merger",
          "run_stage1_classifier": "classifier"}


def modules():
    logging.basicConfig(level=logging.ERROR)
    from kestrix.scanner import pipeline
    from kestrix.scanner.core import ast_scanner, merger, stage1_classifier

    logging.getLogger(ast_scanner.__name__).setLevel(logging.ERROR)
    return pipeline, ast_scanner, merger, stage1_classifier


def read_digest(path):
    with open(path, "rb") as fh:
        return fh.read().decode("utf-8")


class Probe:
    """Times run_local_pipeline's stages, and pieces inside them, on the CPU
    clock. The pieces are wrapped where the kit looks its functions up at call
    time; each wrapper adds one Python call per stage."""

    def __init__(self, clock=time.process_time):
        self.clock = clock
        self.times = {}
        self.active = []  # the open pieces, innermost last

    def timed(self, key, fn):
        def run(*args, **kwargs):
            self.active.append(key)
            t0 = self.clock()
            try:
                return fn(*args, **kwargs)
            finally:
                self.times[key] = self.times.get(key, 0.0) + self.clock() - t0
                self.active.pop()
        return run

    @contextlib.contextmanager
    def installed(self, pl, ast_scanner, merger, classifier, pieces=True):
        saved = []

        def patch(owner, name, value):
            saved.append((owner, name, getattr(owner, name)))
            setattr(owner, name, value)

        probe = self
        analyzer_class = ast_scanner.GlobalAnalyzer

        class Analyzer:
            """The repository analyzer with its scan_all timed."""

            def __init__(self, *args, **kwargs):
                self._inner = analyzer_class(*args, **kwargs)

            def scan_all(self, *args, **kwargs):
                return probe.timed("scanner.scan_all", self._inner.scan_all)(*args, **kwargs)

            def __getattr__(self, name):
                return getattr(self._inner, name)

        try:
            # json.loads is left as it is: a replaced one would turn the native
            # readers off (the kit then reads through the replacement).
            for name, key in STAGES.items():
                patch(pl, name, self.timed(key, getattr(pl, name)))
            if not pieces:
                yield self
                return
            patch(ast_scanner, "GlobalAnalyzer", Analyzer)
            patch(merger, "load_ast_nodes", self.timed("merger.load", merger.load_ast_nodes))
            patch(merger, "merge", self.timed("merger.merge", merger.merge))
            patch(classifier, "classify_all_features",
                  self.timed("classifier.classify", classifier.classify_all_features))
            yield self
        finally:
            for owner, name, value in reversed(saved):
                setattr(owner, name, value)

    def finish(self, total):
        t = self.times
        t["total"] = total
        t["driver"] = total - sum(t.get(k, 0.0) for k in STAGES.values())
        t["scanner.encode"] = t.get("scanner", 0.0) - t.get("scanner.scan_all", 0.0)
        t["merger.encode"] = t.get("merger", 0.0) - sum(t.get(f"merger.{k}", 0.0) for k in ("load", "decode", "merge"))
        t["classifier.encode"] = t.get("classifier", 0.0) - sum(
            t.get(f"classifier.{k}", 0.0) for k in ("decode", "classify"))
        return t


def pipeline_run(mods, folder, out_dir):
    """One instrumented run into a fresh out_dir; returns {piece: CPU seconds}."""
    pl, ast_scanner, merger, classifier = mods
    shutil.rmtree(out_dir, ignore_errors=True)
    probe = Probe()
    gc.collect()
    with probe.installed(pl, ast_scanner, merger, classifier):
        t0 = time.process_time()
        pl.run_local_pipeline(folder, out_dir)
        total = time.process_time() - t0
    # The stages read their JSON documents natively, with no call to time on
    # the way: each document is read again the same way on its own (and
    # freed within the call, as the reading of context.json keeps nothing).
    # The stages pause the cyclic collector while they read; so do these reads.
    gc.disable()
    try:
        probe.times["merger.decode"] = timed(lambda: native_read(merger, os.path.join(out_dir, METADATA)))[0]
        probe.times["classifier.decode"] = timed(lambda: native_read(merger, os.path.join(out_dir, CONTEXT)))[0]
    finally:
        gc.enable()
    return probe.finish(total)


def stages_run(mods, folder, out_dir):
    """One run with only the six stage calls wrapped: the stages hand their
    outputs on in memory as in a plain run (a wrapped piece inside the merger
    or the classifier makes them read their input files instead)."""
    pl, ast_scanner, merger, classifier = mods
    shutil.rmtree(out_dir, ignore_errors=True)
    probe = Probe()
    gc.collect()
    with probe.installed(pl, ast_scanner, merger, classifier, pieces=False):
        t0 = time.process_time()
        pl.run_local_pipeline(folder, out_dir)
        total = time.process_time() - t0
    t = probe.times
    t["driver"] = total - sum(t.get(k, 0.0) for k in STAGES.values())
    t["total"] = total
    return {f"stages.{k}": v for k, v in t.items()}


def plain_pipeline_run(pl, folder, out_dir):
    """One run with nothing wrapped: the kit's own paths throughout (a wrapped
    classification, for one, makes the classifier read the whole context)."""
    shutil.rmtree(out_dir, ignore_errors=True)
    gc.collect()
    return timed(lambda: pl.run_local_pipeline(folder, out_dir))[0]


def native_read(merger, path):
    """The native reading of a JSON document that the merger and the classifier use (through the merger's
    reading of the digest metadata, which refuses a document without artifacts only once it is read)."""
    try:
        return merger.load_git_artifacts(path)
    except ValueError:
        return None


class Best:
    """Best (smallest) figure per key over the rounds."""

    def __init__(self):
        self.values = {}

    def add(self, key, value):
        self.values[key] = min(value, self.values.get(key, value))

    def add_all(self, figures):
        for k, v in figures.items():
            self.add(k, v)

    def __getitem__(self, key):
        return self.values.get(key, 0.0)


def timed(fn, clock=time.process_time):
    """CPU seconds of fn() and its result; the clock is read before the result is dropped."""
    if gc.isenabled():
        gc.collect()
    t0 = clock()
    result = fn()
    return clock() - t0, result


def json_reference(out_dir, records):
    """What the json module alone takes for the pipeline's own JSON texts, with
    the cyclic garbage collector paused as the kit's stages pause it."""
    gc.disable()
    try:
        return json_figures(out_dir, records)
    finally:
        gc.enable()


def json_figures(out_dir, records):
    figures = {}
    with open(os.path.join(out_dir, AST_OUTPUT), encoding="utf-8") as fh:
        lines = fh.read().splitlines()
    loads, dumps = json.loads, json.dumps
    figures["ref.decode_scan"], _ = timed(lambda: [loads(line) for line in lines if line.strip()])
    figures["ref.encode_scan"], _ = timed(lambda: "\n".join(dumps(r) for r in records))
    context_text = read_digest(os.path.join(out_dir, CONTEXT))
    figures["ref.decode_context"], context = timed(lambda: loads(context_text))
    figures["ref.decode_context_freed"], _ = timed(lambda: loads(context_text) and None)
    figures["ref.encode_context"], _ = timed(lambda: dumps(context, indent=2))
    meta_text = read_digest(os.path.join(out_dir, METADATA))
    figures["ref.decode_metadata"], _ = timed(lambda: loads(meta_text))
    return figures


def measure(folder, repeat, keep, per_file=True):
    mods = modules()
    pl, sm = mods[0], mods[1]
    files = sm.GlobalAnalyzer(folder).collect_files()
    walked = sm.FileWalker.walk_python_files(folder)
    work = tempfile.mkdtemp(prefix="kx-pipeline-bench-")
    out_dir = os.path.join(work, "out")
    best = Best()
    parsed = 0
    try:
        for _ in range(repeat):
            best.add_all(pipeline_run(mods, folder, out_dir))
            best.add_all(stages_run(mods, folder, out_dir))
            best.add("plain_total", plain_pipeline_run(pl, folder, out_dir))
            digest = os.path.join(out_dir, DIGEST)
            t, parsed = timed(lambda: read_and_parse(files))
            best.add("parse", t)
            best.add("digest_read", timed(lambda: read_digest(digest))[0])
            t, records = timed(lambda: sm.GlobalAnalyzer(folder).scan_all("all"))
            best.add("scan_all", t)
            best.add_all(json_reference(out_dir, records))
            del records
            if per_file:
                best.add("parse_walker", timed(lambda: read_and_parse(walked))[0])
                best.add("scan_directory", timed(lambda: sm.scan_directory(folder))[0])
                best.add("metadata", timed(lambda: sm.extract_metadata_from_directory(folder))[0])
        sizes = {name: os.path.getsize(os.path.join(out_dir, name)) for name in sorted(os.listdir(out_dir))}
        if keep:
            shutil.copytree(out_dir, keep, dirs_exist_ok=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    import kestrix
    text_files = sum(1 for _, _, names in os.walk(folder) for n in names
                     if os.path.splitext(n)[1] in (".md", ".yaml", ".yml", ".json", ".toml", ".txt"))
    floor = best["parse"] + best["digest_read"]
    parse = best["parse"]
    total = best["plain_total"]
    print(f"kestrix:      {os.path.dirname(kestrix.__file__)}")
    print(f"folder:       {folder}")
    print(f"input:        {len(files)} Python files collected ({parsed} parsed), {len(walked)} walked, "
          f"{text_files} text files")
    print(f"figures:      best of {repeat}, CPU seconds, one process")
    print()
    print(f"floor                   {floor:8.3f} s   read+parse {parse:.3f} s + digest read "
          f"{best['digest_read']:.3f} s ({sizes.get(DIGEST, 0) / 1e6:.1f} MB)")
    print(f"run_local_pipeline      {total:8.3f} s   {total / floor:5.2f} x floor   (goal <= 2.0)")
    print()
    # The stages are timed in a run of their own, with a wrapper around each.
    stages_total = best["stages.total"]
    print(f"{'stage (best of each)':<26}{'s':>8}{'% run':>8}{'x parse':>9}   (timed run {stages_total:.3f} s)")
    for key, label, indent in ROWS:
        if indent == 0:
            v = best["stages." + key]
            print(f"{label:<26}{v:8.3f}{100 * v / stages_total:8.1f}{v / parse:9.2f}")
    print()
    # The pieces inside the stages, in a run with those wrapped as well.
    timed_run = best["total"]
    print("pieces inside the stages, wrapped as well: the merger and the classifier then read their input files")
    print(f"{'stage (best of each)':<26}{'s':>8}{'% run':>8}{'x parse':>9}   (timed run {timed_run:.3f} s)")
    for key, label, indent in ROWS:
        v = best[key]
        name = ("  " * indent + label)
        print(f"{name:<26}{v:8.3f}{100 * v / timed_run:8.1f}{v / parse:9.2f}")
    print()
    print(f"scan_all('all')         {best['scan_all']:8.3f} s   {best['scan_all'] / parse:5.2f} x read+parse   "
          f"(goal <= 1.8)")
    if per_file:
        pw = best["parse_walker"]
        print(f"read+parse (walker)     {pw:8.3f} s")
        print(f"scan_directory          {best['scan_directory']:8.3f} s   {best['scan_directory'] / pw:5.2f} x "
              f"read+parse   (goal <= 1.3)")
        print(f"metadata (directory)    {best['metadata']:8.3f} s   {best['metadata'] / pw:5.2f} x read+parse   "
              f"(goal <= 1.4)")
    print()
    print("json module alone, collector paused, for reference (x parse):")
    for key, label in (("ref.decode_scan", f"json.loads of each {AST_OUTPUT} line"),
                       ("ref.encode_scan", "json.dumps of each scan_all record"),
                       ("ref.decode_metadata", f"json.loads of {METADATA}"),
                       ("ref.decode_context", f"json.loads of {CONTEXT}"),
                       ("ref.decode_context_freed", "  the same, the document freed"),
                       ("ref.encode_context", "json.dumps(context, indent=2)")):
        print(f"  {label:<40}{best[key]:8.3f} s {best[key] / parse:6.2f}")
    print()
    print("output files: " + ", ".join(f"{n} {s / 1e6:.1f} MB" for n, s in sizes.items()))
    return best


# ---- separate processes: doubling, peak memory and instruction counts ----------------

MEASURES = ["parse", "digest_read", "pipeline", "scanner", "scan_all", "prompts", "digest", "preprocessor", "merger",
            "classifier", "parse_walker", "scan_directory", "metadata"]
STAGE_MEASURES = ["scanner", "prompts", "digest", "preprocessor", "merger", "classifier"]


def measure_fn(what, folder, prepared, out):
    """One measure as a call. Stages run on their own, reading the outputs of a
    finished run in `prepared` and writing into `out`."""
    pl, sm = modules()[:2]
    p = lambda name: os.path.join(prepared, name)  # noqa: E731
    if what == "parse":
        files = sm.GlobalAnalyzer(folder).collect_files()
        return lambda: read_and_parse(files)
    if what == "parse_walker":
        walked = sm.FileWalker.walk_python_files(folder)
        return lambda: read_and_parse(walked)
    return {
        "digest_read": lambda: read_digest(p(DIGEST)),
        "pipeline": lambda: pl.run_local_pipeline(folder, out),
        "scanner": lambda: pl.run_ast_scanner(folder, out, False),
        "scan_all": lambda: sm.GlobalAnalyzer(folder).scan_all("all"),
        "prompts": lambda: pl.extract_customer_prompts(p(AST_OUTPUT), out, False),
        "digest": lambda: pl.run_gitingest(folder, out, False),
        "preprocessor": lambda: pl.run_gitingest_preprocessor(p(DIGEST), out, False),
        "merger": lambda: pl.run_merger(p(AST_OUTPUT), p(METADATA), out, False),
        "classifier": lambda: pl.run_stage1_classifier(p(CONTEXT), out, False),
        "scan_directory": lambda: sm.scan_directory(folder),
        "metadata": lambda: sm.extract_metadata_from_directory(folder),
    }[what]


def peak_rss_kib():
    """The process's peak resident size (VmHWM: unlike ru_maxrss, not inherited
    from the parent through fork and exec)."""
    with open("/proc/self/status", encoding="ascii") as fh:
        for line in fh:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child_run(what, folder, prepared, passes):
    """`passes` runs of one measure in this process; prints the best CPU seconds,
    the peak RSS after the first run and the RSS at start (KiB)."""
    work = tempfile.mkdtemp(prefix="kx-pipeline-child-")
    try:
        out = os.path.join(work, "out")
        os.makedirs(out)
        fn = measure_fn(what, folder, prepared, out)
        start_kib = peak_rss_kib()
        best_time, peak_kib = None, None
        for _ in range(passes):
            t, result = timed(fn)
            del result
            best_time = t if best_time is None else min(best_time, t)
            peak_kib = peak_kib or peak_rss_kib()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{best_time:.4f} {peak_kib} {start_kib}")


def run_child(what, folder, prepared="", passes=1):
    out = subprocess.run([sys.executable, __file__, "--child", what, folder, prepared or folder, str(passes)],
                         capture_output=True, text=True, check=True, env=os.environ)
    elapsed, peak, start = out.stdout.split()
    return float(elapsed), int(peak) / 1024, int(start) / 1024


def children(what, folder, repeat, prepared="", passes=1):
    """Best time, highest peak and lowest starting RSS of `repeat` processes."""
    runs = [run_child(what, folder, prepared, passes) for _ in range(repeat)]
    return min(r[0] for r in runs), max(r[1] for r in runs), min(r[2] for r in runs)


def prepared_outputs(folder):
    """A folder with the outputs of one pipeline run (the stages' inputs)."""
    prepared = tempfile.mkdtemp(prefix="kx-pipeline-prepared-")
    modules()[0].run_local_pipeline(folder, prepared)
    return prepared


def run_memory(folder, repeat):
    print(f"peak memory, each run in its own process (highest of {repeat}); stages on their own read the outputs "
          "of an earlier run")
    prepared = prepared_outputs(folder)
    try:
        for what in ["pipeline", "scan_all"] + STAGE_MEASURES:
            t, peak, start = children(what, folder, repeat, prepared)
            goal = "   (goal < 1024 MiB at 10,000 files)" if what == "pipeline" else ""
            print(f"  {what:<13}{t:9.3f} s CPU   peak RSS {peak:7.0f} MiB, {peak - start:6.0f} MiB above the "
                  f"{start:.0f} MiB at start{goal}")
    finally:
        shutil.rmtree(prepared, ignore_errors=True)


def run_doubling(base, files, repeat, seed, text_share):
    half, full = os.path.join(base, "half"), os.path.join(base, "full")
    generate(half, files // 2, seed, text_share)
    generate(full, files, seed, text_share)
    print(f"doubling: {files // 2} and {files} Python files; {repeat} processes each, alternating, with two runs "
          "each: the best time, and the highest peak memory of a first run")
    for what in ("parse", "pipeline", "scan_all"):
        runs = {"half": [], "full": []}
        for _ in range(repeat):
            for name, folder in (("half", half), ("full", full)):
                runs[name].append(children(what, folder, 1, passes=2))
        results = {name: (min(r[0] for r in rs), max(r[1] for r in rs), min(r[2] for r in rs))
                   for name, rs in runs.items()}
        (th, ph, sh), (tf, pf, sf) = results["half"], results["full"]
        if what == "parse":
            print(f"read+parse half {th:8.3f} s   full {tf:8.3f} s   time x{tf / th:.2f} (how the input grows)")
            continue
        print(f"{what:<9} half {th:8.3f} s {ph:6.0f} MiB   full {tf:8.3f} s {pf:6.0f} MiB   "
              f"time x{tf / th:.2f} (goal <= 2.2)   peak x{pf / ph:.2f}, above start x{(pf - sf) / (ph - sh):.2f} "
              f"(goal <= 2)")


# ---- instruction counts ------------------------------------------------------------

def count_instructions(measure, folder, prepared, passes):
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, __file__,
                          "--child", measure, folder, prepared, str(passes)], capture_output=True, text=True,
                         check=True, env=os.environ)
    for line in out.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    raise RuntimeError("callgrind printed no count")


def run_instructions(folder, measures):
    """Instructions of one pass of each measure (two passes less one)."""
    prepared = prepared_outputs(folder)
    try:
        counts = {}
        for m in measures:
            counts[m] = count_instructions(m, folder, prepared, 2) - count_instructions(m, folder, prepared, 1)
            print(f"  counted {m:<16}{counts[m] / 1e9:9.3f} G", flush=True)
    finally:
        shutil.rmtree(prepared, ignore_errors=True)
    print(f"folder: {folder}   (instructions of one pass, callgrind)")
    parse = counts.get("parse")
    if parse:
        floor = parse + counts.get("digest_read", 0)
        print(f"floor                   {floor / 1e9:9.3f} G   read+parse {parse / 1e9:.3f} G + digest read "
              f"{counts.get('digest_read', 0) / 1e9:.3f} G")
        for m in measures:
            if m in ("parse", "digest_read", "parse_walker"):
                continue
            base = counts.get("parse_walker", parse) if m in ("scan_directory", "metadata") else parse
            extra = f"   {counts[m] / floor:5.2f} x floor" if m == "pipeline" else ""
            print(f"{m:<24}{counts[m] / 1e9:9.3f} G   {counts[m] / base:5.2f} x parse{extra}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", help="an existing folder to analyse instead of a generated one")
    parser.add_argument("--stdlib", action="store_true",
                        help=f"analyse the standard library ({sysconfig.get_paths()['stdlib']})")
    parser.add_argument("--files", type=int, default=500, help="Python files of the generated repository (500)")
    parser.add_argument("--text-share", type=float, default=0.2,
                        help="text files of the generated repository per Python file (0.2)")
    parser.add_argument("--seed", type=int, default=7, help="seed of the generated repository")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each; the best is shown (3)")
    parser.add_argument("--keep", help="generate into this folder (kept) and leave the last run's output in DIR/out")
    parser.add_argument("--doubling", action="store_true", help="N/2 against N files, time and peak memory")
    parser.add_argument("--memory", action="store_true", help="peak memory of one run in its own process")
    parser.add_argument("--instructions", nargs="?", const=",".join(MEASURES),
                        metavar="MEASURES", help="count instructions under callgrind instead of timing "
                        f"(comma-separated subset of {','.join(MEASURES)})")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        what, folder, prepared, passes = args.child
        child_run(what, folder, prepared, int(passes))
        return 0

    with tempfile.TemporaryDirectory(prefix="kx-pipeline-repo-") as tmp:
        base = os.path.abspath(args.keep) if args.keep else tmp
        if args.doubling:
            run_doubling(base, args.files, args.repeat, args.seed, args.text_share)
            return 0
        if args.stdlib or args.folder:
            folder = os.path.abspath(sysconfig.get_paths()["stdlib"] if args.stdlib else args.folder)
        else:
            folder = os.path.join(base, "repo")
            shutil.rmtree(folder, ignore_errors=True)
            t0 = time.perf_counter()
            n = generate(folder, args.files, args.seed, args.text_share)
            print(f"generated {n} Python files in {time.perf_counter() - t0:.1f} s")
        if args.instructions:
            run_instructions(folder, [m for m in args.instructions.split(",") if m])
        elif args.memory:
            run_memory(folder, args.repeat)
        else:
            measure(folder, args.repeat, os.path.join(base, "out") if args.keep else None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
