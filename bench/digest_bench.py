#!/usr/bin/env python3
"""Digest preprocessor benchmark.

Builds a digest in Gitingest's text format ("Directory structure:" tree, then per
file a separator line, a "FILE: " header, a separator line and the file's text)
from the files of a large source tree, runs the preprocessor over it and prints
its time beside the time needed only to read and decode the same digest.

Then it checks scaling: a base digest (source files plus adversarial files with
long lines) and one ten times larger (ten times the files, adversarial lines ten
times longer) are both preprocessed; the time ratio should stay near ten.

    PYTHONPATH=python build/cp311/venv/bin/python bench/digest_bench.py [--source DIR] [--mb N] [--scale K]
"""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

from kestrix.scanner.core import gitingest_preprocessor as gp

SEP = "=" * 48
TEXT_SUFFIXES = {".py", ".txt", ".md", ".rst", ".json", ".yaml", ".yml", ".toml", ".ini", ".cfg", ".sql"}


def source_files(root, limit_bytes):
    """(relative path, text) of the tree's text files, up to about limit_bytes of text."""
    out, total = [], 0
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("__pycache__", "site-packages", "dist-packages"))
        for name in sorted(filenames):
            if Path(name).suffix.lower() not in TEXT_SUFFIXES and name.lower() not in ("readme", "license"):
                continue
            path = Path(dirpath) / name
            try:
                text = path.read_bytes().decode("utf-8", errors="ignore")
            except OSError:
                continue
            out.append((str(path.relative_to(root)), text))
            total += len(text)
            if total >= limit_bytes:
                return out
    return out


def adversarial_files(n):
    """Files whose long lines make backtracking regular expressions slow (n: length scale)."""
    return [
        ("adv/long_word.py", "import os\n" + "a" * n + "\n"),
        ("adv/word_assign.py", "import os\n" + "x" * n + " = f\"hello\n"),
        ("adv/unpiped.py", "import os\n" + "".join(f'v{i} = "some text value {i}"\n' for i in range(n // 40))),
        ("adv/tags.md", "<system>" * (n // 8) + "\n<user> text"),
        ("adv/from_template.py", "import os\n" + 'PromptTemplate.from_template("abc ' * (n // 32)),
        ("adv/blank_lines.py", "import os\n" + "\n" * n + "def late():\n    pass\n"),
        ("adv/urls.py", "import os\n" + "http://x." * (n // 9) + "\n"),
        ("adv/spaces.py", "import os\n" + " " * n + "class Late:\n"),
        ("adv/markers.txt", "SYSTEM: " + "word " * (n // 5) + "\n"),
        ("adv/fstring.py", "import os\ns = f'" + "{x}" * (n // 3) + "\n"),
        ("adv/upper.py", "import os\n" + "A" * n + " = 1\n"),
        ("adv/json_model.py", "import os\n" + "'model': '" * (n // 10) + "\n"),
        ("adv/many_blocks.py", "import os\nclass Agents:\n" + "".join(
            f'    def run{i}(self):\n        """\n        You are agent {i}. Answer the question with care.\n'
            f'        """\n        return {i}\n' for i in range(n // 120))),
        ("adv/prompt_loader.py", "import os\nload_prompts_md()\n" + "def load_prompts_md(" * (n // 20) + "x="),
        ("adv/many_markers.txt", "".join(f"SYSTEM: You are assistant number {i} of many.\n" for i in range(n // 45))),
    ]


def write_digest(path, files):
    tree = ["Directory structure:", "└── repo/"]
    tree += [f"    ├── {p}" for p, _ in files[:2000]]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(tree) + "\n\n")
        for p, text in files:
            f.write(f"{SEP}\nFILE: {p}\n{SEP}\n{text}\n\n")


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def read_only(path):
    with open(path, encoding="utf-8", errors="ignore") as f:
        f.read()


def run(digest, out):
    return gp.run_preprocessor(input_path=str(digest), output_path=str(out))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", default="/usr/lib/python3.11", help="source tree of the base digest")
    ap.add_argument("--mb", type=float, default=8.0, help="text of the base digest, in megabytes")
    ap.add_argument("--scale", type=int, default=10, help="size factor of the large digest")
    ap.add_argument("--adversarial", type=int, default=20000, help="length of the base adversarial lines")
    args = ap.parse_args()

    files = source_files(args.source, int(args.mb * 1e6))
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        base = files + adversarial_files(args.adversarial)
        big = [(f"copy{k}/{p}", t) for k in range(args.scale) for p, t in files]
        big += adversarial_files(args.adversarial * args.scale)
        write_digest(tmp / "base.txt", base)
        write_digest(tmp / "big.txt", big)

        print(f"{'digest':<8} {'MB':>8} {'files':>7} {'read s':>8} {'preproc s':>10} {'ratio':>7} {'out MB':>7}")
        times = {}
        for name, n in (("base", len(base)), ("big", len(big))):
            digest = tmp / f"{name}.txt"
            read_only(digest)  # warm the page cache
            t_read = min(timed(lambda: read_only(digest)) for _ in range(2))
            t_run = timed(lambda: run(digest, tmp / f"{name}.json"))
            times[name] = t_run
            mb = digest.stat().st_size / 1e6
            out_mb = (tmp / f"{name}.json").stat().st_size / 1e6
            print(f"{name:<8} {mb:8.1f} {n:7d} {t_read:8.3f} {t_run:10.2f} {t_run / t_read:7.0f} {out_mb:7.1f}")

        print(f"\nbig/base time: {times['big'] / times['base']:.1f} (size factor {args.scale})")

        # Each adversarial file alone, at both lengths: the time factor shows any superlinear pass.
        print(f"\n{'adversarial file':<24} {'base s':>8} {'x' + str(args.scale) + ' s':>8} {'factor':>7}")
        for (path, small), (_, large) in zip(adversarial_files(args.adversarial),
                                             adversarial_files(args.adversarial * args.scale)):
            t_small = min(timed(lambda: gp.extract_artifacts_from_content(path, small)) for _ in range(3))
            t_large = min(timed(lambda: gp.extract_artifacts_from_content(path, large)) for _ in range(2))
            print(f"{path:<24} {t_small:8.4f} {t_large:8.4f} {t_large / max(t_small, 1e-6):7.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
