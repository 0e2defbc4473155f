// The interpreter-dependent helpers behave the same on every supported
// interpreter (this program is built and run once per interpreter).
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "py.hpp"
#include "py_compat.hpp"
#include "source_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace py = pybind11;

namespace {

// Runs `code` in a fresh namespace and returns that namespace.
py::dict run(const char* code) {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    py::exec(code, ns);
    return ns;
}

PyTypeObject* as_type(py::handle cls) { return reinterpret_cast<PyTypeObject*>(cls.ptr()); }

PyObject* class_dict(py::handle cls) {
    PyObject* d = kx::compat::type_dict(as_type(cls));
    Py_DECREF(d);  // the class holds it
    return d;
}

}  // namespace

TEST(DictStamp, FollowsEveryKindOfChange) {
    py::dict d;
    d["a"] = 1;
    struct Step {
        const char* what;
        const char* code;
    };
    const Step steps[] = {
        {"set new", "d['b'] = 2"},   {"replace", "d['a'] = 3"},         {"delete", "del d['b']"},
        {"update", "d.update(c=4)"}, {"setdefault", "d.setdefault('e', 5)"}, {"pop", "d.pop('e')"},
        {"clear", "d.clear()"},
    };
    for (const Step& s : steps) {
        uint64_t kept = kx::compat::watch_dict(d.ptr());
        EXPECT_EQ(kx::compat::dict_stamp(d.ptr()), kept) << s.what;
        py::dict ns;
        ns["d"] = d;
        py::exec(s.code, ns);
        EXPECT_NE(kx::compat::dict_stamp(d.ptr()), kept) << s.what;
    }
    // Reading changes nothing.
    uint64_t kept = kx::compat::watch_dict(d.ptr());
    py::dict ns;
    ns["d"] = d;
    py::exec("d.get('x'); list(d.items()); 'a' in d", ns);
    EXPECT_EQ(kx::compat::dict_stamp(d.ptr()), kept);
}

TEST(DictStamp, FollowsModuleGlobalsAndClassDicts) {
    py::module_ m = py::module_::import("types").attr("ModuleType")("kx_probe");
    PyObject* g = PyModule_GetDict(m.ptr());
    uint64_t kept = kx::compat::watch_dict(g);
    py::setattr(m, "TABLE", py::list());
    EXPECT_NE(kx::compat::dict_stamp(g), kept);

    py::dict ns = run("class A:\n    def m(self): return 1\n");
    PyObject* a = class_dict(ns["A"]);
    kept = kx::compat::watch_dict(a);
    py::exec("A.m = lambda self: 2", ns);
    EXPECT_NE(kx::compat::dict_stamp(a), kept);
    kept = kx::compat::watch_dict(a);
    py::exec("del A.m", ns);
    EXPECT_NE(kx::compat::dict_stamp(a), kept);
}

TEST(DictStamp, InstanceDictsThatClaimStampsHaveThem) {
    // Where the helper says an instance dict is followed by its stamp, an
    // attribute assignment moves the stamp.
    py::dict ns = run(
        "import ast\n"
        "class P:\n    def __init__(self): self.x = 1; self.y = 2\n"
        "p = P()\nn = ast.Name(id='a')\n");
    for (const char* name : {"p", "n"}) {
        py::object obj = ns[name];
        PyObject* d = kx::instance_dict(obj.ptr());
        ASSERT_NE(d, nullptr) << name;
        // Met through the object or on its own, the dict says the same.
        EXPECT_EQ(kx::compat::dict_stamped(d), kx::compat::instance_dict_stamped(obj.ptr())) << name;
        if (!kx::compat::instance_dict_stamped(obj.ptr())) continue;
        uint64_t kept = kx::compat::watch_dict(d);
        py::setattr(obj, "x", py::int_(5));
        EXPECT_NE(kx::compat::dict_stamp(d), kept) << name;
    }
    // Dicts of ast nodes and of classes with an explicit dict slot are always followed.
    EXPECT_TRUE(kx::compat::instance_dict_stamped(py::object(ns["n"]).ptr()));
    // A dict of its own is always followed.
    py::dict plain;
    EXPECT_TRUE(kx::compat::dict_stamped(plain.ptr()));
}

