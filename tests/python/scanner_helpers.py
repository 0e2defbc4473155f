"""Helpers of the scanner module's tests."""

import hashlib
import textwrap

import kestrix.scanner.core.ast_scanner as sm
import kestrix.scanner.core.pattern_loader as pl


def short_hash(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def scan(src, path="m.py", cls=None):
    return (cls or sm.ASTScanner)(path, textwrap.dedent(src)).scan_source()


def install_small_registry(monkeypatch, tmp_path):
    """A registry of two providers ("p": p.*, "q": *.x), and no pattern file, installed as the module's default."""
    monkeypatch.delenv("KESTRIX_LLM_PATTERNS_FILE", raising=False)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(pl.PatternLoader, "DEFAULT_PATTERNS_FILE", tmp_path / "missing.yaml")
    reg = pl.PatternLoader(project_root=tmp_path, extra_patterns={"providers": {"p": ["p.*"], "q": ["*.x"]}})
    monkeypatch.setattr(pl, "_default_loader", reg)
    return reg
