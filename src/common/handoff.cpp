#include "handoff.hpp"
#include "source_file.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>

namespace kx::handoff {

namespace {

constexpr const char* kStateKey = "kestrix.handoff";

// The thread's slots while a run is open: a dict of kind -> (identity, objects).
PyObject* slots() {
    PyObject* state = PyThreadState_GetDict();
    if (!state) return nullptr;
    PyObject* s = PyDict_GetItemString(state, kStateKey);  // borrowed; never sets an error
    return s && PyDict_CheckExact(s) ? s : nullptr;
}

// The identity of the regular file at `path` as bytes, or null (no error set)
// for a path that names none or cannot be read as a path.
py::object identity(py::handle path) {
    if (PyLong_Check(path.ptr())) return py::object();  // a descriptor number names no file to look at again
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) {
        PyErr_Clear();
        return py::object();
    }
    py::object held = py::reinterpret_steal<py::object>(encoded);
    struct stat st {};
    if (::stat(PyBytes_AS_STRING(encoded), &st) != 0 || !S_ISREG(st.st_mode)) return py::object();
    const int64_t fields[] = {static_cast<int64_t>(st.st_dev),       static_cast<int64_t>(st.st_ino),
                              static_cast<int64_t>(st.st_size),      static_cast<int64_t>(st.st_mtim.tv_sec),
                              static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
                              static_cast<int64_t>(st.st_ctim.tv_nsec)};
    return kx::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(fields), sizeof fields));
}

// Takes the dicts and lists below `o` for which `take` holds off the cyclic
// collector's lists, with those below them for which it holds.
template <class Take>
void untrack_below(PyObject* o, int depth, const Take& take) {
    if (depth > 256) return;  // deeper than any exact image
    auto visit = [&](PyObject* child) {
        if (!(PyDict_CheckExact(child) || PyList_CheckExact(child)) || !PyObject_GC_IsTracked(child) || !take(child))
            return;
        untrack_below(child, depth + 1, take);
        PyObject_GC_UnTrack(child);
    };
    if (PyDict_CheckExact(o)) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &key, &value)) visit(value);
    } else if (PyList_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) visit(PyList_GET_ITEM(o, i));
    }
}

}  // namespace

Run::Run() {
    PyObject* state = PyThreadState_GetDict();
    if (!state) return;
    if (PyObject* outer = PyDict_GetItemString(state, kStateKey)) {
        saved_ = py::reinterpret_borrow<py::object>(outer);
        had_ = true;
    }
    py::dict fresh;
    if (PyDict_SetItemString(state, kStateKey, fresh.ptr()) < 0) throw py::error_already_set();
}

Run::~Run() {
    kx::compat::ErrorAside aside;  // may run while an error is on its way out
    PyObject* state = PyThreadState_GetDict();
    if (!state) return;
    if (had_) {
        if (PyDict_SetItemString(state, kStateKey, saved_.ptr()) < 0) PyErr_Clear();
    } else if (PyDict_DelItemString(state, kStateKey) < 0) {
        PyErr_Clear();
    }
}

bool open() { return slots() != nullptr; }

namespace {

void leave(const char* kind, py::handle path, py::handle objects, bool untracked) {
    PyObject* s = slots();
    if (!s) return;
    drop(kind);
    py::object id = identity(path);
    if (!id) return;
    // Dicts and lists that nothing but their parent holds leave the cyclic
    // collector's lists: left tracked, they would all be traversed by the
    // first collection after the producing stage's collector pause ends
    // (they are the youngest objects then), which costs about what reading
    // the file back would. A container held elsewhere as well keeps its
    // tracking and its subtree.
    if (!untracked) untrack_below(objects.ptr(), 0, [](PyObject* child) { return Py_REFCNT(child) == 1; });
    py::tuple entry = py::make_tuple(id, objects);
    if (PyDict_SetItemString(s, kind, entry.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

void offer(const char* kind, py::handle path, py::handle objects) { leave(kind, path, objects, false); }

void offer_untracked(const char* kind, py::handle path, py::handle objects) { leave(kind, path, objects, true); }

py::object take(const char* kind, py::handle path) {
    PyObject* s = slots();
    if (!s) return py::object();
    PyObject* found = PyDict_GetItemString(s, kind);
    if (!found) return py::object();
    py::object entry = py::reinterpret_borrow<py::object>(found);
    drop(kind);
    if (!PyTuple_CheckExact(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2) return py::object();
    py::object id = identity(path);
    if (!id) return py::object();
    int same = PyObject_RichCompareBool(id.ptr(), PyTuple_GET_ITEM(entry.ptr(), 0), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (!same) return py::object();
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1));
}

void untrack_image(PyObject* o) {
    if (!(PyDict_CheckExact(o) || PyList_CheckExact(o)) || !PyObject_GC_IsTracked(o)) return;
    untrack_below(o, 0, [](PyObject*) { return true; });
    PyObject_GC_UnTrack(o);
}

void read_span(int fd, PyObject* span, std::string& line) {
    const unsigned long long start = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(span, 0));
    const unsigned long long end = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(span, 1));
    if (PyErr_Occurred()) throw py::error_already_set();
    if (end < start || !kx::files::read_at(fd, start, end - start, line))
        throw std::runtime_error("the file ended before a line written to it");
}

void drop(const char* kind) {
    PyObject* s = slots();
    if (!s) return;
    if (PyDict_DelItemString(s, kind) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

}  // namespace kx::handoff
