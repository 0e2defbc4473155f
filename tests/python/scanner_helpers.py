"""Helpers of the scanner module's tests."""

import hashlib
import textwrap

import kestrix.scanner.core.ast_scanner as sm


def short_hash(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def scan(src, path="m.py", cls=None):
    return (cls or sm.ASTScanner)(path, textwrap.dedent(src)).scan_source()
