// Every generated method against its documented text signature and lock behaviour, and the
// type stub's declarations of rows.
// The embedded interpreter is started by the environment of convert_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "binding/table.hpp"
#include "element/element.hpp"

namespace qb = quorvale::binding;

namespace {

// One promised member. The test cuts the signature at its first parenthesis to get the name, so
// the name is not stored separately.
struct Expected {
    const char* owner;  // "" for module functions
    // Compared as plain text, so spacing and the spelling of defaults count. Instance methods
    // begin with $self, while static ones such as Browser.launch and the module functions do not.
    const char* signature;
};

// When a member is added, its row goes here with the text signature its users are promised.
const Expected expected_methods[] = {
    {"", "version()"},
    {"", "default_debugger_address()"},
    {"", "diff_text(before, after)"},
    {"", "diff_screenshot(baseline, current, threshold=0.1)"},
    {"Browser",
     "launch(browser_path=None, headless=None, incognito=None, proxy=None, user_agent=None, download_path=None, "
     "user_data_path=None, no_js=None, download_file_exists=None, load_mode=None, retry_times=None, "
     "retry_interval_millis=None, remote_debugging_port=None, address=None, ws_address=None, width=None, "
     "height=None, no_sandbox=None, args=None, ignore_https_errors=None, extensions=None, "
     "disable_default_args=None, mute=None, no_imgs=None, tmp_path=None, cache_path=None, auto_port=None, "
     "auto_port_scope=None, existing_only=None, system_user_path=None, new_env=None, base_timeout_secs=None, "
     "page_load_timeout_secs=None, script_timeout_secs=None, prefs=None, prefs_to_remove=None, "
     "clear_file_flags=None, flags=None, source_ini_path=None)"},
    {"Browser", "connect(debugger_url)"},
    {"Browser", "attach(debugger_url)"},
    {"Browser", "new_page($self, url=None)"},
    {"Browser", "close($self)"},
    {"Page", "goto($self, url)"},
    {"Page", "refresh($self, ignore_cache=False)"},
    {"Page", "back($self, steps=1)"},
    {"Page", "forward($self, steps=1)"},
    {"Page", "ready_state($self)"},
    {"Page", "is_loading($self)"},
    {"Page", "wait_for_doc_loaded($self, timeout_ms=10000)"},
    {"Page", "scroll_to_top($self)"},
    {"Page", "scroll_to_bottom($self)"},
    {"Page", "scroll_to_location($self, x, y)"},
    {"Page", "scroll_up($self, pixels)"},
    {"Page", "scroll_down($self, pixels)"},
    {"Page", "scroll_left($self, pixels)"},
    {"Page", "scroll_right($self, pixels)"},
    {"Page", "has_alert($self)"},
    {"Page", "alert_text($self)"},
    {"Page", "handle_alert($self, accept, prompt_text=None, timeout_ms=10000)"},
    {"Page", "tabs_count($self)"},
    {"Page", "tab_ids($self)"},
    {"Page", "new_page($self, url=None, new_window=False, background=False, new_context=False)"},
    {"Page", "activate_tab($self, target)"},
    {"Page", "close_tab($self, target, others=False)"},
    {"Page", "activate($self)"},
    {"Page", "window_id($self)"},
    {"Page", "cookie_header($self)"},
    {"Page", "set_cookie($self, name, value, url=None, domain=None, path=None)"},
    {"Page", "remove_cookie($self, name, url=None, domain=None, path=None)"},
    {"Page", "clear_cookies($self)"},
    {"Page", "set_session_storage($self, item, value)"},
    {"Page", "set_local_storage($self, item, value)"},
    {"Page", "download($self, url)"},
    {"Page", "download_to($self, url, path)"},
    {"Page", "active_element($self)"},
    {"Page", "remove_element($self, locator)"},
    {"Page", "set_upload_files($self, files)"},
    {"Page", "click_to_upload($self, locator, files, timeout_ms=None, by_js=False)"},
    {"Page", "click_for_new_page($self, locator, timeout_ms=None, by_js=False)"},
    {"Page", "zoom_factor($self)"},
    {"Page", "set_zoom_factor($self, factor)"},
    {"Page", "reset_zoom_factor($self)"},
    {"Page", "clipboard_read_text($self)"},
    {"Page", "clipboard_write_text($self, text)"},
    {"Page", "url($self)"},
    {"Page", "title($self)"},
    {"Page", "html($self)"},
    {"Page", "wait_for($self, locator, timeout_ms=10000)"},
    {"Page", "screenshot($self, full_page=False)"},
    {"Page", "save_screenshot($self, path, full_page=False)"},
    {"Page", "listen($self)"},
    {"Page", "intercept($self)"},
    {"Page", "close($self)"},
    {"Page", "find($self, locator)"},
    {"Page", "find_all($self, locator)"},
    {"Page", "snapshot($self)"},
    {"Page", "frame($self, locator, timeout_ms=None)"},
    {"Page", "click($self, locator, timeout_ms=None)"},
    {"Page", "input($self, locator, text, timeout_ms=None)"},
    {"Page", "text($self, locator)"},
    {"Page", "attr($self, locator, name)"},
    {"Element", "shadow_root($self)"},
    {"Element", "find($self, locator)"},
    {"Element", "find_all($self, locator)"},
    {"Element", "text($self)"},
    {"Element", "attr($self, name)"},
    {"Element", "is_displayed($self)"},
    {"Element", "is_enabled($self)"},
    {"Element", "is_alive($self)"},
    {"Element", "click($self, timeout_ms=None)"},
    {"Element", "clear($self, timeout_ms=None)"},
    {"Element", "press_key($self, key)"},
    {"Element", "focus($self)"},
    {"Element", "submit($self)"},
    {"Element", "hover($self, timeout_ms=None)"},
    {"Element", "input($self, text, timeout_ms=None)"},
    {"Element", "wait_until_displayed($self, timeout_ms=10000)"},
    {"Element", "wait_until_hidden($self, timeout_ms=10000)"},
    {"Frame", "url($self)"},
    {"Frame", "title($self)"},
    {"Frame", "find($self, locator)"},
    {"Frame", "find_all($self, locator)"},
    {"Frame", "shadow_root($self)"},
    {"ShadowRoot", "html($self)"},
    {"ShadowRoot", "host($self)"},
    {"ShadowRoot", "find($self, locator)"},
    {"ShadowRoot", "find_all($self, locator)"},
    {"ShadowRoot", "snapshot($self)"},
    {"Session", "get($self, url)"},
    {"Session", "post($self, url)"},
    {"Session", "post_body($self, url, body)"},
    {"Session", "put($self, url)"},
    {"Session", "delete($self, url)"},
    {"Session", "patch($self, url)"},
    {"Session", "head($self, url)"},
    {"Session", "options($self, url)"},
    {"Session", "set_header($self, name, value)"},
    {"Session", "set_timeout($self, timeout_secs)"},
    {"Session", "set_user_agent($self, user_agent)"},
    {"Session", "set_download_path($self, path)"},
    {"Session", "set_verify($self, verify)"},
    {"Session", "set_stream($self, stream)"},
    {"Session", "set_max_redirects($self, max_redirects)"},
    {"Response", "is_success($self)"},
    {"Document", "find($self, locator)"},
    {"Document", "find_all($self, locator)"},
    {"DocumentElement", "find($self, locator)"},
    {"DocumentElement", "find_all($self, locator)"},
    {"DocumentElement", "text($self)"},
    {"DocumentElement", "html($self)"},
    {"DocumentElement", "attr($self, name)"},
    {"NetworkListener", "start($self, targets=None, is_regex=False, methods=None, resource_types=None)"},
    {"NetworkListener", "wait($self, timeout_ms=None)"},
    {"NetworkListener", "clear($self)"},
    {"NetworkListener", "stop($self)"},
    {"NetworkInterceptor", "start($self, targets=None, is_regex=False, methods=None, resource_types=None)"},
    {"NetworkInterceptor", "wait($self, timeout_ms=None)"},
    {"NetworkInterceptor", "stop($self)"},
    {"InterceptedRequest", "continue_request($self, url=None, method=None, headers=None, post_data=None)"},
    {"InterceptedRequest", "abort($self)"},
    {"InterceptedRequest", "fulfill($self, status, body=None, headers=None, phrase=None)"},
};

// The only members that keep the interpreter lock during their core call: they neither wait nor
// parse nor compare. Every other member lets the other Python threads run meanwhile.
const std::set<std::string> keeping = {"version", "default_debugger_address", "Response.is_success",
                                       "DocumentElement.text", "DocumentElement.html", "DocumentElement.attr"};

// Gives the lookup key shared by the expected rows and the keeping set: "Page" and "url" become
// "Page.url", and a module function stays "version". The owner is needed because names such as
// find occur in several classes.
std::string key(const std::string& owner, const std::string& name) { return owner.empty() ? name : owner + "." + name; }

// name + str(inspect.signature(member)), written back in the docstring's form.
std::string introspected(PyObject* module, const std::string& owner, const std::string& name) {
    // A new dict for each call, so no name set while looking at one member is visible to the next.
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyDict_SetItemString(globals, "m", module);
    // The member is looked up on the class, not on an instance. Python would drop self from the
    // signature of a bound method, and the comparison needs it.
    const std::string target = owner.empty() ? "m." + name : "m." + owner + "." + name;
    const std::string code = "import inspect\ns = str(inspect.signature(" + target + "))\n";
    PyObject* r = PyRun_String(code.c_str(), Py_file_input, globals, globals);
    // Stays in place when inspect.signature raises, for instance because CPython could not read a
    // signature from the docstring. The comparison then fails for that member and the loop goes on
    // to the others.
    std::string out = "<no signature>";
    if (r == nullptr) {
        PyErr_Clear();
    } else {
        // A borrowed reference that lives as long as globals does, so its text is copied before
        // globals is released.
        PyObject* s = PyDict_GetItemString(globals, "s");
        // The prefix "(self, /, " is 10 characters long, so "(self, /, url)" becomes "($self,
        // url)". Functions without a self, such as "(debugger_url)", match neither form and pass
        // unchanged.
        std::string text = PyUnicode_AsUTF8(s);
        // CPython shows the docstring's $self as a positional-only "self".
        if (text.starts_with("(self, /, ")) text = "($self, " + text.substr(10);
        else if (text == "(self, /)") text = "($self)";
        out = name + text;
    }
    Py_XDECREF(r);
    Py_DECREF(globals);
    return out;
}

// Walks the registry and looks up a row for each method. Every method is checked three ways: its
// docstring, the signature Python itself reports, and whether it releases the interpreter lock.
TEST(MethodTable, SignaturesAndLockReleaseOfEveryMethod) {
    PyObject* module = PyImport_ImportModule("quorvale_rs");
    ASSERT_NE(module, nullptr);
    std::map<std::string, std::string> expected;
    for (const auto& e : expected_methods) {
        std::string sig = e.signature;
        // The text "goto($self, url)" under "Page" is stored as "Page.goto". A second row with the
        // same key would replace the first.
        expected[key(e.owner, sig.substr(0, sig.find('(')))] = sig;
    }
    std::size_t checked = 0;
    for (const auto& m : qb::method_registry()) {
        const std::string k = key(m.owner, m.name);
        auto it = expected.find(k);
        // Stops the test, because the iterator is dereferenced just below. This is where a newly
        // registered method without a row shows up.
        ASSERT_NE(it, expected.end()) << k << " has no expected signature in this test";
        // CPython ends the signature part of a docstring with this marker line. If the marker is
        // absent, find gives npos and the whole docstring is compared, which then fails unless it
        // is nothing but the signature.
        EXPECT_EQ(m.doc.substr(0, m.doc.find("\n--\n\n")), it->second) << k;
        // The same text, but read back through the interpreter. A docstring that looks right and
        // yet cannot be parsed by CPython passes the line above and fails here.
        EXPECT_EQ(introspected(module, m.owner, m.name), it->second) << k;
        // Holds in both directions: a method listed in keeping must not release the lock, and one
        // that is not listed must. Moving a method between the two groups means changing that set
        // as well.
        EXPECT_EQ(m.releases_lock, !keeping.contains(k)) << k;
        ++checked;
    }
    // With an empty registry the loop would check nothing and still pass. It is a lower bound, so
    // adding methods does not require changing it.
    EXPECT_GE(checked, 60u);
    Py_DECREF(module);
}

// ---- the type stub's declarations: each converter's type, each default and each result's type

namespace sample {

using namespace quorvale::binding;
namespace binding = quorvale::binding;  // `getter` alone is also CPython's typedef
using quorvale::Element;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The test reads only the declarations, so the lambdas' bodies do no work and matter for their
// return types. Opt and a None default are separate things: b is Opt without a default and is
// declared "b: list[str] | tuple[str, ...] | None", still required, while c has a None default and
// becomes "c: str | None = None". The table sits at namespace scope because a reference template
// parameter needs an object with static storage.
constexpr auto table = methods<Element>(
    "Element",
    method("texts",
           params(arg<Text>("a"), arg<Opt<TextList>>("b"), arg<Path>("c", None), arg<TextMap>("d", None),
                  arg<PathList>("e", None)),
           [](const Element&, auto&&...) {}),
    method("numbers",
           params(arg<I64>("a"), arg<U16Pair>("b"), arg<Bytes>("c"), arg<U64>("d", 10000), arg<Float>("e", 0.1),
                  arg<Switch>("f", false), arg<U16>("g", None), arg<Opt<Seconds>>("h", None)),
           [](const Element&, auto&&...) { return 1.5; }),
    method("elements", [](const Element&) { return quorvale::Result<std::vector<Element>>{}; }),
    method("maybe_element", [](const Element&) { return quorvale::Result<std::optional<Element>>{}; }),
    method("plain_failure", [](const Element&) { return std::expected<std::string, PlainFailure>{}; }),
    method("maybe_bytes", [](const Element&) { return std::optional<ByteString>{}; }),
    method("pairs", [](const Element&) { return Pairs{}; }),
    method("count", [](const Element&) { return std::uint64_t{0}; }),
    method("finished", locked, [](const Element&) -> PyObject* { return nullptr; }).returns("dict[str, int]"),
    method("unsaid", locked, [](const Element&) -> PyObject* { return nullptr; }),
    static_method("make", params(arg<Text>("url")), [](const std::string&) { return quorvale::Result<Element>{}; }));

// One optional and one plain result, showing that properties follow the same rule as methods:
// std::optional<std::string> is declared as str | None, and bool stays bool.
constexpr auto getter_table =
    getters<Element>(binding::getter("name", [](const Element&) { return std::optional<std::string>{}; }),
                     binding::getter("flag", [](const Element&) { return true; }));

// Rows without an owning class. The second returns Result<void>, whose declared result has to be
// None, just as for a lambda that returns nothing.
constexpr auto function_table =
    functions(function("version", [] { return std::string(); }),
              function("compare", params(arg<Bytes>("a"), arg<Fraction>("t", 0.25)), unlocked,
                       [](const std::string&, double) -> quorvale::Result<void> { return {}; }));

// The table is itself a template argument, so each row's types are known at compile time. The
// index sequence supplies the row numbers, and the pack expands to one declare_method call per
// row.
template <auto& t, std::size_t... I>
std::vector<Declaration> declared(std::index_sequence<I...>) {
    // Calls in a braced list are evaluated from left to right, so the declarations come out in
    // table order. The comparison by position in the test below relies on that.
    return {detail::declare_method<t, I>()...};
}
// The same expansion for properties, kept apart because they go through declare_getter instead of
// declare_method.
template <auto& t, std::size_t... I>
std::vector<Declaration> declared_getters(std::index_sequence<I...>) {
    return {detail::declare_getter<t, I>()...};
}

}  // namespace sample

// Flattens a declaration into one line, so that a mismatch shows the whole text at once.
std::string shown(const qb::Declaration& d) {
    // Indexed by the numeric value of d.kind, so the order has to follow that enumeration: a
    // static method prints as "static" only if its value is 1. A new kind needs an entry here, or
    // the index runs past the end.
    static const char* kinds[] = {"method", "static", "function", "property"};
    // The dot is written only when there is an owner. Module functions therefore read "function
    // version(", with nothing in front of the name, while members read "method Element.count(".
    std::string s = std::string(kinds[d.kind]) + " " + qb::class_name(d.owner) + (d.owner ? "." : "") + d.name + "(";
    for (std::size_t i = 0; i < d.parameters.size(); ++i) s += (i ? ", " : "") + d.parameters[i];
    return s + ") -> " + d.result;
}

TEST(MethodTable, StubDeclarationsSayEachConverterDefaultAndResult) {
    PyObject* module = PyImport_ImportModule("quorvale_rs");  // registers the classes results name
    ASSERT_NE(module, nullptr);
    // The 11 is the number of rows in the sample table, and both calls below pass 2 for theirs. A
    // row added to a sample is not looked at until its count is raised too.
    std::vector<qb::Declaration> all = sample::declared<sample::table>(std::make_index_sequence<11>{});
    for (auto& d : sample::declared_getters<sample::getter_table>(std::make_index_sequence<2>{})) all.push_back(d);
    for (auto& d : sample::declared<sample::function_table>(std::make_index_sequence<2>{})) all.push_back(d);
    // In the order the declarations are gathered: methods, then properties, then functions. Where
    // two literals follow each other without a comma, C++ joins them into one entry, so the array
    // holds 15 strings for 11 + 2 + 2 declarations. The error type of a result never appears:
    // std::expected<std::string, PlainFailure> is declared simply as str. A raw PyObject* says
    // nothing about its type, so finished takes the text given to returns.
    const char* expected[] = {
        "method Element.texts(a: str, b: list[str] | tuple[str, ...] | None, c: str | None = None, "
        "d: dict[str, str] | None = None, e: list[str] | tuple[str, ...] | None = None) -> None",
        "method Element.numbers(a: int, b: tuple[int, int], c: bytes, d: int = 10000, e: float = 0.1, "
        "f: bool = False, g: int | None = None, h: float | None = None) -> float",
        "method Element.elements() -> list[Element]",
        "method Element.maybe_element() -> Element | None",
        "method Element.plain_failure() -> str",
        "method Element.maybe_bytes() -> bytes | None",
        "method Element.pairs() -> dict[str, str]",
        "method Element.count() -> int",
        "method Element.finished() -> dict[str, int]",
        "method Element.unsaid() -> ",  // the stub's writer refuses a row that cannot say its result
        "static Element.make(url: str) -> Element",
        "property Element.name() -> str | None",
        "property Element.flag() -> bool",
        "function version() -> str",
        "function compare(a: bytes, t: float = 0.25) -> None",
    };
    // Stops the test on a difference, since the loop uses the index of one list to read the other
    // and would run past the shorter array.
    ASSERT_EQ(all.size(), std::size(expected));
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(shown(all[i]), expected[i]);
    Py_DECREF(module);
}

}  // namespace
