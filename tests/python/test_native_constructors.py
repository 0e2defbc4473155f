"""The constructors of the kit's native classes read like Python ones: a
signature, a docstring and a qualified name of the class they belong to."""

import inspect

import pytest

from kestrix.common.http import HTTPClient
from kestrix.failure_analysis.client import KestrixFAClient
from kestrix.scanner.core.pattern_loader import PatternLoader
from kestrix.scanner.scanner import KestrixScanner


@pytest.mark.parametrize("cls, signature, doc_start", [
    (HTTPClient, '(self, base_url, api_key=None, timeout=300, user_agent=\'kestrix-sdk/1.0.0\')', "base_url:"),
    (PatternLoader, "(self, project_root=None, config_file=None, extra_patterns=None)", "Initialize pattern loader."),
    (KestrixScanner, "(self, project_name=None, _config=None, **kwargs)", "project_name:"),
    # A native constructor: its docstring names the class's call.
    (KestrixFAClient, None, "KestrixFAClient(api_key=None, project_name=None, base_url=None, timeout=300,"),
])
def test_constructor_reads_like_python(cls, signature, doc_start):
    init = cls.__init__
    if signature is not None:
        assert str(inspect.signature(init)) == signature
        assert init.__module__ == cls.__module__
    else:
        assert init.__objclass__ is cls
    assert init.__doc__.startswith(doc_start)
    assert init.__qualname__ == f"{cls.__qualname__}.__init__"
