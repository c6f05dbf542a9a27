// The Browser class: launch (keywords over defaults or an INI file), connect/attach, new_page, close.
#include <limits>

#include <boost/json/parse.hpp>

#include "binding/lifetime.hpp"
#include "binding/table.hpp"
#include "browser/browser.hpp"
#include "browser/launch_options.hpp"
#include "page/page.hpp"

namespace quorvale::binding {

namespace {

// Seconds (finite, not negative: the converter refuses the rest) to whole milliseconds,
// truncated and saturating.
std::uint64_t seconds_to_millis(double secs) {
    // Written as a negated comparison so that a NaN, for which every comparison is false, also
    // gives 0 along with zero and negative values.
    if (!(secs > 0.0)) return 0;
    // 2.5 becomes 2500 and 0.0015 becomes 1.5, which the cast below cuts to 1. A positive time
    // under one millisecond therefore ends as 0.
    const double ms = secs * 1000.0;
    // The bound is 2^64, which a double holds exactly, while the largest uint64 value does not fit
    // one. Casting a double at or above it would be undefined behaviour. A huge finite input whose
    // product overflows to infinity is caught here too.
    if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

// prefs through Python's json.dumps, then read as a JSON object. Empty with an exception set.
std::optional<boost::json::object> prefs_from_python(PyObject* prefs) {
    // Returns a new reference, or null with the Python exception already set, so the failure paths
    // here only have to return empty.
    PyObject* json = PyImport_ImportModule("json");
    if (json == nullptr) return std::nullopt;
    // The parentheses in "(O)" put prefs into a one-element argument tuple. With a plain "O", a
    // tuple given as prefs would be spread out as the arguments of dumps.
    PyObject* text = PyObject_CallMethod(json, "dumps", "(O)", prefs);
    Py_DECREF(json);
    if (text == nullptr) return std::nullopt;
    Py_ssize_t size = 0;
    // The type is checked first because json.dumps is looked up at run time and may have been
    // replaced by something that returns another type. data points into the buffer that text owns,
    // so text must stay alive until the parse is done.
    const char* data = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (data == nullptr) {
        // A failed UTF-8 conversion has set its own exception, which is kept. Only the wrong-type
        // case arrives here without one, and returning empty with no exception set would break the
        // rule of this function.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "json.dumps did not return a str");
        Py_DECREF(text);
        return std::nullopt;
    }
    boost::system::error_code ec;
    // The error_code overload reports bad text through ec instead of throwing. json.dumps writes a
    // Python nan or inf as NaN or Infinity, which the parser refuses by default, so such prefs end
    // as a ValueError.
    boost::json::value value = boost::json::parse(boost::json::string_view(data, static_cast<std::size_t>(size)), ec);
    // The parsed value holds its own copies of the strings, so the Python text can be released
    // here, before the branches below that return.
    Py_DECREF(text);
    std::string problem;
    if (ec) {
        problem = ec.message();
    } else if (!value.is_object()) {
        // What is left after array, string, null and boolean is one of the three numeric kinds of
        // Boost.JSON (signed, unsigned, double), all reported as "number". Prefs given as [1, 2]
        // read "expected a JSON object, got array".
        const char* kind = value.is_array() ? "array" : value.is_string() ? "string" : value.is_null() ? "null"
                           : value.is_bool() ? "boolean" : "number";
        problem = std::string("expected a JSON object, got ") + kind;
    } else {
        // Moves the object out of the local value, so a large preferences tree is not copied.
        return std::move(value.as_object());
    }
    // Both kinds of problem, text that does not parse and a value that is no object, meet here and
    // leave as one ValueError. PyErr_Format copies the message, so the local string may go
    // afterwards.
    PyErr_Format(PyExc_ValueError, "invalid prefs: %s", problem.c_str());
    return std::nullopt;
}

// prefs becomes its JSON object while the arguments are converted, with the interpreter lock:
// what follows runs without it.
struct PrefsJson {
    using type = boost::json::object;
    static constexpr const char* annotation = "dict[str, Any]";  // any JSON value json.dumps writes
    // The argument name is left unnamed and unused: the messages written by prefs_from_python
    // already say "prefs".
    static std::optional<type> convert(PyObject* o, const char*) { return prefs_from_python(o); }
};

// The browser takes a user agent with a character outside ASCII as an empty one and one with a
// line break as none at all: either is refused here instead.
struct UserAgent {
    using type = std::string;
    static constexpr const char* annotation = "str";
    // Builds on to_nul_free_text and adds the two checks of its own. The exception names the
    // argument through n, so the converter would serve under another keyword as well.
    static std::optional<type> convert(PyObject* o, const char* n) {
        auto text = to_nul_free_text(o, n);
        if (!text) return text;
        // The loop variable must be unsigned. Where char is signed, a byte such as 0xC3 would read
        // as -61 and the test against 0x80 would never hold. An empty text passes, as the loop has
        // nothing to look at.
        for (unsigned char c : *text) {
            if (c >= 0x80 || c == '\n' || c == '\r') {
                PyErr_Format(PyExc_ValueError, "argument '%s': a user agent is ASCII text without line breaks", n);
                return std::nullopt;
            }
        }
        return text;
    }
};

// The options being built, and what the automatic-port step needs of the keyword before it.
struct LaunchBuild {
    // Starts as the built-in defaults. Step 0 may replace it whole with what an INI file holds;
    // the steps after that change single settings in it.
    LaunchOptions options;
    // Written at step 33 and read at step 34. It stays empty when no range was given, which the
    // auto_port step uses to tell a range from none.
    std::optional<PortRange> auto_port_scope;
    // Kept beside the options because width and height alone do not show whether the caller gave
    // them or they came from the defaults or an INI file. launch() reads it once all the steps
    // have run.
    bool window_size_given = false;
};

// One keyword of Browser.launch: a parameter with the default None, the step at which it is
// applied and how. `apply` gets the value only when it was given and not None, unless `always`;
// it returns nothing or a Result<void> (raised on failure). No step touches a Python object.
template <class C, class F>
struct Keyword {
    // The name and converter of the parameter. browser_table builds the Python signature from this
    // member, so the table is the one place where a keyword's name and type are set.
    Param<C, NoneDefault> param;
    // Its place in the order of application, from 0 to last_step, independent of its place in the
    // table. The table gives each keyword a step of its own.
    int step;
    // Stored by value. The table's lambdas capture nothing, which is what lets the whole tuple be
    // constexpr.
    F apply;
    // The default lets keyword() leave this member out of its initialiser; keyword_always() sets
    // it.
    bool always = false;
};
// C is named by the table entry and F is deduced from the lambda, so an entry reads
// keyword<Switch>("headless", 2, ...) without spelling out the closure type.
template <class C, class F>
constexpr Keyword<C, F> keyword(const char* name, int step, F apply) {
    // The inner braces fill param with the name and an empty NoneDefault. The rest follows the
    // order of the members of Keyword, so reordering those would break this line.
    return {{name, {}}, step, apply};
}
// Applied on every launch, with the optional value (the automatic port and its range).
template <class C, class F>
constexpr Keyword<C, F> keyword_always(const char* name, int step, F apply) {
    // The last value sets always, so apply_keyword hands over the optional itself and the lambda
    // decides what an absent value means.
    return {{name, {}}, step, apply, true};
}

// value is the optional that the converter filled. The lambda gets it whole or unwrapped,
// depending on k.always, and moved either way, so a value is good for one application only. A
// lambda returning void counts as success; one returning a Result passes its error on.
template <class K, class V>
Result<void> apply_keyword(const K& k, LaunchBuild& b, V& value) {
    // always is an ordinary run-time member, so both ways are compiled for each keyword. The
    // is_invocable tests keep the one that does not fit a lambda from breaking the build: headless
    // takes a bool, which an optional<bool> does not convert to implicitly.
    if (k.always) {
        if constexpr (std::is_invocable_v<decltype(k.apply), LaunchBuild&, V&&>) {
            if constexpr (std::is_void_v<std::invoke_result_t<decltype(k.apply), LaunchBuild&, V&&>>) {
                k.apply(b, std::move(value));
                return {};
            } else {
                return k.apply(b, std::move(value));
            }
        }
        // Here for a lambda that cannot take the optional. Both keyword_always entries can, so
        // they have returned above.
        return {};
    }
    // Tests presence, not the value: headless=False is a present false, is applied, and overrides
    // a true from an INI file. An omitted or None keyword leaves the options as the earlier steps
    // made them.
    if (!value) return {};
    if constexpr (std::is_invocable_v<decltype(k.apply), LaunchBuild&, decltype(std::move(*value))>) {
        // A void result cannot be turned into a Result<void>, so these lambdas are called first
        // and success is returned separately.
        if constexpr (std::is_void_v<std::invoke_result_t<decltype(k.apply), LaunchBuild&,
                                                          decltype(std::move(*value))>>) {
            k.apply(b, std::move(*value));
            return {};
        } else {
            // The setter's own Result goes back unchanged. This is how a load_mode that
            // set_load_mode refuses stops the launch.
            return k.apply(b, std::move(*value));
        }
    }
    return {};
}

using Pair = std::pair<std::uint16_t, std::uint16_t>;

// The 39 keywords in parameter order. Steps: 0 reads the base options (an INI file or the
// defaults); the others follow in ascending order, so that a later setter overrides an earlier
// one (the profile directory after the system profile, the automatic port after every address).
constexpr auto launch_keywords = std::tuple{
    keyword<Path>("browser_path", 1, [](LaunchBuild& b, std::string v) { b.options.browser_path = v; }),
    keyword<Switch>("headless", 2, [](LaunchBuild& b, bool v) { b.options.headless = v; }),
    keyword<Switch>("incognito", 3, [](LaunchBuild& b, bool v) { b.options.incognito = v; }),
    keyword<Path>("proxy", 4, [](LaunchBuild& b, std::string v) { b.options.set_proxy(std::move(v)); }),
    keyword<UserAgent>("user_agent", 5, [](LaunchBuild& b, std::string v) { b.options.set_user_agent(std::move(v)); }),
    keyword<Directory>("download_path", 6, [](LaunchBuild& b, std::string v) { b.options.download_path = v; }),
    keyword<Directory>("user_data_path", 28,
                  [](LaunchBuild& b, std::string v) { b.options.set_user_data_path(std::move(v)); }),
    keyword<Switch>("no_js", 7, [](LaunchBuild& b, bool v) { b.options.no_js = v; }),
    keyword<Text>("download_file_exists", 8,
                  [](LaunchBuild& b, std::string v) { return b.options.when_download_file_exists(v); }),
    keyword<Text>("load_mode", 9, [](LaunchBuild& b, std::string v) { return b.options.set_load_mode(v); }),
    keyword<U64>("retry_times", 10, [](LaunchBuild& b, std::uint64_t v) { b.options.retry_times = v; }),
    keyword<U64>("retry_interval_millis", 11,
                 [](LaunchBuild& b, std::uint64_t v) { b.options.retry_interval_millis = v; }),
    keyword<U16>("remote_debugging_port", 30, [](LaunchBuild& b, std::uint16_t v) { b.options.set_local_port(v); }),
    keyword<Text>("address", 31, [](LaunchBuild& b, std::string v) { b.options.set_address(v); }),
    keyword<Text>("ws_address", 32, [](LaunchBuild& b, std::string v) { b.options.set_address(v); }),
    keyword<WindowSize>("width", 15, [](LaunchBuild& b, std::uint32_t v) {
        b.options.width = v;
        // The --window-size argument cannot be removed here: args is applied later, at step 18,
        // and replaces the argument list. The flag defers the removal until the steps are over.
        b.window_size_given = true;
    }),
    keyword<WindowSize>("height", 16, [](LaunchBuild& b, std::uint32_t v) {
        b.options.height = v;
        // Either of the two is enough to set the flag, so height alone also displaces a
        // --window-size argument.
        b.window_size_given = true;
    }),
    keyword<Switch>("no_sandbox", 17, [](LaunchBuild& b, bool v) { b.options.no_sandbox = v; }),
    keyword<PathList>("args", 18, [](LaunchBuild& b, std::vector<std::string> v) { b.options.arguments = v; }),
    keyword<Switch>("ignore_https_errors", 19,
                    [](LaunchBuild& b, bool v) { b.options.ignore_certificate_errors = v; }),
    keyword<PathList>("extensions", 20,
                      [](LaunchBuild& b, std::vector<std::string> v) {
                          // assign replaces the list, so directories read from an INI file are
                          // dropped rather than added to. It goes through iterators, building each
                          // entry from its string.
                          b.options.extensions.assign(v.begin(), v.end());
                      }),
    keyword<Switch>("disable_default_args", 21, [](LaunchBuild& b, bool v) { b.options.disable_default_args = v; }),
    keyword<Switch>("mute", 22, [](LaunchBuild& b, bool v) { b.options.mute = v; }),
    keyword<Switch>("no_imgs", 23, [](LaunchBuild& b, bool v) { b.options.no_imgs = v; }),
    keyword<Directory>("tmp_path", 24, [](LaunchBuild& b, std::string v) { b.options.tmp_path = v; }),
    keyword<Directory>("cache_path", 25, [](LaunchBuild& b, std::string v) { b.options.cache_path = v; }),
    // A range alone switches automatic port choice on; auto_port=False switches it off.
    keyword_always<Switch>("auto_port", 34,
                           [](LaunchBuild& b, std::optional<bool> on) -> Result<void> {
                               // With neither keyword given, the options are not touched, so an
                               // automatic-port setting loaded at step 0 survives.
                               if (!on && !b.auto_port_scope) return {};
                               // The first argument is true when auto_port was omitted but a range
                               // was given, and otherwise the value of auto_port itself. So (9700,
                               // 9800) alone gives true, while auto_port=False with the same range
                               // gives false.
                               return b.options.auto_port_with_scope(!on || *on, b.auto_port_scope);
                           }),
    keyword_always<U16Pair>("auto_port_scope", 33,
                            [](LaunchBuild& b, std::optional<Pair> v) { b.auto_port_scope = v; }),
    keyword<Switch>("existing_only", 26, [](LaunchBuild& b, bool v) { b.options.existing_only = v; }),
    keyword<Switch>("system_user_path", 27, [](LaunchBuild& b, bool v) { b.options.use_system_user_path(v); }),
    keyword<Switch>("new_env", 29, [](LaunchBuild& b, bool v) { b.options.new_env = v; }),
    keyword<Seconds>("base_timeout_secs", 12,
                   [](LaunchBuild& b, double v) { b.options.base_timeout_millis = seconds_to_millis(v); }),
    keyword<Seconds>("page_load_timeout_secs", 13,
                   [](LaunchBuild& b, double v) { b.options.page_load_timeout_millis = seconds_to_millis(v); }),
    keyword<Seconds>("script_timeout_secs", 14,
                   [](LaunchBuild& b, double v) { b.options.script_timeout_millis = seconds_to_millis(v); }),
    keyword<PrefsJson>("prefs", 35, [](LaunchBuild& b, boost::json::object v) { b.options.prefs = std::move(v); }),
    keyword<TextList>("prefs_to_remove", 36,
                      [](LaunchBuild& b, std::vector<std::string> v) { b.options.prefs_to_remove = v; }),
    keyword<Switch>("clear_file_flags", 37, [](LaunchBuild& b, bool v) { b.options.clear_file_flags = v; }),
    keyword<PathList>("flags", 38, [](LaunchBuild& b, std::vector<std::string> v) { b.options.flags = v; }),
    keyword<Path>("source_ini_path", 0,
                  [](LaunchBuild& b, std::string v) -> Result<void> {
                      // A file that cannot be read or holds a bad value ends the launch at step 0,
                      // before any other keyword has been applied.
                      auto read = LaunchOptions::from_ini(std::filesystem::path(v));
                      if (!read) return fail(std::move(read.error()));
                      // Replaces the options whole, which is why this has to be step 0: at a later
                      // step it would wipe out the keywords applied before it.
                      b.options = std::move(*read);
                      return {};
                  }),
};
// Must equal the highest step in the table. The loop in launch() stops here, so a keyword with a
// larger step would be accepted from Python and never applied.
constexpr int last_step = 38;

// Every keyword was converted, in parameter order, before this runs; this runs without the
// interpreter lock.
template <class... V>
Result<Browser> launch(V&... values) {
    // Lives for this call only, so nothing carries over from one launch to the next.
    LaunchBuild b;
    // A tuple of references, so the values are not copied. Its indexes match launch_keywords
    // because the parameters were made from that same tuple, in the same order.
    auto values_tuple = std::forward_as_tuple(values...);
    // Starts as success, which the loop below needs in order to begin. The first failing step
    // turns it into an error that ends the work.
    Result<void> ok;
    // Called for every keyword at every step and acts only where the step matches. Checking ok
    // here as well keeps the rest of a pass from running after a failure and from overwriting its
    // error.
    auto apply_at = [&](int step, const auto& k, auto& value) {
        if (ok && k.step == step) ok = apply_keyword(k, b, value);
    };
    // Steps are the outer loop and the table the inner one, so the step number decides the order.
    // user_data_path is seventh in the table but runs at step 28, after system_user_path at 27,
    // and so wins over it.
    for (int step = 0; ok && step <= last_step; ++step) {
        // The index sequence pairs keyword K with value K at compile time. The fold over the comma
        // operator visits them from left to right.
        [&]<std::size_t... K>(std::index_sequence<K...>) {
            (apply_at(step, std::get<K>(launch_keywords), std::get<K>(values_tuple)), ...);
        }(std::index_sequence_for<V...>{});
    }
    // The error of the failing step is returned as it is. No browser has been started by this
    // point.
    if (!ok) return fail(std::move(ok.error()));
    // The browser takes the last --window-size, which is one of the arguments when they hold
    // one: width and height given are the size asked for, also over an INI file's arguments.
    if (b.window_size_given) b.options.remove_argument("--window-size").remove_argument("window-size");
    // A local of the whole function, so it is still alive when track_browser has run, not just
    // while the browser starts.
    Opening opening;
    // Asked before the launch, so an interrupted call fails without starting a process.
    if (opening.late()) return fail(quorvale::launch::browser_launch_error("launch browser", "interrupted"));
    // The options are moved into the launch, so b.options must not be read after this line.
    // Anything that depends on them belongs above.
    auto browser = Browser::launch(std::move(b.options));
    // Only a browser that really started is tracked. This happens while opening is still alive, so
    // there is no gap between the two.
    if (browser) track_browser(*browser);
    // Hands back either the browser or the launch error; the error is not reworded here.
    return browser;
}

// Serves both Browser.connect and Browser.attach, so a change here reaches both. The form of the
// address is not checked at this level; Browser::connect gets the text as it came.
Result<Browser> connect(const std::string& url) {
    // The same sequence as in launch(): open the scope, ask whether it is too late, then connect
    // and track inside it.
    Opening opening;
    // Differs from the message in launch() only in the action it names, so the caller can tell
    // which call was interrupted.
    if (opening.late()) return fail(quorvale::launch::browser_launch_error("connect browser", "interrupted"));
    auto browser = Browser::connect(url);
    // An attached browser is tracked in the same way as a launched one. A failed connection leaves
    // nothing to track.
    if (browser) track_browser(*browser);
    return browser;
}

// The parameters of launch come from launch_keywords through std::apply, so the signature and the
// values that launch() receives cannot fall out of step. The docstrings are plain text and do not
// follow the table: a new keyword needs an entry with a step of its own, last_step raised when
// that step is the highest, and a line both in the launch docstring and in kBrowserDoc.
constexpr auto browser_table = blocking_methods<Browser>(
    "Browser",
    static_method("launch",
                  std::apply([](const auto&... k) { return params(k.param...); }, launch_keywords),
                  [](auto... values) { return launch(values...); })
        .doc(R"doc(Start a browser (or attach to a running one) and return it.

Every keyword is optional; None (the default) keeps the value of the built-in defaults, or of
the INI file given as source_ini_path. Later keywords override earlier ones where they
meet: the last of remote_debugging_port, address and ws_address decides the address, and
auto_port clears an address and a user_data_path. A relative path (of a file, a directory or
an extension) is taken from the working directory at the launch; a later chdir does not move
it. A launch that attaches (ws_address, existing_only, or an address or port where a browser
already listens) leaves that browser's command line and profile as they are: of the
keywords, only load_mode, the time-outs, the retries, download_path and download_file_exists
apply to it.

Args:
    browser_path: the browser executable; default: "chromium", "chromium-browser",
        "google-chrome-stable" or "google-chrome" on PATH. $QUORVALE_BROWSER_PATH, when set
        and not empty, wins over both.
    headless: run without a window (default False).
    incognito: open every page off the record, in one browser context that all its tabs
        share: cookies, storage and history are not kept in the profile (default False).
        As in the browser's own incognito window, extensions do not run there.
    proxy: the proxy server, e.g. "http://127.0.0.1:3128"; one with credentials is refused
        (kind "browser_launch", before anything starts). The browser sends requests to
        loopback addresses (localhost, 127.0.0.1) past it.
    user_agent: the user agent every tab sends (ASCII, without line breaks).
    download_path: the directory for downloads (made when missing): what the browser
        downloads itself (a link, a navigation) is moved there once complete, and
        Page.download() saves there. Default: the browser's own downloads stay in a
        temporary directory removed by close(); Page.download() saves into the current
        directory.
    user_data_path: the profile directory, used as it is and kept (made when missing, and
        taken away again by a launch that fails before the browser starts; a path that
        cannot be a directory raises); default: a temporary profile removed by close().
    no_js: run none of the pages' own scripts, in every tab and frame (default False). The
        module's reads and actions still work; what a page would do in its scripts, event
        handlers and timers does not happen (a click arrives, no onclick runs).
    download_file_exists: what a download of the browser's own does when its file exists
        in download_path: "rename" (default, to "name (1).ext"), "overwrite" or "skip" ("r",
        "o", "s"). Page.download() always saves under a new name; download_to() replaces.
    load_mode: how goto() waits: "normal" (default, until the document is complete),
        "eager" (until it is interactive) or "none" (only until the browser has begun it).
    retry_times: how often goto() tries again after a failed attempt (default 3).
    retry_interval_millis: the pause between those attempts, in milliseconds (default 2000).
    remote_debugging_port: the local DevTools port to start the browser on (or attach to,
        when something already listens there); default: none, the browser picks a free port
        (existing_only then attaches to 9222).
    address: a DevTools address "host:port" (or "http://host:port") to start on or attach to.
    ws_address: like address; a "ws://" or "wss://" URL attaches to that endpoint.
    width: the window width in pixels (default 1280), from 1 to 2147483647; a headless
        browser widens one under 500. Either of width and height given replaces a
        --window-size of args or the INI file's arguments whole, the other taking its
        default (not the argument's); with neither, such an argument decides.
    height: the window height in pixels (default 900), from 1 to 2147483647; the page's
        viewport is the window less the browser's own bar (some 90 pixels, headless too),
        so a window no higher than the bar leaves the page no viewport.
    no_sandbox: switch the browser's sandbox off (needed as root; default False).
    args: the browser's command-line arguments, replacing the seven defaults
        (--no-default-browser-check, --disable-suggestions-ui, --no-first-run,
        --disable-infobars, --disable-popup-blocking, --hide-crash-restore-bubble,
        --disable-features=PrivacySandboxSettings4). The keywords' own switches come after
        them and win (user_agent over --user-agent, proxy over --proxy-server); lists are
        joined (--enable-features, --disable-features, --blink-settings, --load-extension
        with extensions). An --incognito asks for incognito; a --user-data-dir is the
        profile directory, as user_data_path (refused when it names another one than
        user_data_path, or with auto_port); a --remote-debugging-port must be the port of
        remote_debugging_port, address or auto_port when one is given (RuntimeError
        otherwise).
    ignore_https_errors: accept invalid TLS certificates (default False).
    extensions: directories of unpacked extensions to load (default none).
    disable_default_args: leave out the DevTools client's own switches, which quieten the
        browser's background work (--disable-background-networking,
        --disable-component-update, --disable-sync, --disable-default-apps, --no-first-run,
        --no-default-browser-check, --disable-features=Translate); default True. What
        headless starts need is passed either way.
    mute: mute audio (default False).
    no_imgs: do not load images (default False).
    tmp_path: the directory for the temporary profile and download directories; default
        the system's ($TMPDIR).
    cache_path: the directory of the browser's disk cache (made when missing, as
        user_data_path is; a path that cannot be a directory raises).
    auto_port: pick a free local port (in auto_port_scope, default 9600 up to 59600) and a
        fresh temporary profile, so that several browsers run side by side (default False).
        A port that another process takes before the browser binds it is picked again, for
        up to three starts; a remote_debugging_port taken so fails at once instead
        ("browser_launch", "... could not listen on DevTools port ...").
    auto_port_scope: (start, end) of the ports auto_port picks from, end excluded; giving it
        switches auto_port on, unless auto_port is False.
    existing_only: only attach to a browser already listening; never start one (default
        False).
    system_user_path: use Google Chrome's own profile, $HOME/.config/google-chrome (not
        Chromium's ~/.config/chromium), kept as user_data_path is (default False).
    new_env: empty the profile directory before the start (default False).
    base_timeout_secs: the implicit wait of the page shortcuts (click, input, text, ...), in
        seconds (default 10).
    page_load_timeout_secs: the time one goto() attempt may take, in seconds (default 30).
    script_timeout_secs: the time a script of the library may run in the page, in seconds
        (default 30). The three time-outs are finite and not negative (ValueError otherwise).
    prefs: browser preferences (a JSON-serialisable dict, nested as the browser's
        Preferences file) written into the profile before the start.
    prefs_to_remove: dotted preference names to remove from the profile.
    clear_file_flags: drop the experiment flags the profile had (default False).
    flags: experiment flags (chrome://flags entries) to switch on in the profile.
    source_ini_path: a launch-options INI file to start from instead of the built-in
        defaults (a directory means its "config.ini"); the keywords given win over it. Its
        keys: [chromium_options] browser_path, arguments, extensions (lists, in JSON or
        Python syntax), prefs (a dict), flags (a list or dict), load_mode, user (the
        --profile-directory), system_user_path, address, auto_port (a switch or "(start,
        end)"), existing_only, new_env, headless, incognito, ignore_certificate_errors,
        no_imgs, no_js, mute, user_agent; [paths] download_path, tmp_path, cache_path,
        user_data_path; [proxies] http, else https; [others] retry_times, retry_interval
        (seconds); [timeouts] base, page_load, script (seconds). Seconds there that are
        negative, endless or undefined (-1, inf, nan) read as 0. Switches are 1/0, on/off,
        yes/no or true/false. A line that starts with "#" or ";" is a comment; a key given
        twice keeps its last value; other sections and keys, and empty values, are
        ignored. Relative paths are from the working directory, not the file's.

Returns:
    The Browser.

Raises:
    RuntimeError: kind "browser_launch" when the browser cannot be started or reached, its
        profile directory is in use by another browser, args contradict the options, or the
        profile (user_data_path or the temporary one), cache_path or tmp_path cannot be made,
        read or written (a path that names a file, say); a browser that ends as it starts
        is reported with the first error lines and the last line it wrote, and what it was
        likely missing (headless=True with no display set, no_sandbox=True as root);
        "timeout" when it does not answer within the browser-connect time-out
        (30 s); "browser_operation" for a bad load_mode, download_file_exists or
        auto_port_scope, a bad value in the INI file, or a download_path that cannot be made
        (the browser started is closed again); "io" when the INI file cannot be read (it is
        missing, say).
    ValueError: when prefs does not become a JSON object, a time-out is not finite or
        negative, width or height is 0 or over 2147483647, download_path, user_data_path,
        tmp_path or cache_path is empty, user_agent is not ASCII or has a line break, or a
        path, proxy, user_agent, args, extensions or flags holds a NUL character.
    TypeError: when prefs cannot be written as JSON, or a keyword has the wrong type.

Example:
    >>> browser = Browser.launch(headless=True, no_sandbox=True, page_load_timeout_secs=60))doc"),
    static_method("connect", params(arg<Text>("debugger_url")), [](const std::string& url) { return connect(url); })
        .doc(R"doc(Attach to a running browser and return it.

Args:
    debugger_url: "host:port", a port, "http://host:port" or a "ws://" / "wss://"
        DevTools URL. An http(s) address is asked for the browser's WebSocket URL, whose
        path is then opened at that same host and port (over TLS for https).

Returns:
    The Browser; close() then leaves that browser running.

Raises:
    RuntimeError: kind "browser_launch" when the endpoint cannot be reached (or is no
        DevTools endpoint), "timeout" when it does not answer within the browser-connect
        time-out (30 s), "browser_operation" when it refuses the set-up.)doc"),
    static_method("attach", params(arg<Text>("debugger_url")), [](const std::string& url) { return connect(url); })
        .doc(R"doc(Attach to a running browser and return it (the same as connect()).

Args:
    debugger_url: "host:port", a port, "http://host:port" or a "ws://" / "wss://"
        DevTools URL. An http(s) address is asked for the browser's WebSocket URL, whose
        path is then opened at that same host and port (over TLS for https).

Returns:
    The Browser; close() then leaves that browser running.

Raises:
    RuntimeError: kind "browser_launch" when the endpoint cannot be reached (or is no
        DevTools endpoint), "timeout" when it does not answer within the browser-connect
        time-out (30 s), "browser_operation" when it refuses the set-up.)doc"),
    method("new_page", params(arg<Text>("url", None)),
           [](const Browser& b, std::optional<std::string> url) { return b.new_page(std::move(url)); })
        .doc(R"doc(Open a new tab and return its page.

Returns once the tab exists, without waiting for url: its document may not be there yet
(until it comes, the page shows an empty one, whose url() is "" and whose
wait_for_doc_loaded() is True at once). Page.goto() waits for a document.

Args:
    url: the address to show, as the browser reads it (a local path is no address: goto()
        opens files); None opens "about:blank", and so does a text the browser cannot read
        as an address. But an http(s) or ws(s) address the browser finds invalid ("http://",
        a port past 65535) fails at once with kind "browser_operation" ("... Cannot navigate
        to invalid URL", as goto() refuses it), and the tab the browser opened for it is
        closed again. An address the browser downloads instead of showing closes the tab
        again as the download begins: the call fails with kind "browser_operation" then, or
        returns a page whose tab has gone already.

Returns:
    The new tab's Page.

A tab given a renderer process that had gone already (every renderer of the browser killed
just before) is closed and opened once more, within the same time-out.

Raises:
    RuntimeError: kind "browser_operation" or "timeout" when the browser cannot open it
        (also when the second tab's renderer went too, as it does when what the address runs
        crashes it, a javascript: address: "... on a fresh renderer too ...").)doc"),
    method("close", [](const Browser& b) -> Result<void> {
        // Ctrl-C ends a launched browser at once instead of waiting for it to close; its
        // process and directories still go before the call ends.
        auto closed = b.close();
        // Noted only after the close succeeded. When it failed, nothing is noted and the error
        // alone goes back to the caller.
        if (closed) note_closed(b);
        return closed;
    })
        .doc(R"doc(Close the browser and remove its temporary directories.

A browser this object launched is closed and its process waited for; an attached one is
only let go of (it keeps running; it is asked to save downloads where it did before, which an
attached browser that does not answer is given 3 s for). Once a launched browser has gone, its
connection is closed and the threads and descriptors that served it (its socket, its event
loops) go, even while its pages are still held (a call that another thread is making on it
then lets go of them as it ends): calls on them then raise RuntimeError "... connection
closed".

A browser still open when the interpreter exits is closed then. Ctrl-C during the close
ends a launched browser at once (as a close that ran out of time does) and removes its
directories before KeyboardInterrupt is raised.

Downloads the browser completed are moved into download_path first; one still under way is
not waited for and is lost.

Raises:
    RuntimeError: kind "timeout" when the browser did not close within the command time-out
        (30 s: it stopped answering, or did not exit; it is ended then, and its directories
        removed); "browser_operation"
        when it had already died (its process and directories are cleaned up all the same)
        or was closed before; "io", once the browser is closed and its directories removed,
        naming each completed download that could not be moved into download_path ("download
        ... was not saved into ...: ..."), its file lost with the temporary directory.)doc"));

// The docstring of the class itself. The defaults shown in it are written by hand, so a changed
// default has to be changed here as well as in the docstring of launch.
constexpr const char* kBrowserDoc =
    R"doc(A Chromium-family browser that this module launched or attached to.

Made by Browser.launch(), Browser.connect() or Browser.attach(); it cannot be instantiated.
new_page() opens tabs, close() ends a launched browser and removes its temporary profile and
download directories. A browser still open when the interpreter exits is closed then, and
one whose every handle (this object, its pages and elements) is gone ends with the last.

Browser.launch() keywords (all optional; None keeps the default shown):
    browser_path=None          executable (else chromium on PATH); $QUORVALE_BROWSER_PATH wins
    headless=False             no window
    incognito=False            pages off the record (kept out of the profile)
    proxy=None                 proxy server ("http://host:port"; no credentials)
    user_agent=None            user agent of every tab
    download_path=None         download directory (default: a temporary one)
    user_data_path=None        profile directory, kept (default: a temporary one)
    no_js=False                no page scripts run
    download_file_exists="rename"   or "overwrite", "skip": a download's existing file
    load_mode="normal"         goto() waits: "normal" complete, "eager" interactive, "none"
    retry_times=3              goto() attempts after the first
    retry_interval_millis=2000 pause between goto() attempts, ms
    remote_debugging_port=None DevTools port (else one the browser picks)
    address=None               DevTools "host:port" to start on or attach to
    ws_address=None            the same; a ws:// or wss:// URL attaches to that endpoint
    width=1280, height=900     window size, pixels (1 to 2147483647)
    no_sandbox=False           sandbox off (needed as root)
    args=<seven defaults>      browser arguments, replacing the defaults
    ignore_https_errors=False  accept invalid certificates
    extensions=[]              unpacked extension directories
    disable_default_args=True  leave out the DevTools client's own switches
    mute=False, no_imgs=False  mute audio; do not load images
    tmp_path=None              where temporary directories go (default $TMPDIR)
    cache_path=None            disk cache directory
    auto_port=False            a free port in auto_port_scope and a fresh profile
    auto_port_scope=None       (start, end) ports for auto_port (9600, 59600)
    existing_only=False        only attach, never start
    system_user_path=False     Google Chrome's own profile, ~/.config/google-chrome
    new_env=False              empty the profile directory first
    base_timeout_secs=10       implicit wait of the page shortcuts, s
    page_load_timeout_secs=30  one goto() attempt, s
    script_timeout_secs=30     one script of the library in the page, s
    prefs=None, prefs_to_remove=None   profile preferences to set and to remove
    flags=None, clear_file_flags=False experiment flags to switch on; drop the old ones
    source_ini_path=None       start from a launch-options INI file
help(Browser.launch) explains each one.

Every method that talks to the browser may also raise RuntimeError of kind "timeout"
(the browser did not answer a command within the command time-out, 30 s) or
"page_operation" / "browser_operation" (the browser refused a command, or the connection to
it is gone).)doc";

}  // namespace

// Adds the class to the module; the result of register_class is returned unchanged, so the caller
// sees a failure.
int register_browser(PyObject* module) {
    // browser_table is a template argument here, which is why the table, and with it
    // launch_keywords and its lambdas, must be a compile-time constant.
    return register_class<Browser>(module, "Browser", method_defs<browser_table>(), nullptr, kBrowserDoc);
}

}  // namespace quorvale::binding