TEST(InstanceDict, IsTheObjectsOwnDictOrNone) {
    py::dict ns = run(
        "import ast\n"
        "class P: pass\n"
        "class S:\n    __slots__ = ('x',)\n"
        "p = P(); p.a = 1\ns = S()\nn = ast.Name(id='a')\nfresh = P()\n");
    for (const char* name : {"p", "n", "fresh"}) {
        py::object obj = ns[name];
        PyObject* d = kx::instance_dict(obj.ptr());
        ASSERT_NE(d, nullptr) << name;
        EXPECT_EQ(d, obj.attr("__dict__").ptr()) << name;
    }
    EXPECT_EQ(kx::instance_dict(py::object(ns["s"]).ptr()), nullptr);
    py::int_ five(5);
    EXPECT_EQ(kx::instance_dict(five.ptr()), nullptr);
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(GetOptionalAttr, AbsentIsNoError) {
    py::dict ns = run(
        "class P:\n"
        "    x = 1\n"
        "    @property\n    def bad(self): raise ValueError('bad')\n"
        "    @property\n    def gone(self): raise AttributeError('gone')\n"
        "p = P()\n");
    PyObject* p = py::object(ns["p"]).ptr();
    struct Case {
        const char* name;
        int expected;
    };
    for (Case c : {Case{"x", 1}, Case{"nothing", 0}, Case{"gone", 0}, Case{"bad", -1}}) {
        PyObject* result = reinterpret_cast<PyObject*>(1);
        py::str name(c.name);
        int r = kx::compat::get_optional_attr(p, name.ptr(), &result);
        EXPECT_EQ(r, c.expected) << c.name;
        if (r == 1) {
            EXPECT_EQ(PyLong_AsLong(result), 1);
            Py_DECREF(result);
        } else {
            EXPECT_EQ(result, nullptr) << c.name;
        }
        if (r < 0) {
            EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
            PyErr_Clear();
        } else {
            EXPECT_FALSE(PyErr_Occurred()) << c.name;
        }
    }
}

TEST(TypeLookup, FollowsTheMroWithoutDescriptors) {
    py::dict ns = run(
        "class A:\n"
        "    def m(self): pass\n"
        "    @property\n    def p(self): raise RuntimeError\n"
        "class B(A):\n    pass\n"
        "class D(dict):\n    pass\n");
    PyTypeObject* b = as_type(ns["B"]);
    py::object m = kx::type_lookup(b, py::str("m").ptr());
    EXPECT_TRUE(m.is(py::object(ns["A"]).attr("__dict__")["m"]));
    py::object p = kx::type_lookup(b, py::str("p").ptr());
    EXPECT_TRUE(p && PyObject_TypeCheck(p.ptr(), &PyProperty_Type));
    EXPECT_FALSE(kx::type_lookup(b, py::str("nothing").ptr()));
    // Through a built-in base class, whose dict the interpreter may keep elsewhere.
    EXPECT_TRUE(kx::type_lookup(as_type(ns["D"]), py::str("keys").ptr()));
    EXPECT_TRUE(kx::type_lookup(b, py::str("__repr__").ptr()));
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(ClassChain, SeesChangesOfTheClassAndItsBases) {
    py::dict ns = run(
        "class A:\n    def m(self): pass\n"
        "class B(A):\n    pass\n"
        "class C:\n    pass\n");
    struct Case {
        const char* what;
        const char* change;
    };
    const Case cases[] = {
        {"own attribute", "B.x = 1"},          {"base method", "A.m = lambda self: 0"},
        {"base deletion", "del A.m; A.m = 1"}, {"bases replaced", "B.__bases__ = (C, A)"},
        {"bases back", "B.__bases__ = (A,)"},
    };
    kx::ClassChain chain;
    PyTypeObject* b = as_type(ns["B"]);
    for (const Case& c : cases) {
        chain.record(b);
        EXPECT_TRUE(chain.same(b)) << c.what;
        EXPECT_FALSE(chain.same(as_type(ns["A"]))) << c.what;
        py::exec(c.change, ns);
        EXPECT_FALSE(chain.same(b)) << c.what;
    }
    // However often a class has changed, the next change is still seen.
    py::exec("for i in range(3000):\n    B.counter = i\n", ns);
    chain.record(b);
    EXPECT_TRUE(chain.same(b));
    py::exec("A.m = lambda self: 1", ns);
    EXPECT_FALSE(chain.same(b));
    chain.clear();
    EXPECT_FALSE(chain.same(b));
}

TEST(ErrorAside, KeepsTheRaisedExceptionAcrossCleanup) {
    PyErr_SetString(PyExc_KeyError, "kept");
    {
        kx::compat::ErrorAside aside;
        EXPECT_FALSE(PyErr_Occurred());
        EXPECT_THROW(py::eval("int('x')"), py::error_already_set);
        EXPECT_FALSE(PyErr_Occurred());
    }
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
    PyErr_Clear();
    {
        kx::compat::ErrorAside aside;  // nothing raised: nothing put back
    }
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(SourceRead, WholeFileWhateverItsReportedSize) {
    char path[] = "/tmp/kx_read_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    for (size_t size : {size_t(0), size_t(1), size_t(8191), size_t(8192), size_t(8193), size_t(100000)}) {
        std::string data(size, 'x');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
        FILE* f = std::fopen(path, "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
        py::bytes got = kx::files::read_bytes(py::str(path));
        EXPECT_EQ(std::string(got), data) << size;
    }
    std::remove(path);
    // A file that reports no size and still has content.
    py::bytes status = kx::files::read_bytes(py::str("/proc/self/status"));
    EXPECT_NE(std::string(status).find("Name:"), std::string::npos);
}
