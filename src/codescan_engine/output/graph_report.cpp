// _format_global_graph_pretty: the merged repository graph as a text report
// (summary counts, files, the first 20 nodes, the first 15 cross-file edges).
#include "output/output.hpp"

#include "text_secrets.hpp"

namespace kx::scan::output {

namespace {

// Caps on how many nodes and cross-file edges are listed, while the section headers still show the
// full counts. The rest is covered by a closing "... and N more" line: with 23 nodes, 20 are
// listed and then "... and 3 more nodes".
constexpr Py_ssize_t kMaxNodes = 20;
constexpr Py_ssize_t kMaxEdges = 15;

// Fresh defaults for missing keys: summary counts fall back to 0, and names, paths and ids fall
// back to empty text.
py::object zero() { return py::int_(0); }
py::object empty_text() { return py::str(""); }

// Pieces joins by line feeds, so the leading and trailing line feeds here give an empty line
// around the header. `title` must end in "(" because the count and ")" follow it, as in "FILES
// (3)".
void section(Pieces& out, py::handle title, Py_ssize_t count) {
    out.add({KX_NAME("\n"), single_rule()});
    out.add({title, py::int_(count), KX_NAME(")")});
    out.add({single_rule(), KX_NAME("\n")});
}

// graph[key], or an empty list if the key is missing, made indexable for the
// PySequence_Fast_GET_ITEM loops below. A list or tuple comes back as it is and another iterable
// is copied into a list. A non-iterable value raises TypeError "graph entry must be a list".
py::object sequence_of(py::handle graph, py::handle key) {
    py::object value = get(graph, key, py::list());
    PyObject* seq = PySequence_Fast(value.ptr(), "graph entry must be a list");
    if (!seq) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(seq);
}

}  // namespace

py::str graph_report(py::handle graph) {
    Pieces out;
    out.add({KX_NAME("\n"), double_rule()});
    out.add(py::str("GLOBAL MULTI-FILE ANALYSIS REPORT"));
    out.add({double_rule(), KX_NAME("\n")});

    // A graph without "summary" still prints all seven lines, each reading 0.
    py::object summary = get(graph, KX_NAME("summary"), py::dict());
    static const char* const labels[][2] = {
        {"Files Analyzed: ", "file_count"},    {"Total Nodes: ", "node_count"},
        {"Total Edges: ", "edge_count"},       {"Cross-File Edges: ", "cross_file_edges"},
        {"Symbols Indexed: ", "symbol_count"}, {"Imports Resolved: ", "import_count"},
        {"Constants Found: ", "constant_count"}};
    // Only the last row (index 6) ends with its own line feed, which leaves an empty line before
    // the first section. The bound 7 must match the number of rows in labels.
    for (size_t i = 0; i < 7; ++i) {
        py::object value = get(summary, py::str(labels[i][1]), zero());
        if (i == 6)
            out.add({py::str(labels[i][0]), value, KX_NAME("\n")});
        else
            out.add({py::str(labels[i][0]), value});
    }

    py::object files = sequence_of(graph, KX_NAME("files"));
    Py_ssize_t n_files = PySequence_Fast_GET_SIZE(files.ptr());
    // A section with no entries is left out entirely, header included.
    if (n_files) {
        section(out, py::str("FILES ("), n_files);
        for (Py_ssize_t i = 0; i < n_files; ++i) {
            py::handle f = PySequence_Fast_GET_ITEM(files.ptr(), i);
            // Numbering starts at 1, and each file takes two lines: its module, then its indented
            // path.
            out.add({KX_NAME("["), py::int_(i + 1), KX_NAME("] "), get(f, KX_NAME("module"), empty_text())});
            out.add({KX_NAME("    "), get(f, KX_NAME("path"), empty_text())});
        }
    }

    py::object nodes = sequence_of(graph, KX_NAME("nodes"));
    Py_ssize_t n_nodes = PySequence_Fast_GET_SIZE(nodes.ptr());
    if (n_nodes) {
        section(out, py::str("NODES ("), n_nodes);
        // kMaxNodes limits only the listing; the header above already carries n_nodes.
        for (Py_ssize_t i = 0; i < n_nodes && i < kMaxNodes; ++i) {
            py::handle node = PySequence_Fast_GET_ITEM(nodes.ptr(), i);
            out.add({KX_NAME("["), py::int_(i + 1), KX_NAME("] "), get(node, KX_NAME("id"), empty_text())});
            out.add({py::str("    Role: "), get(node, KX_NAME("role"), py::str("unknown"))});
            out.add({py::str("    File: "), get(node, KX_NAME("module"), empty_text())});
        }
        if (n_nodes > kMaxNodes)
            out.add({py::str("\n... and "), py::int_(n_nodes - kMaxNodes), py::str(" more nodes")});
    }

    py::object edges = sequence_of(graph, KX_NAME("edges"));
    py::list cross;
    // Edges are filtered before anything is printed, so the header count and the cap of 15 refer
    // to cross-file edges only. An edge without "cross_file" counts as false.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(edges.ptr()); ++i) {
        py::handle edge = PySequence_Fast_GET_ITEM(edges.ptr(), i);
        if (kx::truthy(get(edge, KX_NAME("cross_file"), py::bool_(false)))) cross.append(edge);
    }
    Py_ssize_t n_cross = PyList_GET_SIZE(cross.ptr());
    if (n_cross) {
        section(out, py::str("CROSS-FILE EDGES ("), n_cross);
        for (Py_ssize_t i = 0; i < n_cross && i < kMaxEdges; ++i) {
            py::handle edge = PyList_GET_ITEM(cross.ptr(), i);
            out.add({KX_NAME("["), py::int_(i + 1), KX_NAME("] "), get(edge, KX_NAME("from"), empty_text()),
                     py::str(" \u2192 "), get(edge, KX_NAME("to"), empty_text())});
            out.add({py::str("    Label: "), get(edge, KX_NAME("label"), empty_text())});
            // Confidence is printed as whatever object the edge holds; 0.0 when the key is
            // missing.
            out.add({py::str("    Confidence: "), get(edge, KX_NAME("confidence"), py::float_(0.0))});
        }
        if (n_cross > kMaxEdges)
            out.add({py::str("\n... and "), py::int_(n_cross - kMaxEdges), py::str(" more cross-file edges")});
    }

    out.add({KX_NAME("\n"), double_rule(), KX_NAME("\n")});
    // The whole joined report passes through redact_text before it is returned. reinterpret_steal
    // takes over the reference that release() hands out.
    return py::reinterpret_steal<py::str>(kx::cred::redact_text(out.join()).release());
}

}  // namespace kx::scan::output
