// Session: the one class Python can instantiate; a handle on one shared session state.
#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/wrapper.hpp"
#include "session/session.hpp"

namespace quorvale::binding {

using quorvale::session::Response;
using quorvale::session::Session;

namespace {

PyObject* session_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        if ((args != nullptr && PyTuple_GET_SIZE(args) > 0) || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0)) {
            PyErr_SetString(PyExc_TypeError, "Session() takes no arguments");
            return nullptr;
        }
        auto session = Session::create({});
        if (!session) return raise(std::move(session.error()));
        return wrap(std::move(*session));
    });
}

using RequestFn = Result<Response> (Session::*)(std::string_view) const;

template <RequestFn fn>
PyObject* request_method(const char* function, PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(function, args, kwargs, {"url"}, 1, a)) return nullptr;
        if (!check_self<Session>(self)) return nullptr;
        Borrow<Session> session(self);
        auto address = to_text(a[0], "url");
        if (!address) return nullptr;
        auto response = ((*session).*fn)(*address);
        if (!response) return raise(std::move(response.error()));
        return wrap(std::move(*response));
    });
}

#define QV_REQUEST(name, member)                                                  \
    PyObject* py_##name(PyObject* self, PyObject* args, PyObject* kwargs) {       \
        return request_method<&Session::member>("Session." #name "()", self, args, kwargs); \
    }
QV_REQUEST(get, get)
QV_REQUEST(post, post)
QV_REQUEST(put, put)
QV_REQUEST(delete, delete_)
QV_REQUEST(patch, patch)
QV_REQUEST(head, head)
QV_REQUEST(options, options)
#undef QV_REQUEST

PyObject* py_post_body(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!parse_args("Session.post_body()", args, kwargs, {"url", "body"}, 2, a)) return nullptr;
        if (!check_self<Session>(self)) return nullptr;
        Borrow<Session> session(self);
        auto address = to_text(a[0], "url");
        if (!address) return nullptr;
        auto body = to_text(a[1], "body");
        if (!body) return nullptr;
        auto response = session->post_body(*address, *body);
        if (!response) return raise(std::move(response.error()));
        return wrap(std::move(*response));
    });
}

PyObject* done(Result<void> result) {
    if (!result) return raise(std::move(result.error()));
    Py_RETURN_NONE;
}

PyObject* py_set_header(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!parse_args("Session.set_header()", args, kwargs, {"name", "value"}, 2, a)) return nullptr;
        if (!check_self<Session>(self)) return nullptr;
        Borrow<Session> session(self);
        auto name = to_text(a[0], "name");
        if (!name) return nullptr;
        auto value = to_text(a[1], "value");
        if (!value) return nullptr;
        return done(session->set_header(*name, *value));
    });
}

PyObject* py_set_timeout(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("Session.set_timeout()", args, kwargs, {"timeout_secs"}, 1, a)) return nullptr;
        if (!check_self<Session>(self)) return nullptr;
        Borrow<Session> session(self);
        auto secs = to_u64(a[0], "timeout_secs");
        if (!secs) return nullptr;
        return done(session->set_timeout(*secs));
    });
}

PyObject* py_set_user_agent(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("Session.set_user_agent()", args, kwargs, {"user_agent"}, 1, a)) return nullptr;
        if (!check_self<Session>(self)) return nullptr;
        Borrow<Session> session(self);
        auto agent = to_text(a[0], "user_agent");
        if (!agent) return nullptr;
        return done(session->set_user_agent(session::SessionUserAgentInput::from(*agent)));
    });
}

PyObject* py_set_download_path(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("Session.set_download_path()", args, kwargs, {"path"}, 1, a)) return nullptr;
        if (!check_self<Session>(self)) return nullptr;
        Borrow<Session> session(self);
        auto path = to_text(a[0], "path");
        if (!path) return nullptr;
        return done(session->set_download_path(std::filesystem::path(*path)));
    });
}

template <Result<void> (Session::*fn)(bool) const>
PyObject* switch_setter(const char* function, const char* name, PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args(function, args, kwargs, {name}, 1, a)) return nullptr;
        if (!check_self<Session>(self)) return nullptr;
        Borrow<Session> session(self);
        auto value = to_switch(a[0], name);
        if (!value) return nullptr;
        return done(((*session).*fn)(*value));
    });
}

PyObject* py_set_verify(PyObject* self, PyObject* args, PyObject* kwargs) {
    return switch_setter<&Session::set_verify>("Session.set_verify()", "verify", self, args, kwargs);
}

PyObject* py_set_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
    return switch_setter<&Session::set_stream>("Session.set_stream()", "stream", self, args, kwargs);
}

PyObject* py_set_max_redirects(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("Session.set_max_redirects()", args, kwargs, {"max_redirects"}, 1, a)) return nullptr;
        if (!check_self<Session>(self)) return nullptr;
        Borrow<Session> session(self);
        auto value = optional_arg(a[0], "max_redirects", to_u64);
        if (!value) return nullptr;
        std::optional<std::size_t> limit;
        if (*value) limit = static_cast<std::size_t>(**value);
        return done(session->set_max_redirects(limit));
    });
}

#define QV_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS

PyMethodDef session_methods[] = {
    {"get", QV_KW(py_get), "get($self, url)\n--\n\n"},
    {"post", QV_KW(py_post), "post($self, url)\n--\n\n"},
    {"post_body", QV_KW(py_post_body), "post_body($self, url, body)\n--\n\n"},
    {"put", QV_KW(py_put), "put($self, url)\n--\n\n"},
    {"delete", QV_KW(py_delete), "delete($self, url)\n--\n\n"},
    {"patch", QV_KW(py_patch), "patch($self, url)\n--\n\n"},
    {"head", QV_KW(py_head), "head($self, url)\n--\n\n"},
    {"options", QV_KW(py_options), "options($self, url)\n--\n\n"},
    {"set_header", QV_KW(py_set_header), "set_header($self, name, value)\n--\n\n"},
    {"set_timeout", QV_KW(py_set_timeout), "set_timeout($self, timeout_secs)\n--\n\n"},
    {"set_user_agent", QV_KW(py_set_user_agent), "set_user_agent($self, user_agent)\n--\n\n"},
    {"set_download_path", QV_KW(py_set_download_path), "set_download_path($self, path)\n--\n\n"},
    {"set_verify", QV_KW(py_set_verify), "set_verify($self, verify)\n--\n\n"},
    {"set_stream", QV_KW(py_set_stream), "set_stream($self, stream)\n--\n\n"},
    {"set_max_redirects", QV_KW(py_set_max_redirects), "set_max_redirects($self, max_redirects)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
#undef QV_KW

PyGetSetDef session_getters[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

int register_session(PyObject* module) {
    return register_class<Session>(module, "Session", session_methods, session_getters, "Session()", &session_new);
}

}  // namespace quorvale::binding
