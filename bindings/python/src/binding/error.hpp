#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <error.hpp>  // the core type (angle brackets skip this folder)

namespace quorvale::binding {

// The RuntimeError for a core failure, with kind and the outermost diagnostic's fields as attributes.
// Never fails; returns a new reference.
PyObject* error(QuorvaleError err);

// Sets the exception of `error(err)` as the current one and returns null, for `return raise(e);`.
PyObject* raise(QuorvaleError err);

// The type stub's declarations of the two: the attributes error() sets (a protocol for type
// checkers; the module has no such class) and the panic exception's class.
const char* error_types_stub();

}  // namespace quorvale::binding
