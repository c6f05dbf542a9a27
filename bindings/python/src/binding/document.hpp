#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "session/document.hpp"

namespace quorvale::binding {

int register_document(PyObject* module);
int register_document_element(PyObject* module);

// New Python objects holding the value; nullptr with an exception set on failure.
PyObject* wrap_document(session::Document value);
PyObject* wrap_document_element(session::DocumentElement value);

}  // namespace quorvale::binding
