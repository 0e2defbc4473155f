"""Repository digest writer benchmark.

Times the kit's own digest writer (`_write_repository_digest`, which reads every
text file of a repository, redacts credentials and writes gitingest_output.txt)
on two repositories: a large source tree (the standard library by default) and
a generated repository in the style of an LLM application (Python modules with
prompts and clients, YAML and JSON configuration, few-shot data, Markdown
documents, a few planted credentials).

Each figure is the best of N runs in CPU time of the writer in a child process.
With --baseline, the same runs are made with the package layer of another build
(the `python` folder of a second checkout), alternating between the two builds,
and the table shows both side by side with their ratio.

Then each of a set of hostile files (long lines of keys, headers, links, key
blocks, annotations, ...) is digested at two sizes; the time factor should stay
near the size factor.

    PYTHONPATH=python build/cp311/venv/bin/python bench/digest_writer_bench.py [--source DIR]
        [--baseline OTHER/python] [--repeat N] [--rounds K]
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

WORKER = r"""
import sys, time
from kestrix.scanner import pipeline as pl
repo, out, repeat = sys.argv[2], sys.argv[3], int(sys.argv[4])
if int(sys.argv[5]):
    pl.DIGEST_MAX_FILE_SIZE = int(sys.argv[5])
best = None
for _ in range(repeat):
    t0 = time.process_time()
    pl._write_repository_digest(repo, out)
    dt = time.process_time() - t0
    best = dt if best is None else min(best, dt)
print(best)
"""

WORDS = ("the model answer question context user system assistant document retrieve search tool agent "
         "task summary chain prompt output input format json step careful helpful concise explain list "
         "example customer order ticket policy refund account product review score judge criteria").split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def python_module(rng, i):
    lines = [
        "import os",
        "from openai import OpenAI",
        "from langchain.prompts import PromptTemplate",
        "",
        f'SYSTEM_PROMPT_{i} = """{sentence(rng, 40)}',
        f'{sentence(rng, 30)}"""',
        "",
        'client = OpenAI(api_key=os.environ["OPENAI_API_KEY"], timeout=30)',
    ]
    if i % 25 == 0:
        lines.append('OPENAI_API_KEY = "sk-proj-' + "".join(rng.choice("abcdefXYZ0123456789") for _ in range(48)) + '"')
    for f in range(8):
        lines += [
            "",
            f"def step_{f}(question: str, max_tokens: int = 256) -> str:",
            f'    """{sentence(rng, 12)}."""',
            f'    template = PromptTemplate(input_variables=["question"], template="{sentence(rng, 15)} {{question}}")',
            "    messages = [",
            f'        {{"role": "system", "content": SYSTEM_PROMPT_{i}}},',
            '        {"role": "user", "content": template.format(question=question)},',
            "    ]",
            f'    response = client.chat.completions.create(model="gpt-4o", messages=messages, max_tokens=max_tokens,'
            f" temperature=0.{f})",
            "    return response.choices[0].message.content",
        ]
    return "\n".join(lines) + "\n"


def yaml_config(rng, i):
    lines = [
        f"name: pipeline-{i}",
        "llm:",
        "  provider: openai",
        "  model: gpt-4o-mini",
        "  max_tokens: 512",
        "  temperature: 0.2",
        "  api_key: ${OPENAI_API_KEY}",
        "retriever:",
        "  top_k: 5",
        "  index: docs",
        "prompts:",
        "  system: |",
    ]
    lines += [f"    {sentence(rng, 14)}" for _ in range(10)]
    lines += ["  examples:"] + [f"    - {sentence(rng, 10)}" for _ in range(20)]
    if i % 20 == 0:
        lines.append("database_password: " + "".join(rng.choice("abcdef0123456789") for _ in range(24)))
    return "\n".join(lines) + "\n"


def json_data(rng, i):
    items = [f'  {{"input": "{sentence(rng, 20)}", "output": "{sentence(rng, 30)}", "score": {j % 5}}}'
             for j in range(40)]
    return "[\n" + ",\n".join(items) + "\n]\n"


def markdown_doc(rng, i):
    parts = [f"# Component {i}", "", sentence(rng, 60), "", "## Usage", "", "```python",
             "from app import step_0", 'print(step_0("What is the refund policy?"))', "```", ""]
    for _ in range(15):
        parts += [sentence(rng, 50), ""]
    parts.append(f"See https://docs.example.com/component/{i} for more.")
    return "\n".join(parts) + "\n"


