// The Browser class: launch (keywords over defaults or an INI file), connect/attach, close.
#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>

#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/wrapper.hpp"
#include "browser/browser.hpp"
#include "browser/launch_options.hpp"

namespace quorvale::binding {

// Defined with the Page class.
PyObject* browser_new_page(PyObject* self, PyObject* args, PyObject* kwargs);

namespace {

template <class T>
using Arg = std::optional<std::optional<T>>;  // outer: conversion ok; inner: given and not None

// Finite positive seconds to whole milliseconds (truncated, saturating); anything else is 0.
std::uint64_t seconds_to_millis(double secs) {
    if (!std::isfinite(secs) || !(secs > 0.0)) return 0;
    const double ms = secs * 1000.0;
    if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

// prefs through Python's json.dumps, then read as a JSON object. Null with an exception set.
std::optional<boost::json::object> prefs_from_python(PyObject* prefs) {
    PyObject* json = PyImport_ImportModule("json");
    if (json == nullptr) return std::nullopt;
    PyObject* text = PyObject_CallMethod(json, "dumps", "(O)", prefs);
    Py_DECREF(json);
    if (text == nullptr) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (data == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "json.dumps did not return a str");
        Py_DECREF(text);
        return std::nullopt;
    }
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(boost::json::string_view(data, static_cast<std::size_t>(size)), ec);
    Py_DECREF(text);
    std::string problem;
    if (ec) {
        problem = ec.message();
    } else if (!value.is_object()) {
        const char* kind = value.is_array() ? "array" : value.is_string() ? "string" : value.is_null() ? "null"
                           : value.is_bool() ? "boolean" : "number";
        problem = std::string("expected a JSON object, got ") + kind;
    } else {
        return std::move(value.as_object());
    }
    PyErr_Format(PyExc_ValueError, "invalid prefs: %s", problem.c_str());
    return std::nullopt;
}

PyObject* browser_launch(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::size_t N = 39;
        PyObject* a[N];
        if (!parse_args("Browser.launch()", args, kwargs,
                        {"browser_path", "headless", "incognito", "proxy", "user_agent", "download_path",
                         "user_data_path", "no_js", "download_file_exists", "load_mode", "retry_times",
                         "retry_interval_millis", "remote_debugging_port", "address", "ws_address", "width",
                         "height", "no_sandbox", "args", "ignore_https_errors", "extensions",
                         "disable_default_args", "mute", "no_imgs", "tmp_path", "cache_path", "auto_port",
                         "auto_port_scope", "existing_only", "system_user_path", "new_env", "base_timeout_secs",
                         "page_load_timeout_secs", "script_timeout_secs", "prefs", "prefs_to_remove",
                         "clear_file_flags", "flags", "source_ini_path"},
                        0, a))
            return nullptr;

        // Every argument is converted, in parameter order, before anything else happens.
        Arg<std::string> browser_path, proxy, user_agent, download_path, user_data_path, download_file_exists,
            load_mode, address, ws_address, tmp_path, cache_path, source_ini_path;
        Arg<bool> headless, incognito, no_js, no_sandbox, ignore_https_errors, disable_default_args, mute, no_imgs,
            auto_port, existing_only, system_user_path, new_env, clear_file_flags;
        Arg<std::uint64_t> retry_times, retry_interval_millis;
        Arg<std::uint16_t> remote_debugging_port;
        Arg<std::uint32_t> width, height;
        Arg<std::vector<std::string>> arguments, extensions, prefs_to_remove, flags;
        Arg<std::pair<std::uint16_t, std::uint16_t>> auto_port_scope;
        Arg<double> base_timeout_secs, page_load_timeout_secs, script_timeout_secs;
        PyObject* prefs = is_none(a[34]) ? nullptr : a[34];

        if (!(browser_path = optional_arg(a[0], "browser_path", to_text))) return nullptr;
        if (!(headless = optional_arg(a[1], "headless", to_switch))) return nullptr;
        if (!(incognito = optional_arg(a[2], "incognito", to_switch))) return nullptr;
        if (!(proxy = optional_arg(a[3], "proxy", to_text))) return nullptr;
        if (!(user_agent = optional_arg(a[4], "user_agent", to_text))) return nullptr;
        if (!(download_path = optional_arg(a[5], "download_path", to_text))) return nullptr;
        if (!(user_data_path = optional_arg(a[6], "user_data_path", to_text))) return nullptr;
        if (!(no_js = optional_arg(a[7], "no_js", to_switch))) return nullptr;
        if (!(download_file_exists = optional_arg(a[8], "download_file_exists", to_text))) return nullptr;
        if (!(load_mode = optional_arg(a[9], "load_mode", to_text))) return nullptr;
        if (!(retry_times = optional_arg(a[10], "retry_times", to_u64))) return nullptr;
        if (!(retry_interval_millis = optional_arg(a[11], "retry_interval_millis", to_u64))) return nullptr;
        if (!(remote_debugging_port = optional_arg(a[12], "remote_debugging_port", to_u16))) return nullptr;
        if (!(address = optional_arg(a[13], "address", to_text))) return nullptr;
        if (!(ws_address = optional_arg(a[14], "ws_address", to_text))) return nullptr;
        if (!(width = optional_arg(a[15], "width", to_u32))) return nullptr;
        if (!(height = optional_arg(a[16], "height", to_u32))) return nullptr;
        if (!(no_sandbox = optional_arg(a[17], "no_sandbox", to_switch))) return nullptr;
        if (!(arguments = optional_arg(a[18], "args", to_text_list))) return nullptr;
        if (!(ignore_https_errors = optional_arg(a[19], "ignore_https_errors", to_switch))) return nullptr;
        if (!(extensions = optional_arg(a[20], "extensions", to_text_list))) return nullptr;
        if (!(disable_default_args = optional_arg(a[21], "disable_default_args", to_switch))) return nullptr;
        if (!(mute = optional_arg(a[22], "mute", to_switch))) return nullptr;
        if (!(no_imgs = optional_arg(a[23], "no_imgs", to_switch))) return nullptr;
        if (!(tmp_path = optional_arg(a[24], "tmp_path", to_text))) return nullptr;
        if (!(cache_path = optional_arg(a[25], "cache_path", to_text))) return nullptr;
        if (!(auto_port = optional_arg(a[26], "auto_port", to_switch))) return nullptr;
        if (!(auto_port_scope = optional_arg(a[27], "auto_port_scope", to_u16_pair))) return nullptr;
        if (!(existing_only = optional_arg(a[28], "existing_only", to_switch))) return nullptr;
        if (!(system_user_path = optional_arg(a[29], "system_user_path", to_switch))) return nullptr;
        if (!(new_env = optional_arg(a[30], "new_env", to_switch))) return nullptr;
        if (!(base_timeout_secs = optional_arg(a[31], "base_timeout_secs", to_float))) return nullptr;
        if (!(page_load_timeout_secs = optional_arg(a[32], "page_load_timeout_secs", to_float))) return nullptr;
        if (!(script_timeout_secs = optional_arg(a[33], "script_timeout_secs", to_float))) return nullptr;
        if (!(prefs_to_remove = optional_arg(a[35], "prefs_to_remove", to_text_list))) return nullptr;
        if (!(clear_file_flags = optional_arg(a[36], "clear_file_flags", to_switch))) return nullptr;
        if (!(flags = optional_arg(a[37], "flags", to_text_list))) return nullptr;
        if (!(source_ini_path = optional_arg(a[38], "source_ini_path", to_text))) return nullptr;

        LaunchOptions o;
        if (*source_ini_path) {
            auto read = LaunchOptions::from_ini(std::filesystem::path(**source_ini_path));
            if (!read) return raise(std::move(read.error()));
            o = std::move(*read);
        }

        if (*browser_path) o.browser_path = std::filesystem::path(**browser_path);
        if (*headless) o.headless = **headless;
        if (*incognito) o.incognito = **incognito;
        if (*proxy) o.set_proxy(**proxy);
        if (*user_agent) o.set_user_agent(**user_agent);
        if (*download_path) o.download_path = std::filesystem::path(**download_path);
        if (*no_js) o.no_js = **no_js;
        if (*download_file_exists) {
            if (auto r = o.when_download_file_exists(**download_file_exists); !r) return raise(std::move(r.error()));
        }
        if (*load_mode) {
            if (auto r = o.set_load_mode(**load_mode); !r) return raise(std::move(r.error()));
        }
        if (*retry_times) o.retry_times = static_cast<std::size_t>(**retry_times);
        if (*retry_interval_millis) o.retry_interval_millis = **retry_interval_millis;
        if (*base_timeout_secs) o.base_timeout_millis = seconds_to_millis(**base_timeout_secs);
        if (*page_load_timeout_secs) o.page_load_timeout_millis = seconds_to_millis(**page_load_timeout_secs);
        if (*script_timeout_secs) o.script_timeout_millis = seconds_to_millis(**script_timeout_secs);
        if (*width) o.width = **width;
        if (*height) o.height = **height;
        if (*no_sandbox) o.no_sandbox = **no_sandbox;
        if (*arguments) o.arguments = std::move(**arguments);
        if (*ignore_https_errors) o.ignore_certificate_errors = **ignore_https_errors;
        if (*extensions) {
            o.extensions.clear();
            for (auto& e : **extensions) o.extensions.emplace_back(std::move(e));
        }
        if (*disable_default_args) o.disable_default_args = **disable_default_args;
        if (*mute) o.mute = **mute;
        if (*no_imgs) o.no_imgs = **no_imgs;
        if (*tmp_path) o.tmp_path = std::filesystem::path(**tmp_path);
        if (*cache_path) o.cache_path = std::filesystem::path(**cache_path);
        if (*existing_only) o.existing_only = **existing_only;
        if (*system_user_path) o.use_system_user_path(**system_user_path);
        if (*user_data_path) o.set_user_data_path(std::filesystem::path(**user_data_path));
        if (*new_env) o.new_env = **new_env;
        if (*remote_debugging_port) o.set_local_port(**remote_debugging_port);
        if (*address) o.set_address(**address);
        if (*ws_address) o.set_address(**ws_address);
        if (*auto_port || *auto_port_scope) {
            const bool on = !*auto_port || **auto_port;
            std::optional<std::pair<std::uint16_t, std::uint16_t>> scope;
            if (*auto_port_scope) scope = **auto_port_scope;
            if (auto r = o.auto_port_with_scope(on, scope); !r) return raise(std::move(r.error()));
        }
        if (prefs != nullptr) {
            auto map = prefs_from_python(prefs);
            if (!map) return nullptr;
            o.prefs = std::move(*map);
        }
        if (*prefs_to_remove) o.prefs_to_remove = std::move(**prefs_to_remove);
        if (*clear_file_flags) o.clear_file_flags = **clear_file_flags;
        if (*flags) o.flags = std::move(**flags);

        auto browser = Browser::launch(std::move(o));
        if (!browser) return raise(std::move(browser.error()));
        return wrap(std::move(*browser));
    });
}

