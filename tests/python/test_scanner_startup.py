"""Loading the scanner module: registry import, logging set-up, module layout."""

import json
import os
import subprocess
import sys
import textwrap

import kestrix

PYTHON = sys.executable
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kestrix.__file__)))

# Runs in a fresh interpreter: installs a finder that serves the registry module
# from REGISTRY_SOURCE (or hides it when that is None), then runs BODY.
PRELUDE = textwrap.dedent('''
    import importlib.abc, importlib.util, sys
    REGISTRY = "kestrix.scanner.core.pattern_loader"

    class _Finder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
        def find_spec(self, name, path=None, target=None):
            if name != REGISTRY:
                return None
            if REGISTRY_SOURCE is None:
                raise ModuleNotFoundError("No module named " + repr(name), name=name)
            return importlib.util.spec_from_loader(name, self)

        def create_module(self, spec):
            return None

        def exec_module(self, module):
            exec(REGISTRY_SOURCE, module.__dict__)

    sys.meta_path.insert(0, _Finder())
''')

FAKE_REGISTRY = textwrap.dedent('''
    CALLS = []
    class LLMDetectionResult:
        pass
    def get_pattern_loader(project_root=None, reload=False):
        CALLS.append("get_pattern_loader")
    def match_llm_pattern(call_string):
        CALLS.append(call_string)
''')


