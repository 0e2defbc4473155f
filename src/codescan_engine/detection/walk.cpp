// One walk's state and the syntax-tree walk: dispatch by node kind, the
// generic walk of children and the depth guard.
#include "detection/scanner.hpp"
#include "scanner_core.hpp"

#include "native_stack.hpp"

#include <frameobject.h>

#include <unordered_map>

namespace kx::scan {

using kx::astn::Kind;

Walk::Walk(py::handle self_, bool direct_) : self(self_), direct(direct_) {}

int python_frame_depth() {
    int depth = 0;
    PyFrameObject* f = PyEval_GetFrame();  // borrowed
    if (!f) return 0;
    Py_INCREF(f);
    while (f) {
        ++depth;
        PyFrameObject* back = PyFrame_GetBack(f);  // new reference or NULL
        Py_DECREF(f);
        f = back;
    }
    return depth;
}

namespace {

// kind_of with a small direct-mapped cache in front of it: the walk asks for
// the kind of every node and of every list item.
inline Kind fast_kind(PyObject* obj) {
    static PyTypeObject* keys[64] = {};
    static Kind kinds[64] = {};
    PyTypeObject* tp = Py_TYPE(obj);
    size_t slot = (reinterpret_cast<uintptr_t>(tp) >> 4) & 63;
    if (keys[slot] == tp) return kinds[slot];
    Kind k = kx::astn::kind_of(py::handle(obj));
    keys[slot] = tp;
    kinds[slot] = k;
    return k;
}

// Native recursion never goes deeper than this, whatever the interpreter's
// limit, so the C stack stays far from its end.
constexpr int kNativeDepthCap = 10000;

}  // namespace

void Walk::begin_direct() {
    file_path = py::getattr(self, KX_NAME("file_path"));
    detections = py::getattr(self, KX_NAME("detections"));
    scope_stack = py::getattr(self, KX_NAME("scope_stack"));
    imports = py::getattr(self, KX_NAME("imports"));
    context = py::object();
    log = logger();
    debug = log.enabled(kx::log::DEBUG);
    int limit = Py_GetRecursionLimit();
    max_depth = limit - python_frame_depth();
    if (max_depth > kNativeDepthCap) max_depth = kNativeDepthCap;
    if (max_depth < 1) max_depth = 1;
    depth = 0;
    reg_token = 0;
    quiet_ok = quiet_state();
    // Looked up once here: a first lookup imports.
    (void)kx::cached_module("ast");
}

// The walk's state can be read and written without running interpreter
// code: exact lists and dict holding only exact texts (what the constructor
// makes), and no debug lines (a logger runs interpreter code).
bool Walk::quiet_state() const {
    auto texts = [](PyObject* seq) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i)
            if (!PyUnicode_CheckExact(PyList_GET_ITEM(seq, i))) return false;
        return true;
    };
    if (debug || !PyList_CheckExact(detections.ptr()) || !PyList_CheckExact(scope_stack.ptr()) ||
        !PyDict_CheckExact(imports.ptr()) || !texts(scope_stack.ptr()))
        return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(imports.ptr(), &pos, &k, &v))
        if (!PyUnicode_CheckExact(k) || !PyUnicode_CheckExact(v)) return false;
    return true;
}

py::object Walk::get_file_path() {
    if (direct) return file_path;
    return py::getattr(self, KX_NAME("file_path"));
}

void Walk::append_detection(py::handle record) {
    append_item(direct ? detections : py::getattr(self, KX_NAME("detections")), record);
}

void Walk::push_scope(py::handle entry) {
    py::object lst = direct ? scope_stack : py::getattr(self, KX_NAME("scope_stack"));
    context = py::object();
    append_item(lst, entry);
}

