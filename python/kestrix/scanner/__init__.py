"""Scanner package: re-exports the public names of the scanner modules lazily."""

import importlib

_EXPORTS = {
    "match_llm_pattern": ".core.pattern_loader",
    "get_pattern_loader": ".core.pattern_loader",
    "LLMDetectionResult": ".core.pattern_loader",
    "run_scanner": ".core.ast_scanner",
    "run_preprocessor": ".core.gitingest_preprocessor",
    "run_merger": ".core.merger",
    "run_classifier": ".core.stage1_classifier",
    "run_local_pipeline": ".pipeline",
    "KestrixScanner": ".scanner",
}

__all__ = list(_EXPORTS)


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(module, __name__), name)