def make_llm_repo(root, scale):
    rng = random.Random(22)
    for i in range(40 * scale):
        pkg = root / f"app/pkg{i % 10}"
        pkg.mkdir(parents=True, exist_ok=True)
        (pkg / f"module_{i}.py").write_text(python_module(rng, i))
    for i in range(20 * scale):
        (root / "configs").mkdir(exist_ok=True)
        (root / f"configs/pipeline_{i}.yaml").write_text(yaml_config(rng, i))
        (root / "data").mkdir(exist_ok=True)
        (root / f"data/examples_{i}.json").write_text(json_data(rng, i))
        (root / "docs").mkdir(exist_ok=True)
        (root / f"docs/component_{i}.md").write_text(markdown_doc(rng, i))
    (root / "README.md").write_text(markdown_doc(rng, 0))


def hostile_files(n):
    """Files built to make a naive redaction pass slow (n: size scale, bytes)."""
    return {
        "pairs.txt": "key=" * (n // 4),
        "yaml_keys.yaml": "api_key: x\n" * (n // 11),
        "begin_lines.txt": "-----BEGIN RSA PRIVATE KEY-----" * (n // 31),
        "begin_no_end.txt": "-----BEGIN PRIVATE KEY-----\n" * (n // 56) + "A" * (n // 2),
        "user_info.md": "x://" + "@a:" * (n // 3),
        "escaped_keys.json": '\\"key\\": ' * (n // 10),
        "params.py": "(token:" * (n // 7),
        "flow.yaml": "{password: " * (n // 11),
        "dict_keys.py": '{"token": "x", ' * (n // 16),
        "headers.txt": "FILE: x\n" * (n // 8),
        "open_literal.py": 'api_key = "' + "x" * n,
        "sequence.yaml": "api_keys:\n" + "  - a\n" * (n // 6),
    }


def run_once(package_dir, repo, out, repeat, max_size=None):
    env = dict(os.environ, PYTHONPATH=str(package_dir))
    done = subprocess.run([sys.executable, "-c", WORKER, str(package_dir), str(repo), str(out), str(repeat),
                           str(max_size or 0)],
                          capture_output=True, text=True, check=True, env=env)
    return float(done.stdout.strip())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", default="/usr/lib/python3.11", help="source tree to digest")
    ap.add_argument("--baseline", help="the python folder of another build, timed side by side")
    ap.add_argument("--repeat", type=int, default=10, help="runs per child process (best is kept)")
    ap.add_argument("--rounds", type=int, default=3, help="child processes per build and repository")
    ap.add_argument("--scale", type=int, default=5, help="size factor of the generated repository")
    ap.add_argument("--hostile", type=int, default=1 << 20, help="size of the smaller hostile files, in bytes")
    args = ap.parse_args()

    current = HERE.parent / "python"
    builds = [("current", current)]
    if args.baseline:
        builds.insert(0, ("baseline", Path(args.baseline).resolve()))

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        llm = tmp / "llm_repo"
        make_llm_repo(llm, args.scale)
        repos = [("source tree", Path(args.source)), ("LLM-style repo", llm)]
        header = f"{'repository':<16} {'MB out':>7}"
        for name, _ in builds:
            header += f" {name + ' s':>12}"
        if len(builds) == 2:
            header += f" {'ratio':>7}"
        print(header)
        for label, repo in repos:
            best = {name: None for name, _ in builds}
            out = tmp / "out" / "gitingest_output.txt"
            out.parent.mkdir(exist_ok=True)
            for _ in range(args.rounds):
                for name, package in builds:  # alternating, so that drift hits both alike
                    t = run_once(package, repo, out, args.repeat)
                    best[name] = t if best[name] is None else min(best[name], t)
            row = f"{label:<16} {out.stat().st_size / 1e6:7.1f}"
            for name, _ in builds:
                row += f" {best[name]:12.4f}"
            if len(builds) == 2:
                row += f" {best['current'] / best['baseline']:7.2f}"
            print(row)

        big = 4
        print(f"\n{'hostile file':<20} {'MB':>5} {'s':>8} {'x' + str(big) + ' s':>8} {'factor':>7}")
        hostile = tmp / "hostile"
        out = tmp / "out" / "gitingest_output.txt"
        small_files, large_files = hostile_files(args.hostile), hostile_files(args.hostile * big)
        for name in small_files:
            times = []
            for text in (small_files[name], large_files[name]):
                repo = hostile / name
                repo.mkdir(parents=True, exist_ok=True)
                (repo / name).write_text(text)
                times.append(run_once(current, repo, out, args.repeat, max_size=len(text) + 1))
            print(f"{name:<20} {len(small_files[name]) / 1e6:5.1f} {times[0]:8.4f} {times[1]:8.4f}"
                  f" {times[1] / max(times[0], 1e-6):7.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
