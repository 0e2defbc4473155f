"""Native methods of the kit's classes behave like functions in a class body."""

from kestrix.scanner.core import ast_scanner


def test_method_read_from_class_can_be_restored_and_called_unbound():
    cls = ast_scanner.ASTScanner
    original = cls._generate_feature_id
    scanner = cls("a.py", "x = 1\n")
    try:
        cls._generate_feature_id = original  # a manual save and restore
        assert scanner._generate_feature_id("a.py", 1, "f") == original(scanner, "a.py", 1, "f")
        assert cls.__dict__["_generate_feature_id"] is original
        assert original.__name__ == "_generate_feature_id"
    finally:
        cls._generate_feature_id = original
    source = "import openai\nopenai.ChatCompletion.create(model='m')\n"
    assert cls("b.py", source).scan_source()[0]["callee"] == "create"


def test_bound_method_and_override_through_subclass():
    class Custom(ast_scanner.ASTScanner):
        def _infer_method_role(self, full_call, callee):
            return "custom"

    scanner = Custom("c.py", "client.go()\n")
    assert scanner._infer_method_role.__self__ is scanner
    records = scanner.scan_source()
    assert [r["call_type"] for r in records] == ["custom.invocation"]
