"""Stand-ins for the scanner's stages and its repository analyser, for the tests of
what drives them (run_scanner and the command line). install() puts them on the
scanner module and returns the list in which every call is noted."""

import logging

import kestrix.scanner.core.ast_scanner as sm

# What the stand-in analyser returns: the merged graph for "legacy", else records.
GRAPH = {"stage": "global_graph", "files": [{"path": "a.py", "module": "a"}],
         "nodes": [{"id": "a.f", "role": "llm", "module": "a", "file": "a.py"}],
         "edges": [{"from": "a.f", "to": "b.g", "label": "calls", "confidence": 1.0, "cross_file": True}],
         "summary": {"file_count": 1, "node_count": 1, "edge_count": 1, "cross_file_edges": 1,
                     "symbol_count": 4, "import_count": 2, "constant_count": 0}}
EMPTY_GRAPH = {"stage": "global_graph", "nodes": [], "edges": [],
               "summary": {"file_count": 0, "node_count": 0, "edge_count": 0, "cross_file_edges": 0}}
RECORDS = [{"stage": "detection", "file": "a.py", "call_type": "llm.call", "callee": "openai.chat", "line": 2},
           {"stage": "context", "file": "a.py", "role": "llm"},
           {"stage": "global_index", "source_files": ["a.py"], "file_count": 1},
           {"stage": "global_detection", "detections": [], "count": 1},
           {"file": "b.py", "note": "no stage"}]


def _levels():
    return (sm.logger.getEffectiveLevel(), logging.getLogger().level)


def install(set_attr, records=None, graph=None):
    calls = []

    def stage(name, stage_name, count):
        def fn(path):
            calls.append((name, path))
            return [{"stage": stage_name, "file": path, "symbol_kind": "function", "qualified_name": f"{name}.{i}",
                     "role": "llm", "call_type": "llm.call", "callee": "openai.chat", "function": "f", "line": i}
                    for i in range(count)]
        return fn

    def metadata(path):
        calls.append(("metadata", path))
        return [{"stage": "detection", "file": path, "line": 1, "metadata": {"model": "m"}},
                {"stage": "detection", "file": path, "line": 2, "metadata": {}},
                {"stage": "detection", "file": path, "line": 3}]

    def detect_workflow_patterns(detections, contexts):
        calls.append(("workflows", [r["stage"] for r in detections], [r["stage"] for r in contexts]))
        return [{"stage": "workflow", "file": "w", "workflow_id": "w1", "pattern": ["llm"]}]

    def build_call_graph(detections, workflows, contexts):
        calls.append(("call_graph", [r["stage"] for r in detections], [r["stage"] for r in workflows],
                      [r["stage"] for r in contexts], _levels()))
        return {"stage": "call_graph", "graph_id": "g", "nodes": [], "edges": [],
                "summary": {"node_count": len(detections) + len(contexts), "edge_count": len(workflows)}, "hash": "h"}

    class GlobalAnalyzer:
        def __init__(self, root_path, **flags):
            calls.append(("GlobalAnalyzer", root_path, flags))

        def scan_all(self, emit_mode="all"):
            calls.append(("scan_all", emit_mode, _levels()))
            if emit_mode == "legacy":
                return graph if graph is not None else GRAPH
            return list(records if records is not None else RECORDS)

    for name, fn in {
        "extract_context_from_file": stage("context_file", "context", 1),
        "extract_context_from_directory": stage("context_dir", "context", 2),
        "extract_signatures_from_file": stage("signatures_file", "signature", 1),
        "extract_signatures_from_directory": stage("signatures_dir", "signature", 2),
        "scan_file": stage("detections_file", "detection", 1),
        "scan_directory": stage("detections_dir", "detection", 2),
        "extract_metadata_from_file": metadata,
        "extract_metadata_from_directory": metadata,
        "detect_workflow_patterns": detect_workflow_patterns,
        "build_call_graph": build_call_graph,
        "GlobalAnalyzer": GlobalAnalyzer,
    }.items():
        set_attr(sm, name, fn)
    return calls