def run(body, registry_source, expect_ok=True):
    code = "REGISTRY_SOURCE = %r\n" % (registry_source,) + PRELUDE + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    proc = subprocess.run([PYTHON, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    if expect_ok:
        assert proc.returncode == 0, proc.stderr
    return proc


STATE = '''
    import json
    import kestrix.scanner.core.ast_scanner as m
    print(json.dumps({
        "flag": m.PATTERN_LOADER_AVAILABLE,
        "result_type": None if m.LLMDetectionResult is None else m.LLMDetectionResult.__name__,
        "has_get": hasattr(m, "get_pattern_loader"),
        "has_match": hasattr(m, "match_llm_pattern"),
    }))
'''


def state_of(proc):
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_registry_missing_leaves_flag_false_and_logs_nothing():
    proc = run(STATE, None)
    assert state_of(proc) == {"flag": False, "result_type": None, "has_get": False, "has_match": False}
    assert proc.stderr == ""


def test_registry_present_binds_its_own_objects_without_creating_a_registry():
    body = '''
        import kestrix.scanner.core.ast_scanner as m
        import kestrix.scanner.core.pattern_loader as reg
        assert m.PATTERN_LOADER_AVAILABLE is True
        assert m.LLMDetectionResult is reg.LLMDetectionResult
        assert m.get_pattern_loader is reg.get_pattern_loader
        assert m.match_llm_pattern is reg.match_llm_pattern
        assert reg.CALLS == []
        print("ok")
    '''
    assert run(body, FAKE_REGISTRY).stdout.strip() == "ok"


def test_registry_lacking_a_name_keeps_the_names_bound_before_it():
    partial = FAKE_REGISTRY.split("def match_llm_pattern")[0]
    assert state_of(run(STATE, partial)) == {"flag": False, "result_type": None, "has_get": True,
                                             "has_match": False}


def test_import_error_inside_the_registry_is_tolerated():
    failing = "import kestrix_module_that_does_not_exist\n" + FAKE_REGISTRY
    assert state_of(run(STATE, failing))["flag"] is False


def test_other_registry_error_fails_the_load():
    proc = run(STATE, "raise ValueError('broken registry')\n", expect_ok=False)
    assert proc.returncode != 0
    assert "ValueError: broken registry" in proc.stderr


def test_logging_set_up_only_without_a_root_handler():
    body = '''
        import logging, sys
        import kestrix.scanner.core.ast_scanner as m
        root = logging.getLogger()
        assert len(root.handlers) == 1 and root.level == logging.INFO
        h = root.handlers[0]
        assert h.stream is sys.stderr
        assert h.formatter._fmt == "%(asctime)s - %(levelname)s - %(message)s"
        assert h.formatter.datefmt == "%Y-%m-%d %H:%M:%S"
        assert m.logger is logging.getLogger("kestrix.scanner.core.ast_scanner")
        assert m.logger.level == logging.NOTSET
        print("ok")
    '''
    assert run(body, None).stdout.strip() == "ok"
    preconfigured = '''
        import logging
        handler = logging.NullHandler()
        logging.getLogger().addHandler(handler)
        logging.getLogger().setLevel(logging.ERROR)
        import kestrix.scanner.core.ast_scanner as m
        root = logging.getLogger()
        assert root.handlers == [handler] and root.level == logging.ERROR
        print("ok")
    '''
    assert run(preconfigured, None).stdout.strip() == "ok"


def test_module_layout_and_class_order():
    body = '''
        import ast, json
        import kestrix.scanner.core.ast_scanner as m
        names = [k for k in vars(m) if not k.startswith("__")]
        methods = [k for k in vars(m.ASTScanner) if not k.startswith("__") or k == "__init__"]
        extractor = [k for k in vars(m.FeatureSignatureExtractor) if not k.startswith("__") or k == "__init__"]
        print(json.dumps({
            "names": names, "methods": methods, "extractor": extractor, "doc": m.__doc__,
            "extractor_base": m.FeatureSignatureExtractor.__bases__ == (ast.NodeVisitor,),
            "base": m.ASTScanner.__bases__ == (ast.NodeVisitor,),
            "inherited": m.ASTScanner.visit is ast.NodeVisitor.visit
                         and m.ASTScanner.generic_visit is ast.NodeVisitor.generic_visit,
            "walker": isinstance(vars(m.FileWalker)["walk_python_files"], staticmethod),
        }))
    '''
    info = json.loads(run(body, None).stdout)
    # Without a registry the failure branch binds the flag, then LLMDetectionResult.
    expected_prefix = ["argparse", "ast", "hashlib", "json", "logging", "re", "sys", "Path",
                       "PATTERN_LOADER_AVAILABLE", "LLMDetectionResult", "logger", "LLM_PATTERNS"]
    assert info["names"][:len(expected_prefix)] == expected_prefix
    middle = ["VALIDATION_PATTERNS", "SKIP_DIRS", "SKIP_FILES", "ASTScanner", "FileWalker",
              "FeatureSignatureExtractor", "extract_signatures_from_file", "extract_signatures_from_directory",
              "extract_context_from_file", "extract_context_from_directory", "scan_file", "scan_directory",
              "detect_workflow_patterns", "build_call_graph", "_infer_node_type_from_context",
              "_infer_node_type_from_detection", "_infer_role_from_call_type", "_normalize_node_name",
              "_categorize_edge_type", "_get_edge_label_from_workflow", "_infer_data_flow_edges",
              "_extract_edge_evidence", "_generate_graph_summary", "_classify_workflow",
              "extract_metadata_from_file", "extract_metadata_from_directory"]
    start = info["names"].index("VALIDATION_PATTERNS")
    assert info["names"][start:start + len(middle)] == middle
    assert info["names"][-4:] == ["format_output", "_format_global_graph_pretty", "run_scanner", "main"]
    methods = info["methods"]
    own = ["__init__", "scan_source", "visit_Import", "visit_ImportFrom", "visit_ClassDef", "visit_FunctionDef",
           "visit_AsyncFunctionDef", "visit_If", "_detect_streamlit_handler", "_get_call_name",
           "_extract_first_string_arg", "_extract_nested_variables", "extract_call_arguments", "visit_Call",
           "visit_Assign", "_extract_prompt_from_value", "_extract_prompts_from_kwargs", "_extract_call_info",
           "_get_full_attribute_name", "_match_llm_pattern"]
    assert methods[:len(own)] == own
    assert methods.index("_infer_method_role") + 1 == methods.index("_get_enclosing_context")
    assert methods.index("_generate_feature_id") + 1 == methods.index("extract_metadata")
    assert info["doc"].startswith("AST Scanner for LLM Feature Detection\n\n")
    assert "Abstract Syntax Tree (AST) parsing" in info["doc"]
    assert info["base"] and info["inherited"] and info["walker"] and info["extractor_base"]
    assert info["extractor"] == [
        "__init__", "extract_from_source", "visit_Module", "visit_ClassDef", "visit_FunctionDef",
        "visit_AsyncFunctionDef", "_visit_function", "_get_current_qualname", "_decorator_names", "_parse_args",
        "_get_return_annotation", "_ast_to_str", "_first_line_docstring", "_extract_module_name",
        "_normalize_qualified_name", "_hash_id", "extract_context", "_extract_imports", "_extract_comments_before",
        "_infer_role"]
