// The module functions diff_text and diff_screenshot.
#include <span>

#include "binding/convert.hpp"
#include "binding/module.hpp"
#include "binding/wrapper.hpp"
#include "diff/diff.hpp"

namespace quorvale::binding {
namespace {

PyObject* diff_text(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!parse_args("diff_text()", args, kwargs, {"before", "after"}, 2, a)) return nullptr;
        auto before = to_text(a[0], "before");
        if (!before) return nullptr;
        auto after = to_text(a[1], "after");
        if (!after) return nullptr;
        return from_text(diff::snapshot_diff_json(diff::diff_snapshots(*before, *after)));
    });
}

PyObject* diff_screenshot(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!parse_args("diff_screenshot()", args, kwargs, {"baseline", "current", "threshold"}, 2, a)) return nullptr;
        auto baseline = to_bytes(a[0], "baseline");
        if (!baseline) return nullptr;
        auto current = to_bytes(a[1], "current");
        if (!current) return nullptr;
        double threshold = 0.1;
        if (a[2] != nullptr) {
            auto t = to_float(a[2], "threshold");
            if (!t) return nullptr;
            threshold = *t;
        }
        auto as_span = [](const std::string& s) {
            return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        };
        // the diff image never reaches Python: neither paint nor encode it
        auto result = diff::diff_screenshot(as_span(*baseline), as_span(*current), threshold, false);
        // A plain RuntimeError: comparison failures are no core errors.
        if (!result) {
            PyObject* text = from_text(result.error());
            if (text != nullptr) {
                PyErr_SetObject(PyExc_RuntimeError, text);
                Py_DECREF(text);
            }
            return nullptr;
        }
        return from_text(diff::screenshot_diff_json(*result));
    });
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
