"""Shared kit modules: configuration, project context and the HTTP client (re-exported lazily)."""

import importlib

_EXPORTS = {}

__all__ = list(_EXPORTS)


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(module, __name__), name)