PyObject* connect_with(const char* function, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(function, args, kwargs, {"debugger_url"}, 1, a)) return nullptr;
        auto url = to_text(a[0], "debugger_url");
        if (!url) return nullptr;
        auto browser = Browser::connect(*url);
        if (!browser) return raise(std::move(browser.error()));
        return wrap(std::move(*browser));
    });
}

PyObject* browser_connect(PyObject*, PyObject* args, PyObject* kwargs) {
    return connect_with("Browser.connect()", args, kwargs);
}

PyObject* browser_attach(PyObject*, PyObject* args, PyObject* kwargs) {
    return connect_with("Browser.attach()", args, kwargs);
}

PyObject* browser_close(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Browser>(self)) return nullptr;
        Borrow<Browser> browser(self);
        auto closed = browser->close();
        if (!closed) return raise(std::move(closed.error()));
        Py_RETURN_NONE;
    });
}

PyMethodDef browser_methods[] = {
    {"launch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(browser_launch)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "launch(browser_path=None, headless=None, incognito=None, proxy=None, user_agent=None, download_path=None, "
     "user_data_path=None, no_js=None, download_file_exists=None, load_mode=None, retry_times=None, "
     "retry_interval_millis=None, remote_debugging_port=None, address=None, ws_address=None, width=None, "
     "height=None, no_sandbox=None, args=None, ignore_https_errors=None, extensions=None, "
     "disable_default_args=None, mute=None, no_imgs=None, tmp_path=None, cache_path=None, auto_port=None, "
     "auto_port_scope=None, existing_only=None, system_user_path=None, new_env=None, base_timeout_secs=None, "
     "page_load_timeout_secs=None, script_timeout_secs=None, prefs=None, prefs_to_remove=None, "
     "clear_file_flags=None, flags=None, source_ini_path=None)\n--\n\n"},
    {"connect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(browser_connect)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "connect(debugger_url)\n--\n\n"},
    {"attach", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(browser_attach)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "attach(debugger_url)\n--\n\n"},
    {"new_page", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(browser_new_page)),
     METH_VARARGS | METH_KEYWORDS, "new_page($self, url=None)\n--\n\n"},
    {"close", browser_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_browser(PyObject* module) {
    return register_class<Browser>(module, "Browser", browser_methods, nullptr);
}

}  // namespace quorvale::binding
