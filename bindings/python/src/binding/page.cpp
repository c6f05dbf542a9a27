// The Page class: dialogs, tabs, activation, window and close. Browser.new_page lives here too,
// since it is the first way to get a Page.
#include <algorithm>
#include <cstdint>

#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/wrapper.hpp"
#include "browser/browser.hpp"
#include "page/page.hpp"

namespace quorvale::binding {

// Look-ups that hand out elements (element.cpp).
PyObject* page_find(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* page_find_all(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* page_wait_for(PyObject* self, PyObject* args, PyObject* kwargs);

namespace {

// Wraps a core result: the new Page object, or the raised core error.
PyObject* page_result(Result<Page> page) {
    if (!page) return raise(std::move(page.error()));
    return wrap(std::move(*page));
}

PyObject* page_goto(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("Page.goto()", args, kwargs, {"url"}, 1, a)) return nullptr;
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto url = to_text(a[0], "url");
        if (!url) return nullptr;
        auto r = without_gil([&] { return page->goto_(*url); });
        if (!r) return raise(std::move(r.error()));
        Py_RETURN_NONE;
    });
}

PyObject* page_refresh(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("Page.refresh()", args, kwargs, {"ignore_cache"}, 0, a)) return nullptr;
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        std::optional<bool> ignore = false;
        if (a[0] != nullptr && !(ignore = to_switch(a[0], "ignore_cache"))) return nullptr;
        auto r = page->refresh(*ignore);
        if (!r) return raise(std::move(r.error()));
        Py_RETURN_NONE;
    });
}

template <bool Back>
PyObject* page_history(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(Back ? "Page.back()" : "Page.forward()", args, kwargs, {"steps"}, 0, a)) return nullptr;
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        std::optional<std::uint64_t> steps = 1;
        if (a[0] != nullptr && !(steps = to_u64(a[0], "steps"))) return nullptr;
        // No history is that long: anything past the signed range is simply out of reach.
        const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(*steps, INT64_MAX));
        auto r = Back ? page->back(n) : page->forward(n);
        if (!r) return raise(std::move(r.error()));
        return from_bool(*r);
    });
}

PyObject* page_ready_state(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto r = page->ready_state();
        if (!r) return raise(std::move(r.error()));
        return from_text(*r);
    });
}

PyObject* page_is_loading(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto r = page->is_loading();
        if (!r) return raise(std::move(r.error()));
        return from_bool(*r);
    });
}

PyObject* page_wait_for_doc_loaded(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("Page.wait_for_doc_loaded()", args, kwargs, {"timeout_ms"}, 0, a)) return nullptr;
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        std::optional<std::uint64_t> timeout = std::uint64_t{10000};
        if (a[0] != nullptr && !(timeout = to_u64(a[0], "timeout_ms"))) return nullptr;
        auto r = page->wait_for_doc_loaded(*timeout);
        if (!r) return raise(std::move(r.error()));
        return from_bool(*r);
    });
}

template <Result<std::string> (Page::*Read)() const>
PyObject* page_read_text(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto r = ((*page).*Read)();
        if (!r) return raise(std::move(r.error()));
        return from_text(*r);
    });
}

PyObject* page_snapshot(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto r = page->snapshot();
        if (!r) return raise(std::move(r.error()));
        return wrap(std::move(*r));
    });
}

PyObject* page_has_alert(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto r = page->has_alert();
        if (!r) return raise(std::move(r.error()));
        return from_bool(*r);
    });
}

PyObject* page_alert_text(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto r = page->alert_text();
        if (!r) return raise(std::move(r.error()));
        return from_optional_text(*r);
    });
}

PyObject* page_handle_alert(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!parse_args("Page.handle_alert()", args, kwargs, {"accept", "prompt_text", "timeout_ms"}, 1, a))
            return nullptr;
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto accept = to_switch(a[0], "accept");
        if (!accept) return nullptr;
        auto prompt = optional_arg(a[1], "prompt_text", to_text);
        if (!prompt) return nullptr;
        std::optional<std::uint64_t> timeout = std::uint64_t{10000};
        if (a[2] != nullptr && !(timeout = to_u64(a[2], "timeout_ms"))) return nullptr;
        auto r = page->handle_alert(*accept, std::move(*prompt), *timeout);
        if (!r) return raise(std::move(r.error()));
        return from_optional_text(*r);
    });
}

PyObject* page_tabs_count(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto r = page->tabs_count();
        if (!r) return raise(std::move(r.error()));
        return PyLong_FromSize_t(*r);
    });
}

PyObject* page_tab_ids(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto r = page->tab_ids();
        if (!r) return raise(std::move(r.error()));
        return from_text_list(*r);
    });
}

PyObject* page_new_page(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[4];
        if (!parse_args("Page.new_page()", args, kwargs, {"url", "new_window", "background", "new_context"}, 0, a))
            return nullptr;
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto url = optional_arg(a[0], "url", to_text);
        if (!url) return nullptr;
        bool flags[3] = {false, false, false};
        const char* names[3] = {"new_window", "background", "new_context"};
        for (int i = 0; i < 3; ++i) {
            if (a[i + 1] == nullptr) continue;
            auto v = to_switch(a[i + 1], names[i]);
            if (!v) return nullptr;
            flags[i] = *v;
        }
        return page_result(page->new_tab(std::move(*url), flags[0], flags[1], flags[2]));
    });
}

PyObject* page_activate_tab(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("Page.activate_tab()", args, kwargs, {"target"}, 1, a)) return nullptr;
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto target = to_text(a[0], "target");
        if (!target) return nullptr;
        auto browser = page->browser_backed_ref("activate_tab");
        if (!browser) return raise(std::move(browser.error()));
        auto r = Browser::from_state(*browser).activate_tab(*target);
        if (!r) return raise(std::move(r.error()));
        Py_RETURN_NONE;
    });
}