void Walk::pop_scope() {
    py::object lst = direct ? scope_stack : py::getattr(self, KX_NAME("scope_stack"));
    context = py::object();
    PyObject* r = PyObject_CallMethodNoArgs(lst.ptr(), KX_NAME("pop").ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

py::object Walk::current_context() {
    if (direct) {
        if (!context) context = enclosing_context_of(scope_stack);
        return context;
    }
    return kx::steal(PyObject_CallMethodNoArgs(self.ptr(), KX_NAME("_get_enclosing_context").ptr()));
}

py::object Walk::feature_id(py::handle line, py::handle callee) {
    if (direct) return generate_feature_id(file_path, line, callee);
    py::object fp = py::getattr(self, KX_NAME("file_path"));
    return kx::steal(PyObject_CallMethodObjArgs(self.ptr(), KX_NAME("_generate_feature_id").ptr(), fp.ptr(),
                                             line.ptr(), callee.ptr(), nullptr));
}

bool Walk::debug_on() {
    if (direct) return debug;
    log = logger();
    return log.enabled(kx::log::DEBUG);
}

void Walk::debug_line(py::handle message) { log.log(kx::log::DEBUG, message); }

py::object Walk::call(py::handle name, py::handle a) {
    return kx::steal(PyObject_CallMethodOneArg(self.ptr(), name.ptr(), a.ptr()));
}

py::object Walk::call(py::handle name, py::handle a, py::handle b) {
    return kx::steal(PyObject_CallMethodObjArgs(self.ptr(), name.ptr(), a.ptr(), b.ptr(), nullptr));
}

DepthGuard::DepthGuard(Walk& w) : w_(w) {
    // The C stack left decides first: a thread may have far less of it than
    // the interpreter's limit assumes.
    if (kx::stack::low(w_.stack_limit)) kx::stack::check(w_.stack_limit);
    // Direct mode counts its own levels against what the interpreter's limit
    // leaves; dispatch mode recurses through Python calls, which count anyway.
    if (++w_.depth > w_.max_depth && w_.direct) {
        --w_.depth;
        kx::raise(PyExc_RecursionError, "maximum recursion depth exceeded");
    }
    if (Py_EnterRecursiveCall(" while scanning")) {
        --w_.depth;
        throw py::error_already_set();
    }
}

DepthGuard::~DepthGuard() {
    Py_LeaveRecursiveCall();
    --w_.depth;
}

void Walk::visit(py::handle node) {
    if (!direct) {
        kx::stack::check();
        PyObject* r = PyObject_CallMethodOneArg(self.ptr(), KX_NAME("visit").ptr(), node.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        return;
    }
    visit_kind(node, fast_kind(node.ptr()));
}

namespace {

// A function definition whose header check reads an empty decorator list
// from the node's own dict: no attribute of that name on its class, whose
// attribute lookup is the plain one.
bool undecorated(py::handle node) {
    PyTypeObject* tp = Py_TYPE(node.ptr());
    if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject* d = kx::instance_dict(node.ptr());
    if (!d || !PyDict_CheckExact(d)) return false;
    PyObject* decorators = PyDict_GetItemWithError(d, KX_NAME("decorator_list").ptr());
    if (!decorators) {
        PyErr_Clear();
        return false;
    }
    if (!PyList_CheckExact(decorators) || PyList_GET_SIZE(decorators) != 0) return false;
    return !kx::type_lookup(tp, KX_NAME("decorator_list").ptr());
}

}  // namespace

void Walk::visit_kind(py::handle node, Kind kind) {
    DepthGuard guard(*this);
    // A long walk still answers Ctrl-C.
    if (kx::poll_signals(rounds)) drop_token();
    switch (kind) {
        case Kind::Name:
        case Kind::Constant:
            return;  // leaves: nothing below them can produce a record
        // Imports, classes and decorated function headers run steps the
        // token is not kept across; a class's end sets an attribute.
        case Kind::Import: drop_token(); visit_import(*this, node); return;
        case Kind::ImportFrom: drop_token(); visit_import_from(*this, node); return;
        case Kind::ClassDef:
            drop_token();
            visit_class_def(*this, node);
            drop_token();
            return;
        case Kind::FunctionDef:
            if (!undecorated(node)) drop_token();
            visit_function_def(*this, node, false);
            return;
        case Kind::AsyncFunctionDef:
            if (!undecorated(node)) drop_token();
            visit_function_def(*this, node, true);
            return;
        case Kind::If: visit_if(*this, node); return;
        case Kind::Call: visit_call(*this, node); return;
        case Kind::Assign: visit_assign(*this, node); return;
        default: generic_visit(node); return;
    }
}

namespace {

// The fields of a node class that can hold nodes the native walk has to see:
// the class's _fields without the ones that only ever hold names, numbers,
// flags, operators or expression contexts (nothing below them can produce a
// record). Cached per class, with where each field was met in the instance
// dict of a node of the class (see field_value).
struct WalkFields {
    static constexpr Py_ssize_t kUnknown = -2;  // not looked for yet
    static constexpr Py_ssize_t kNone = -1;     // not to be looked for
    static constexpr size_t kPlaces = 8;
    PyObject* names = nullptr;  // a tuple, kept for the process
    Py_ssize_t place[kPlaces] = {kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown};
};

WalkFields& walk_fields_of(PyTypeObject* tp, py::handle node, Walk* walk = nullptr) {
    // A small direct-mapped table in front of the map: node classes are few.
    static PyTypeObject* recent_types[64] = {};
    static WalkFields* recent_fields[64] = {};
    size_t slot = (reinterpret_cast<uintptr_t>(tp) >> 4) & 63;
    if (recent_types[slot] == tp) return *recent_fields[slot];
    static auto* cache = new std::unordered_map<PyTypeObject*, WalkFields*>();
    auto it = cache->find(tp);
    if (it != cache->end()) {
        recent_types[slot] = tp;
        recent_fields[slot] = it->second;
        return *it->second;
    }
    if (walk) walk->drop_token();  // reading a class's fields may run interpreter code
    static const char* const scalar[] = {"id",   "attr",  "ctx",  "name",       "arg",        "asname",
                                         "module", "level", "kind", "type_comment", "conversion", "is_async",
                                         "op",   "ops"};
    py::tuple fields = kx::astn::fields_of(node);
    py::list keep;
    for (py::handle f : fields) {
        bool skip = false;
        if (PyUnicode_Check(f.ptr()))
            for (const char* s : scalar)
                if (PyUnicode_CompareWithASCIIString(f.ptr(), s) == 0) skip = true;
        if (!skip) {
            Py_INCREF(f.ptr());
            PyObject* interned = f.ptr();
            PyUnicode_InternInPlace(&interned);
            keep.append(py::reinterpret_steal<py::object>(interned));
        }
    }
    PyObject* t = PySequence_Tuple(keep.ptr());
    if (!t) throw py::error_already_set();
    auto* wf = new WalkFields();  // kept for the process, like the node classes
    wf->names = t;
    cache->emplace(tp, wf);
    return *wf;
}

PyObject* walk_fields(PyTypeObject* tp, py::handle node) { return walk_fields_of(tp, node).names; }

// The value under `name` in the instance dict `d` (borrowed), or null when it
// has none. The parser fills the dicts of one node class in one order: the
// place (iteration position) where a field was met once is tried first, and
// taken only when the key there is the field's own name object; any other
// dict is asked by key.
PyObject* field_value(PyObject* d, PyObject* name, Py_ssize_t* place) {
    if (place) {
        if (*place >= 0) {
            Py_ssize_t pos = *place;
            PyObject *k, *v;
            if (PyDict_Next(d, &pos, &k, &v) && k == name) return v;
        } else if (*place == WalkFields::kUnknown) {
            *place = WalkFields::kNone;
            Py_ssize_t pos = 0, at = 0;
            PyObject *k, *v;
            for (; PyDict_Next(d, &pos, &k, &v); at = pos)
                if (k == name) {
                    *place = at;
                    return v;
                }
        }
    }
    PyObject* v = PyDict_GetItemWithError(d, name);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

}  // namespace

PyObject* node_walk_fields(PyTypeObject* tp, py::handle node) { return walk_fields(tp, node); }

void Walk::generic_visit(py::handle node) {
    if (!direct) {
        kx::stack::check();
        PyObject* r = PyObject_CallMethodOneArg(self.ptr(), KX_NAME("generic_visit").ptr(), node.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        return;
    }
    WalkFields& wf = walk_fields_of(Py_TYPE(node.ptr()), node, this);
    PyObject* fields = wf.names;
    Py_ssize_t nf = PyTuple_GET_SIZE(fields);
    for (Py_ssize_t i = 0; i < nf; ++i) {
        // The parser puts every field into the node's dict: look there first
        // (the dict asked again for each field, as a visit below may change
        // or replace it), the full lookup only for a field it lacks.
        PyObject* name = PyTuple_GET_ITEM(fields, i);
        PyObject* value = nullptr;
        PyObject* d = kx::instance_dict(node.ptr());
        if (d && PyDict_CheckExact(d)) {
            Py_ssize_t* place = static_cast<size_t>(i) < WalkFields::kPlaces ? &wf.place[i] : nullptr;
            value = field_value(d, name, place);
            Py_XINCREF(value);
        } else if (d) {
            drop_token();  // a dict of some other kind
            value = PyDict_GetItemWithError(d, name);
            if (value) Py_INCREF(value);
            else if (PyErr_Occurred()) throw py::error_already_set();
        }
        if (!value) {
            drop_token();  // the full lookup
            value = node_field(node.ptr(), name);
        }
        if (!value) continue;  // a field the node lacks
        py::object v = py::reinterpret_steal<py::object>(value);
        if (PyList_Check(value)) {
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(value); ++j) visit_child(PyList_GET_ITEM(value, j));
        } else if (value != Py_None) {
            visit_child(value);
        }
    }
}

void Walk::visit_child(PyObject* child) {
    Kind k = fast_kind(child);
    if (k == Kind::Name || k == Kind::Constant) {
        // A leaf: what visit() does with it, without the dispatch.
        DepthGuard guard(*this);
        if (kx::poll_signals(rounds)) drop_token();
        return;
    }
    py::object item = py::reinterpret_borrow<py::object>(child);
    if (k == Kind::Other) drop_token();  // an instance check
    if (k != Kind::Other || kx::astn::is_ast(item)) visit_kind(item, k);
}

}  // namespace kx::scan
