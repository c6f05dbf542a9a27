// Session: the one class Python can instantiate; a handle on one shared session state.
#include "binding/table.hpp"
#include "session/session.hpp"

namespace quorvale::binding {

using quorvale::session::Session;

namespace {

PyObject* session_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        if ((args != nullptr && PyTuple_GET_SIZE(args) > 0) || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0)) {
            PyErr_SetString(PyExc_TypeError, "Session() takes no arguments");
            return nullptr;
        }
        return to_python(Session::create({}));
    });
}

constexpr auto url_only = params(arg<Text>("url"));

constexpr auto session_table = blocking_methods<Session>(
    "Session",
    method("get", url_only, [](const Session& s, const std::string& url) { return s.get(url); }),
    method("post", url_only, [](const Session& s, const std::string& url) { return s.post(url); }),
    method("post_body", params(arg<Text>("url"), arg<Text>("body")),
           [](const Session& s, const std::string& url, const std::string& body) { return s.post_body(url, body); }),
    method("put", url_only, [](const Session& s, const std::string& url) { return s.put(url); }),
    method("delete", url_only, [](const Session& s, const std::string& url) { return s.delete_(url); }),
    method("patch", url_only, [](const Session& s, const std::string& url) { return s.patch(url); }),
    method("head", url_only, [](const Session& s, const std::string& url) { return s.head(url); }),
    method("options", url_only, [](const Session& s, const std::string& url) { return s.options(url); }),
    method("set_header", params(arg<Path>("name"), arg<Path>("value")),
           [](const Session& s, const std::string& name, const std::string& value) {
               return s.set_header(name, value);
           }),
    method("set_timeout", params(arg<U64>("timeout_secs")),
           [](const Session& s, std::uint64_t secs) { return s.set_timeout(secs); }),
    method("set_user_agent", params(arg<Path>("user_agent")),
           [](const Session& s, const std::string& agent) {
               return s.set_user_agent(session::SessionUserAgentInput::from(agent));
           }),
    method("set_download_path", params(arg<Path>("path")),
           [](const Session& s, const std::string& path) { return s.set_download_path(std::filesystem::path(path)); }),
    method("set_verify", params(arg<Switch>("verify")), [](const Session& s, bool on) { return s.set_verify(on); }),
    method("set_stream", params(arg<Switch>("stream")), [](const Session& s, bool on) { return s.set_stream(on); }),
    method("set_max_redirects", params(arg<Opt<U64>>("max_redirects")),
           [](const Session& s, std::optional<std::uint64_t> limit) {
               return s.set_max_redirects(limit ? std::optional<std::size_t>(*limit) : std::nullopt);
           }));

PyGetSetDef session_getters[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

int register_session(PyObject* module) {
    return register_class<Session>(module, "Session", method_defs<session_table>(), session_getters, "Session()",
                                   &session_new);
}

}  // namespace quorvale::binding
