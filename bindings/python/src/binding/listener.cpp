// NetworkListener, NetworkPacket, NetworkRequest and NetworkResponse: a page's network listener
// and what it captured. Packets and their parts are copies; reading them never changes anything.
#include "binding/table.hpp"
#include "listener/listener.hpp"

namespace quorvale::binding {

namespace {

using TextListArg = std::optional<std::vector<std::string>>;

constexpr auto listener_table = blocking_methods<Listener>(
    "NetworkListener",
    method("start",
           params(arg<TextList>("targets", None), arg<Switch>("is_regex", false), arg<TextList>("methods", None),
                  arg<TextList>("resource_types", None)),
           [](const Listener& l, TextListArg targets, bool is_regex, TextListArg methods, TextListArg types) {
               return l.start(std::move(targets), is_regex, std::move(methods), std::move(types));
           }),
    method("wait", params(arg<U64>("timeout_ms", None)),
           [](const Listener& l, std::optional<std::uint64_t> timeout_ms) { return l.wait_one(timeout_ms); }),
    method("clear", [](const Listener& l) { return l.clear(); }),
    method("stop", [](const Listener& l) { return l.stop(); }));

constexpr auto listener_getters =
    getters<Listener>(getter("is_listening", [](const Listener& l) { return l.is_listening(); }));

constexpr auto packet_getters = getters<ListenerPacket>(
    getter("url", [](const ListenerPacket& p) { return p.url; }),
    getter("method", [](const ListenerPacket& p) { return p.method; }),
    getter("resource_type", [](const ListenerPacket& p) { return p.resource_type; }),
    getter("is_failed", [](const ListenerPacket& p) { return p.is_failed; }),
    getter("request", [](const ListenerPacket& p) { return p.request; }),
    getter("response", [](const ListenerPacket& p) { return p.response; }));

constexpr auto request_getters = getters<ListenerRequest>(
    getter("url", [](const ListenerRequest& r) { return r.url; }),
    getter("method", [](const ListenerRequest& r) { return r.method; }),
    getter("headers", [](const ListenerRequest& r) { return r.headers; }),
    getter("post_data", [](const ListenerRequest& r) { return r.post_data; }),
    getter("params", [](const ListenerRequest& r) { return r.params(); }));

constexpr auto response_getters = getters<ListenerResponse>(
    getter("url", [](const ListenerResponse& r) { return r.url; }),
    getter("status", [](const ListenerResponse& r) { return r.status; }),
    getter("status_text", [](const ListenerResponse& r) { return r.status_text; }),
    getter("headers", [](const ListenerResponse& r) { return r.headers; }),
    getter("mime_type", [](const ListenerResponse& r) { return r.mime_type; }),
    getter("body", [](const ListenerResponse& r) -> Result<std::optional<ByteString>> {
        auto bytes = r.body_bytes();
        if (!bytes) return fail(std::move(bytes.error()));
        if (!*bytes) return std::optional<ByteString>();
        return std::optional<ByteString>(ByteString{std::move(**bytes)});
    }));

}  // namespace

int register_network_listener(PyObject* module) {
    return register_class<Listener>(module, "NetworkListener", method_defs<listener_table>(),
                                    getset_defs<listener_getters>());
}

int register_network_packet(PyObject* module) {
    return register_class<ListenerPacket>(module, "NetworkPacket", nullptr,
                                          getset_defs<packet_getters>());
}

int register_network_request(PyObject* module) {
    return register_class<ListenerRequest>(module, "NetworkRequest", nullptr,
                                           getset_defs<request_getters>());
}

int register_network_response(PyObject* module) {
    return register_class<ListenerResponse>(module, "NetworkResponse", nullptr,
                                            getset_defs<response_getters>());
}

}  // namespace quorvale::binding
