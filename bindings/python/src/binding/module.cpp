// Module start-up: multi-phase initialisation with a single exec step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/lifetime.hpp"
#include "binding/module.hpp"
#include "binding/wrapper.hpp"
#include "version.hpp"

namespace quorvale::binding {

// Takes over the caller's reference to value on every path, success or failure, so callers must
// not release it afterwards. A null value is accepted and reported as -1 with the exception of the
// failed creation still set, which lets a call such as PyUnicode_FromString stand directly in the
// argument list.
int add_to_module(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) return -1;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        // The first name added finds no __all__ yet: the lookup error is cleared and a list made.
        // Later calls append to that same list.
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            Py_DECREF(value);
            return -1;
        }
    }
    PyObject* text = PyUnicode_FromString(name);
    int rc = text ? PyList_Append(all, text) : -1;
    Py_XDECREF(text);
    Py_DECREF(all);
    if (rc < 0) {
        Py_DECREF(value);
        return -1;
    }
    rc = PyObject_SetAttrString(module, name, value);
    // Setting an attribute takes a reference of its own, so ours is released whether or not it
    // worked.
    Py_DECREF(value);
    return rc;
}

namespace {

int exec_steps(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "exec step expects a module");
        return -1;
    }
    if (add_to_module(module, "__version__", PyUnicode_FromString(kVersion)) < 0) return -1;
    if (register_version(module) < 0 || register_default_debugger_address(module) < 0) return -1;
    // Reachable for `except`, but not one of the names the module exports.
    PyObject* panic = panic_exception_type();
    if (panic == nullptr || PyModule_AddObjectRef(module, "PanicException", panic) < 0) return -1;
    for (const auto& step : registration_steps()) {
        if (step(module) < 0) return -1;
    }
    if (note_signal_thread() < 0) return -1;
    // Last on purpose in effect: a step that fails earlier leaves no hook behind in atexit.
    return register_exit_hook(module);
}

int exec_module(PyObject* module) {
    // guarded deals in object pointers, so -1 becomes nullptr and 0 becomes Py_None, and the next
    // line turns them back. None is only a non-null marker here; no reference to it is taken or
    // released.
    PyObject* failed = guarded([&]() -> PyObject* { return exec_steps(module) < 0 ? nullptr : Py_None; });
    return failed == nullptr ? -1 : 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

constexpr const char* kModuleDoc =
    R"doc(Drive Chromium-family browsers over the DevTools protocol, fetch pages without one,
and query HTML offline.

Start with Browser.launch() (or Browser.connect()) and Browser.new_page(); Session() makes
HTTP requests without a browser; diff_text() and diff_screenshot() compare texts and images.

Every failure of the library is a RuntimeError with the attributes kind (a stable code such
as "element_not_found", "timeout", "browser_launch", "http"), operation, locator, url,
timeout (ms), matched_count, element_state and failure_reason (None when not known); only
diff_screenshot() raises a plain RuntimeError, without them, for an image it cannot decode.
Arguments of the wrong type raise TypeError, negative or too large integers OverflowError,
and values outside their range (a time-out, a threshold, an HTTP status, prefs) ValueError;
but for prefs ("invalid prefs: ..."), each message names the argument ("argument
'timeout_ms': ..."). Some values that only the call can judge (a zoom factor, a scroll
distance that is not finite, an upload path that names no file it can read) raise
RuntimeError of kind "invalid_input" before anything is done.)doc";

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quorvale_rs", kModuleDoc, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quorvale::binding

// The import system looks this symbol up by name, PyInit_ plus the module name, so it needs C
// linkage and default visibility.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quorvale_rs(void) {
    // Returns the definition, not a module: the interpreter creates the module from it and then
    // runs exec_module.
    return PyModuleDef_Init(&quorvale::binding::module_def);
}
