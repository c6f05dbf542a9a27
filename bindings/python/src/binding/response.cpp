// Response: one response of a Session, read through properties.
#include "binding/table.hpp"
#include "session/session.hpp"

namespace quorvale::binding {

using quorvale::session::Response;

namespace {

// Built with methods<>, so releases_by_default stays false and is_success() runs with the
// interpreter lock held, unlike the rows of Session and ShadowRoot.
constexpr auto response_table = methods<Response>(
    "Response", method("is_success", [](const Response& r) { return r.is_success(); })
        .doc(R"doc(Whether the response has a status from 200 to 399.)doc"));

// Each read of a property runs its lambda again, with the interpreter lock held: call_getter never
// releases it. So text and content copy the whole body on each access. Both test the body before
// dereferencing it, and a response without one gives "" or b"", not None. The ByteString wrapper
// is what makes content bytes; a plain std::string would reach Python as str, through from_text().
constexpr auto response_getters = getters<Response>(
    getter("url", [](const Response& r) { return r.url; })
        .doc(R"doc(The response's final address (str), or None.)doc"),
    getter("status_code", [](const Response& r) { return r.status; })
        .doc(R"doc(The HTTP status (int; 200 for a local file), or None when there is none.)doc"),
    getter("text", [](const Response& r) { return r.text ? *r.text : std::string(); })
        .doc(R"doc(The body decoded as text (str), by the charset of its Content-Type, else as UTF-8.

A byte-order mark (UTF-8, UTF-16) wins over the charset, and is dropped. Without a charset (or
with one that names no known encoding), a body that is not UTF-8 is read by its byte-order mark, or, for HTML (or no Content-Type), by the
encoding a <meta charset> or <meta http-equiv="Content-Type"> in its first 1024 bytes names, as a
browser reads it; a declared charset always wins over the meta. Bytes that do not decode become
U+FFFD.)doc"),
    getter("content", [](const Response& r) { return ByteString{r.content ? *r.content : std::string()}; })
        .doc(R"doc(The body as bytes, its Content-Encoding (gzip, deflate, br, zstd) undone.

Always whole: a body that broke off, or whose coded stream is cut short or corrupt, made the
request raise instead. A coding it does not know is left as it came.)doc"),
    getter("document", [](const Response& r) { return r.document(); })
        .doc(R"doc(The body as an offline Document, its links resolved as a browser resolves them.

Against the <base href> the body holds, or else against the response's address.)doc"));

constexpr const char* kResponseDoc =
    R"doc(One response of a Session: its address, status, text, bytes and offline document.)doc";

}  // namespace

int register_response(PyObject* module) {
    // No constructor is passed, unlike in register_session(). Python gets its Response objects
    // from to_python(), which wraps the core value that a Session call returns.
    return register_class<Response>(module, "Response", method_defs<response_table>(), getset_defs<response_getters>(),
                                    kResponseDoc);
}

}  // namespace quorvale::binding
