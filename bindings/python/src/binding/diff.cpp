// The module functions diff_text and diff_screenshot.
#include <span>

#include "binding/docs_support.hpp"
#include "binding/module.hpp"
#include "diff/diff.hpp"

namespace quorvale::binding {
namespace {

PyObject* diff_text(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"before", "after", nullptr};
    PyObject* before_obj = nullptr;
    PyObject* after_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:diff_text", const_cast<char**>(kwlist), &before_obj, &after_obj))
        return nullptr;
    auto before = docs::text_arg(before_obj, "before");
    if (!before) return nullptr;
    auto after = docs::text_arg(after_obj, "after");
    if (!after) return nullptr;
    return docs::str(diff::snapshot_diff_json(diff::diff_snapshots(*before, *after)));
}

std::optional<std::span<const std::uint8_t>> bytes_arg(PyObject* obj, const char* name) {
    if (!PyBytes_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%.100s' object cannot be converted to 'PyBytes'", name,
                     Py_TYPE(obj)->tp_name);
        return std::nullopt;
    }
    return std::span(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
}

PyObject* diff_screenshot(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"baseline", "current", "threshold", nullptr};
    PyObject* baseline_obj = nullptr;
    PyObject* current_obj = nullptr;
    PyObject* threshold_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:diff_screenshot", const_cast<char**>(kwlist), &baseline_obj,
                                     &current_obj, &threshold_obj))
        return nullptr;
    auto baseline = bytes_arg(baseline_obj, "baseline");
    if (!baseline) return nullptr;
    auto current = bytes_arg(current_obj, "current");
    if (!current) return nullptr;
    double threshold = 0.1;
    if (threshold_obj != nullptr) {
        threshold = PyFloat_AsDouble(threshold_obj);
        if (threshold == -1.0 && PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "argument 'threshold': must be real number, not %.100s",
                             Py_TYPE(threshold_obj)->tp_name);
            }
            return nullptr;
        }
    }
    auto result = diff::diff_screenshot(*baseline, *current, threshold);
    if (!result) {
        PyObject* text = docs::str(result.error());
        if (text != nullptr) {
            PyErr_SetObject(PyExc_RuntimeError, text);
            Py_DECREF(text);
        }
        return nullptr;
    }
    return docs::str(diff::screenshot_diff_json(*result));
}

template <class F>
PyCFunction cfunc(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef diff_text_def = {
    "diff_text", cfunc(diff_text), METH_VARARGS | METH_KEYWORDS,
    "diff_text(before, after)\n--\n\n"
    "Diff two text snapshots (Myers algorithm). Returns a JSON string with\n"
    "`identical`, `changed`, `additions`, `removals`, `unchanged`, and the\n"
    "unified `diff` text. (Parsed into a dict by the Python facade.)"};

PyMethodDef diff_screenshot_def = {
    "diff_screenshot", cfunc(diff_screenshot), METH_VARARGS | METH_KEYWORDS,
    "diff_screenshot(baseline, current, threshold=0.1)\n--\n\n"
    "Diff two screenshot images pixel-by-pixel. `threshold` is the per-channel\n"
    "color distance in 0.0..=1.0 (fraction of 255). Returns a JSON string with\n"
    "`matched`, `mismatch_percentage`, `different_pixels`, `total_pixels`, and\n"
    "`dimension_mismatch` (only present when image sizes differ)."};

}  // namespace

namespace {
int add_function(PyObject* module, PyMethodDef* def) {
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) return -1;
    PyObject* f = PyCFunction_NewEx(def, nullptr, module_name);
    Py_DECREF(module_name);
    return add_to_module(module, def->ml_name, f);
}
}  // namespace

int register_diff_text(PyObject* module) { return add_function(module, &diff_text_def); }
int register_diff_screenshot(PyObject* module) { return add_function(module, &diff_screenshot_def); }

}  // namespace quorvale::binding
