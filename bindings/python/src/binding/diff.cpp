// The module functions: version, default_debugger_address, diff_text and diff_screenshot.
#include <span>

#include "binding/module.hpp"
#include "binding/table.hpp"
#include "browser/launch_options.hpp"
#include "diff/diff.hpp"
#include "version.hpp"

namespace quorvale::binding {
namespace {

// Gives a byte view of s without copying, so the span points into the string's own buffer and is
// good only while s lives and is not changed. In diff_screenshot both strings are the lambda's
// reference parameters, which outlast the comparison. An empty string gives an empty span.
std::span<const std::uint8_t> as_span(const std::string& s) {
    // The length comes from size(), not from a terminator, so zero bytes inside an image stay part
    // of the view. The cast only changes how the same bytes are read: char data may be looked at
    // as unsigned bytes without breaking the aliasing rules.
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The Python name at the head of an entry is also the key by which the register functions below
// pick it, so renaming one means changing both places. The lambdas take converted C++ values and
// touch no Python object, which the unlocked entries depend on. For the default threshold of 0.1,
// the formula in the doc text gives a limit of about 44.2: a pixel off by 20 in each of the three
// colours (distance about 34.6) still matches, one off by 30 (about 52.0) differs.
constexpr auto function_table = functions(
    function("version", [] { return std::string(kVersion); })
        .doc(R"doc(The module's version, "0.1.7" (the same as __version__).)doc"),
    // The defaults only: no INI file, environment or argument is consulted.
    function("default_debugger_address", [] { return LaunchOptions().address(); })
        .doc(R"doc(The DevTools address of the built-in defaults, "127.0.0.1:9222".

It is where existing_only attaches when no port or address is given; a launch without either
starts its browser on a free port of the browser's choosing instead. Only the built-in defaults
count: no INI file or environment variable is read.)doc"),
    // Both comparisons run without the interpreter lock once their arguments are converted.
    function("diff_text", params(arg<Text>("before"), arg<Text>("after")), unlocked,
             [](const std::string& before, const std::string& after) {
                 // Identical texts are not the empty case: they too have a diff, whose JSON says
                 // so. The empty string merely fills the return type when there is no diff, and is
                 // not a result to parse. For "a\nb\n" against "a\nc\n" the JSON counts one
                 // unchanged line, one removal and one addition.
                 auto diff = diff::diff_snapshots(before, after);
                 // none: a signal handler raised (Ctrl-C), and its exception is what the call gives
                 return diff ? diff::snapshot_diff_json(*diff) : std::string();
             })
        .doc(R"doc(Compare two texts line by line (Myers algorithm) and return the findings as JSON.

A line ends after "\n", "\r\n" or a lone "\r", and lines compare as they are, byte for byte:
"a\r\n" differs from "a\n", a last line without its line break from the same line with
one, and a precomposed "é" from "e" with a combining accent (no normalisation). Two
identical texts are not split: their "unchanged" counts the "\n" line breaks alone (and a
last line without one): "a\rb" is 1 line against itself ("unchanged" 1) and 2 against
"a\rc" (1 unchanged, 1 removed, 1 added).

Args:
    before: the earlier text.
    after: the later text.

Returns:
    A JSON text (parse it with json.loads) of one object with "identical" and "changed"
    (booleans), "additions", "removals" and "unchanged" (line counts) and "diff", the
    unified diff ("" when the texts are identical).

Example:
    >>> json.loads(diff_text("a\nb\n", "a\nc\n"))["additions"]
    1)doc"),
    function("diff_screenshot", params(arg<Bytes>("baseline"), arg<Bytes>("current"), arg<Fraction>("threshold", 0.1)),
             unlocked,
             [](const std::string& baseline, const std::string& current,
                double threshold) -> std::expected<std::string, PlainFailure> {
                 // the diff image never reaches Python: neither paint nor encode it
                 auto result = diff::diff_screenshot(as_span(baseline), as_span(current), threshold, false);
                 // The two returns have different types, a plain string and an unexpected
                 // PlainFailure, so the lambda has to spell out its return type for both to
                 // convert to it. PlainFailure, rather than the core error type, is what leaves
                 // the RuntimeError without a kind, as the doc text promises. The error is moved
                 // out because result is not used again.
                 if (result) return diff::screenshot_diff_json(*result);
                 // Comparison failures are no core errors.
                 return std::unexpected(PlainFailure{std::move(result.error())});
             })
        .doc(R"doc(Compare two images pixel by pixel and return the findings as JSON.

A pixel differs when the Euclidean distance of its RGB colours exceeds
threshold x 255 x sqrt(3), i.e. threshold is a fraction of the largest possible distance.

Args:
    baseline: the expected image (PNG, JPEG or GIF bytes).
    current: the image to compare with it.
    threshold: from 0.0 (any change counts) to 1.0 (ValueError outside).

Returns:
    A JSON text (parse it with json.loads) of one object with "matched" (boolean),
    "mismatch_percentage" (number), "different_pixels" and "total_pixels" (counts), and,
    only when the sizes differ, "dimension_mismatch" with the "expected" and "actual"
    width and height.

Raises:
    RuntimeError: (without a kind) when an image cannot be decoded.)doc"));

}  // namespace

// function_table is a template argument here, so it has to stay a constexpr object at namespace
// scope. This function and the next pass false as the last argument, while the two diff functions
// leave it at its default. The int result goes back to the caller as it is.
int register_version(PyObject* module) { return add_function<function_table>(module, "version", false); }
// Registering does not work out the address: the lambda in the table builds a fresh LaunchOptions
// on each call, so nothing set on another instance shows up in the result.
int register_default_debugger_address(PyObject* module) {
    return add_function<function_table>(module, "default_debugger_address", false);
}
// The string must match the name of the entry in function_table; parameters, doc text and the
// unlocked marker all come from there, so a change to the signature is made in the table alone.
int register_diff_text(PyObject* module) { return add_function<function_table>(module, "diff_text"); }
int register_diff_screenshot(PyObject* module) { return add_function<function_table>(module, "diff_screenshot"); }

}  // namespace quorvale::binding
