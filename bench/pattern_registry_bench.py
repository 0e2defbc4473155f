"""Time LLM pattern matching with the packaged patterns.

Usage: PYTHONPATH=python build/cp311/venv/bin/python bench/pattern_registry_bench.py [--calls N]

Matches a mix of LLM and ordinary call strings: first each distinct string once
(full matching), then the same strings repeatedly (answers kept per registry),
and reports microseconds per match for both and for building a registry.
"""

import argparse
import tempfile
import time

import kestrix.scanner.core.pattern_loader as pl

CALLS = [
    "openai.OpenAI", "client.chat.completions.create", "client.messages.create", "anthropic.Anthropic",
    "langchain_openai.ChatOpenAI", "llm.invoke", "chain.invoke", "self.client.chat.completions.create",
    "model.generate_content", "agno.models.openai.OpenAIChat", "json.loads", "os.path.join", "print",
    "len", "self.helper", "requests.post", "pd.DataFrame", "logger.info", "np.array", "open",
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=200000)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as root:
        t0 = time.perf_counter()
        reg = pl.PatternLoader(project_root=root)
        build = time.perf_counter() - t0
        distinct = [f"{c}.v{i}" if i % 2 else f"mod{i}.{c}" for i in range(args.calls // 20) for c in CALLS]
        t0 = time.perf_counter()
        for c in distinct:
            reg.match(c)
        cold = (time.perf_counter() - t0) / len(distinct)
        t0 = time.perf_counter()
        for _ in range(args.calls // len(CALLS)):
            for c in CALLS:
                reg.match(c)
        warm = (time.perf_counter() - t0) / (args.calls // len(CALLS) * len(CALLS))
    print(f"entries={len(reg._patterns)} build={build * 1e3:.2f} ms "
          f"first match={cold * 1e6:.2f} us repeated match={warm * 1e6:.2f} us")


if __name__ == "__main__":
    main()
