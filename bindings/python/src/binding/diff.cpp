// The module functions: version, default_debugger_address, diff_text and diff_screenshot.
#include <span>

#include "binding/module.hpp"
#include "binding/table.hpp"
#include "browser/launch_options.hpp"
#include "diff/diff.hpp"
#include "version.hpp"

namespace quorvale::binding {
namespace {

std::span<const std::uint8_t> as_span(const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

constexpr auto function_table = functions(
    function("version", [] { return std::string(kVersion); }),
    // The defaults only: no INI file, environment or argument is consulted.
    function("default_debugger_address", [] { return LaunchOptions().address(); }),
    function("diff_text", params(arg<Text>("before"), arg<Text>("after")),
             [](const std::string& before, const std::string& after) {
                 return diff::snapshot_diff_json(diff::diff_snapshots(before, after));
             })
        .doc("Diff two text snapshots (Myers algorithm). Returns a JSON string with\n"
             "`identical`, `changed`, `additions`, `removals`, `unchanged`, and the\n"
             "unified `diff` text. (Parsed into a dict by the Python facade.)"),
    function("diff_screenshot", params(arg<Bytes>("baseline"), arg<Bytes>("current"), arg<Float>("threshold", 0.1)),
             [](const std::string& baseline, const std::string& current, double threshold) -> PyObject* {
                 // the diff image never reaches Python: neither paint nor encode it
                 auto result = diff::diff_screenshot(as_span(baseline), as_span(current), threshold, false);
                 if (result) return to_python(diff::screenshot_diff_json(*result));
                 // A plain RuntimeError: comparison failures are no core errors.
                 PyObject* text = from_text(result.error());
                 if (text != nullptr) {
                     PyErr_SetObject(PyExc_RuntimeError, text);
                     Py_DECREF(text);
                 }
                 return nullptr;
             })
        .doc("Diff two screenshot images pixel-by-pixel. `threshold` is the per-channel\n"
             "color distance in 0.0..=1.0 (fraction of 255). Returns a JSON string with\n"
             "`matched`, `mismatch_percentage`, `different_pixels`, `total_pixels`, and\n"
             "`dimension_mismatch` (only present when image sizes differ)."));

}  // namespace

int register_version(PyObject* module) { return add_function<function_table>(module, "version", false); }
int register_default_debugger_address(PyObject* module) {
    return add_function<function_table>(module, "default_debugger_address", false);
}
int register_diff_text(PyObject* module) { return add_function<function_table>(module, "diff_text"); }
int register_diff_screenshot(PyObject* module) { return add_function<function_table>(module, "diff_screenshot"); }

}  // namespace quorvale::binding
