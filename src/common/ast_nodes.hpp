// Fast node-kind tests for trees made by Python's ast module.
#pragma once

#include "py.hpp"

#include <cstdint>

namespace kx::astn {

// Node kinds tested on hot paths. Any other node class maps to Kind::Other
// (use class_name() for it).
enum class Kind : uint8_t {
    Other = 0,
    Module, Expression, Interactive,
    FunctionDef, AsyncFunctionDef, ClassDef, Return, Delete, Assign, AugAssign, AnnAssign,
    For, AsyncFor, While, If, With, AsyncWith, Match, Raise, Try, TryStar, Assert,
    Import, ImportFrom, Global, Nonlocal, Expr, Pass, Break, Continue,
    BoolOp, NamedExpr, BinOp, UnaryOp, Lambda, IfExp, Dict, Set, ListComp, SetComp, DictComp,
    GeneratorExp, Await, Yield, YieldFrom, Compare, Call, FormattedValue, JoinedStr, Constant,
    Attribute, Subscript, Starred, Name, List, Tuple, Slice,
    arguments, arg, keyword, alias, withitem, comprehension, ExceptHandler, match_case,
    Count_
};

// Kind of `node` by exact type (subclasses of node classes count as Other).
Kind kind_of(py::handle node);

// The node class of a kind (e.g. ast.Call), or None when this Python lacks it.
py::handle type_of(Kind k);

// type(node).__name__
py::str class_name(py::handle node);

// type(node)._fields, cached per node class; an empty tuple for non-nodes.
py::tuple fields_of(py::handle node);

// True for instances of ast.AST (and subclasses).
bool is_ast(py::handle obj);

}  // namespace kx::astn
