// Response: one response of a Session, read through properties.
#include "binding/table.hpp"
#include "session/session.hpp"

namespace quorvale::binding {

using quorvale::session::Response;

namespace {

constexpr auto response_table = methods<Response>(
    "Response", method("is_success", [](const Response& r) { return r.is_success(); }));

constexpr auto response_getters = getters<Response>(
    getter("url", [](const Response& r) { return r.url; }),
    getter("status_code", [](const Response& r) { return r.status; }),
    getter("text", [](const Response& r) { return r.text ? *r.text : std::string(); }),
    getter("content", [](const Response& r) { return ByteString{r.content ? *r.content : std::string()}; }),
    getter("document", [](const Response& r) { return r.document(); }));

}  // namespace

int register_response(PyObject* module) {
    return register_class<Response>(module, "Response", method_defs<response_table>(), getset_defs<response_getters>());
}

}  // namespace quorvale::binding