PyObject* page_close_tab(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!parse_args("Page.close_tab()", args, kwargs, {"target", "others"}, 1, a)) return nullptr;
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto target = to_text(a[0], "target");
        if (!target) return nullptr;
        std::optional<bool> others = false;
        if (a[1] != nullptr && !(others = to_switch(a[1], "others"))) return nullptr;
        auto browser = page->browser_backed_ref("close_tabs");
        if (!browser) return raise(std::move(browser.error()));
        auto r = Browser::from_state(*browser).close_tabs(*target, *others);
        if (!r) return raise(std::move(r.error()));
        return PyLong_FromSize_t(*r);
    });
}

PyObject* page_activate(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto r = page->activate();
        if (!r) return raise(std::move(r.error()));
        Py_RETURN_NONE;
    });
}

PyObject* page_window_id(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto r = page->window_id();
        if (!r) return raise(std::move(r.error()));
        return PyLong_FromLongLong(*r);
    });
}

PyObject* page_close(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        // The core consumes a handle; a copy keeps this object a valid handle.
        auto r = Page(*page).close();
        if (!r) return raise(std::move(r.error()));
        Py_RETURN_NONE;
    });
}

#define QV_METHOD(name, fn, flags, sig) {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), flags, sig}

PyMethodDef page_methods[] = {
    QV_METHOD("goto", page_goto, METH_VARARGS | METH_KEYWORDS, "goto($self, url)\n--\n\n"),
    QV_METHOD("refresh", page_refresh, METH_VARARGS | METH_KEYWORDS, "refresh($self, ignore_cache=False)\n--\n\n"),
    QV_METHOD("back", page_history<true>, METH_VARARGS | METH_KEYWORDS, "back($self, steps=1)\n--\n\n"),
    QV_METHOD("forward", page_history<false>, METH_VARARGS | METH_KEYWORDS, "forward($self, steps=1)\n--\n\n"),
    QV_METHOD("ready_state", page_ready_state, METH_NOARGS, "ready_state($self)\n--\n\n"),
    QV_METHOD("is_loading", page_is_loading, METH_NOARGS, "is_loading($self)\n--\n\n"),
    QV_METHOD("wait_for_doc_loaded", page_wait_for_doc_loaded, METH_VARARGS | METH_KEYWORDS,
              "wait_for_doc_loaded($self, timeout_ms=10000)\n--\n\n"),
    QV_METHOD("has_alert", page_has_alert, METH_NOARGS, "has_alert($self)\n--\n\n"),
    QV_METHOD("alert_text", page_alert_text, METH_NOARGS, "alert_text($self)\n--\n\n"),
    QV_METHOD("handle_alert", page_handle_alert, METH_VARARGS | METH_KEYWORDS,
              "handle_alert($self, accept, prompt_text=None, timeout_ms=10000)\n--\n\n"),
    QV_METHOD("tabs_count", page_tabs_count, METH_NOARGS, "tabs_count($self)\n--\n\n"),
    QV_METHOD("tab_ids", page_tab_ids, METH_NOARGS, "tab_ids($self)\n--\n\n"),
    QV_METHOD("new_page", page_new_page, METH_VARARGS | METH_KEYWORDS,
              "new_page($self, url=None, new_window=False, background=False, new_context=False)\n--\n\n"),
    QV_METHOD("activate_tab", page_activate_tab, METH_VARARGS | METH_KEYWORDS, "activate_tab($self, target)\n--\n\n"),
    QV_METHOD("close_tab", page_close_tab, METH_VARARGS | METH_KEYWORDS,
              "close_tab($self, target, others=False)\n--\n\n"),
    QV_METHOD("activate", page_activate, METH_NOARGS, "activate($self)\n--\n\n"),
    QV_METHOD("window_id", page_window_id, METH_NOARGS, "window_id($self)\n--\n\n"),
    QV_METHOD("url", page_read_text<&Page::url>, METH_NOARGS, "url($self)\n--\n\n"),
    QV_METHOD("title", page_read_text<&Page::title>, METH_NOARGS, "title($self)\n--\n\n"),
    QV_METHOD("html", page_read_text<&Page::html>, METH_NOARGS, "html($self)\n--\n\n"),
    QV_METHOD("wait_for", page_wait_for, METH_VARARGS | METH_KEYWORDS,
              "wait_for($self, locator, timeout_ms=10000)\n--\n\n"),
    QV_METHOD("close", page_close, METH_NOARGS, "close($self)\n--\n\n"),
    QV_METHOD("find", page_find, METH_VARARGS | METH_KEYWORDS, "find($self, locator)\n--\n\n"),
    QV_METHOD("find_all", page_find_all, METH_VARARGS | METH_KEYWORDS, "find_all($self, locator)\n--\n\n"),
    QV_METHOD("snapshot", page_snapshot, METH_NOARGS, "snapshot($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

#undef QV_METHOD

}  // namespace

PyObject* browser_new_page(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("Browser.new_page()", args, kwargs, {"url"}, 0, a)) return nullptr;
        if (!check_self<Browser>(self)) return nullptr;
        Borrow<Browser> browser(self);
        auto url = optional_arg(a[0], "url", to_text);
        if (!url) return nullptr;
        return page_result(browser->new_page(std::move(*url)));
    });
}

int register_page(PyObject* module) { return register_class<Page>(module, "Page", page_methods, nullptr); }

}  // namespace quorvale::binding
