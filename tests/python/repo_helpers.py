"""Helpers of the repository-analysis tests: writing small repositories and,
where the signature and call-graph stages are not part of the module, stand-ins
with the same record shapes."""

import ast
import hashlib
import textwrap
from pathlib import Path

import kestrix.scanner.core.ast_scanner as sm


def short_hash(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def write_tree(root, files):
    """files: {relative path: source text}; texts are dedented."""
    root = Path(root)
    for rel, src in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(src, bytes):
            path.write_bytes(src)
        else:
            path.write_text(textwrap.dedent(src), encoding="utf-8")
    return root


def _module_name(file_path):
    parts = [p for p in str(file_path).replace("\\", "/").split("/") if p not in ("", ".", "..")]
    if not parts:
        return None
    if parts[-1].endswith(".py"):
        parts[-1] = parts[-1][:-3]
    return ".".join(parts)


class StandInExtractor:
    """Signatures of module-level functions, classes and their methods."""

    def __init__(self, file_path):
        self.file_path = file_path
        self._module_name = _module_name(file_path)

    def _record(self, kind, name, local, line):
        qualified = f"{self._module_name}.{local}" if self._module_name else local
        return {"file": self.file_path, "stage": "signature", "symbol_kind": kind, "name": name,
                "qualified_name": qualified, "line": line,
                "feature_id": short_hash(f"{self.file_path}:{line}:{local}")}

    def extract_from_source(self, source):
        out = []
        for node in ast.parse(source).body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                out.append(self._record("function", node.name, node.name, node.lineno))
            elif isinstance(node, ast.ClassDef):
                out.append(self._record("class", node.name, node.name, node.lineno))
                for item in node.body:
                    if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                        out.append(self._record("method", item.name, f"{node.name}.{item.name}", item.lineno))
        return out

    def extract_context(self, signatures, source):
        out = []
        for sig in signatures:
            rec = dict(sig, stage="context", module_context=self._module_name)
            rec["role"] = "agent" if "agent" in sig["name"].lower() else "workflow" if sig["symbol_kind"] != "class" else "other"
            out.append(rec)
        return out


def stand_in_workflows(detections, contexts):
    return []


def stand_in_call_graph(detections, workflows, contexts):
    nodes = {}
    for c in contexts:
        nodes.setdefault(c["feature_id"], {"id": c["feature_id"], "name": c["qualified_name"],
                                           "display_name": c["name"], "type": "function", "role": c.get("role", "other"),
                                           "file": c["file"], "line": c["line"], "class_context": None,
                                           "symbol_kind": c.get("symbol_kind", "unknown")})
    for d in detections:
        role = "llm" if "llm" in d["call_type"] else "tool" if "tool" in d["call_type"] else "other"
        nodes.setdefault(d["feature_id"], {"id": d["feature_id"], "name": d["callee"], "display_name": d["callee"],
                                           "type": "call", "role": role, "file": d["file"], "line": d["line"],
                                           "function": d["function"], "call_type": d["call_type"]})
    return {"stage": "call_graph", "graph_id": "call_graph", "nodes": list(nodes.values()), "edges": [],
            "summary": {"node_count": len(nodes), "edge_count": 0}, "hash": ""}


def install_stand_ins(monkeypatch):
    """Puts the stand-ins in place of the signature, workflow and call-graph
    stages, so that the analysis is tested on records of known shape."""
    for name, value in (("FeatureSignatureExtractor", StandInExtractor),
                        ("detect_workflow_patterns", stand_in_workflows),
                        ("build_call_graph", stand_in_call_graph)):
        monkeypatch.setattr(sm, name, value, raising=False)
