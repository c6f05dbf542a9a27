#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace quorvale::binding {

// Appends `name` to __all__ and sets the attribute; steals `value`. -1 with an exception set on failure.
int add_to_module(PyObject* module, const char* name, PyObject* value);

// The two functions that the exec step adds before `registration_steps`.
int register_version(PyObject* module);
int register_default_debugger_address(PyObject* module);

using RegisterStep = int (*)(PyObject* module);
// What the exec step adds after `version`, in the module's fixed order.
const std::vector<RegisterStep>& registration_steps();

}  // namespace quorvale::binding
