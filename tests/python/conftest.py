"""Fixtures of the scanner module's tests. The module is imported only when a
fixture is used, so that other tests keep their own logging set-up."""

import importlib
import logging

import pytest

SCANNER = "kestrix.scanner.core.ast_scanner"


@pytest.fixture
def builtin_tables_only(monkeypatch):
    """LLM calls are matched against the built-in table alone."""
    monkeypatch.setattr(importlib.import_module(SCANNER), "PATTERN_LOADER_AVAILABLE", False)


class ScannerLog:
    """The scanner logger's lines: log() the messages, log(level) those of one
    level, log.lines(level) as (level name, message) pairs."""

    def __init__(self, caplog):
        self._caplog = caplog

    def _records(self, level):
        return [r for r in self._caplog.records if r.name == SCANNER and (level is None or r.levelno == level)]

    def __call__(self, level=None):
        return [r.getMessage() for r in self._records(level)]

    def lines(self, level=None):
        return [(r.levelname, r.getMessage()) for r in self._records(level)]


@pytest.fixture
def scanner_log(caplog):
    caplog.set_level(logging.DEBUG, logger=SCANNER)
    return ScannerLog(caplog)
