"""Shared pieces of the pipeline tests."""

import importlib
import re
import sys
import types

STAMP = re.compile(r"^\[\d\d:\d\d:\d\d\] ")

_STAGES = [
    ("kestrix.scanner.core.ast_scanner", "run_scanner"),
    ("kestrix.scanner.core.gitingest_preprocessor", "run_preprocessor"),
    ("kestrix.scanner.core.merger", "run_merger"),
    ("kestrix.scanner.core.stage1_classifier", "run_classifier"),
]


def load_pipeline():
    # TEMPORARY: stage libraries that are not built yet are stood in for.
    for mod, attr in _STAGES:
        try:
            m = importlib.import_module(mod)
        except ImportError:
            m = types.ModuleType(mod)
            sys.modules[mod] = m
        if not hasattr(m, attr):
            def missing(**kwargs):
                raise NotImplementedError(attr)
            setattr(m, attr, missing)
    return importlib.import_module("kestrix.scanner.pipeline")


def lines_of(out):
    """Printed lines without their time stamps (a line without one is kept whole)."""
    return [STAMP.sub("", line) for line in out.splitlines()]
