// Records of fixed keys in a fixed order.
//
// A dict that gets its keys one by one starts with a table of 8 slots and
// grows it (a new table, every entry moved) when the sixth key arrives. A
// record of the shape is instead a copy of one dict that holds the keys
// already (the copy is one table, made at its final size, in one piece);
// setting each key's value then finds the key in place, and the key order is
// the shape's whatever order the values are set in. Keys a record may lack
// are left out of the shape and set after the others, in the order wanted.
#pragma once

#include "py.hpp"

#include <initializer_list>

namespace kx {

class RecordShape {
public:
    // `keys`: interned texts (KX_NAME), kept with the shape for the process.
    explicit RecordShape(std::initializer_list<py::handle> keys) {
        shape_ = PyDict_New();
        if (!shape_) throw py::error_already_set();
        for (py::handle k : keys)
            if (PyDict_SetItem(shape_, k.ptr(), Py_None) < 0) throw py::error_already_set();
    }
    RecordShape(const RecordShape&) = delete;
    RecordShape& operator=(const RecordShape&) = delete;

    // A new record of the shape, every value None until set.
    py::dict make() const { return steal<py::dict>(PyDict_Copy(shape_)); }

private:
    PyObject* shape_ = nullptr;  // never freed: shapes live in statics
};

}  // namespace kx
