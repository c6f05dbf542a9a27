// NetworkListener, NetworkPacket, NetworkRequest and NetworkResponse: a page's network listener
// and what it captured. Packets and their parts are copies; reading them never changes anything.
#include "binding/table.hpp"
#include "listener/listener.hpp"

namespace quorvale::binding {

namespace {

using TextListArg = std::optional<std::vector<std::string>>;

// Every entry is a thin captureless lambda over a const Listener: the state that start, clear and
// stop change is behind the core object, and nothing is kept on the binding side. The table is
// passed as a template argument in register_network_listener, so its contents have to be fixed at
// compile time. The lambda's parameters follow the order of the arg entries in params, so an
// argument added to one has to be added at the same place in the other.
constexpr auto listener_table = blocking_methods<Listener>(
    "NetworkListener",
    method("start",
           params(arg<TextList>("targets", None), arg<Switch>("is_regex", false), arg<MethodList>("methods", None),
                  arg<ResourceTypeList>("resource_types", None)),
           [](const Listener& l, TextListArg targets, bool is_regex, TextListArg methods, TextListArg types) {
               // The three lists stay optional all the way down, because an absent list and an
               // empty one mean different things to start: start(targets=["/api/"], methods=[])
               // arrives as one string, false, an engaged but empty list, and nullopt for the
               // types. Replacing nullopt with an empty list here would turn "keep the filter"
               // into "remove it". is_regex has no such third state: left out, it arrives as
               // false, the same as if the caller had written False. The lists are the lambda's
               // own parameters, so they can be moved on.
               return l.start(std::move(targets), is_regex, std::move(methods), std::move(types));
           })
        .doc(R"doc(Drop what was captured, set the filters and start capturing the page's requests.

Args:
    targets: URL filters: substrings (or regular expressions with is_regex) of which one
        must occur in the URL; None keeps the previous filter, [] removes it.
    is_regex: take targets as regular expressions.
    methods: the HTTP methods to keep; None keeps the previous filter, [] keeps every
        method. A new listener keeps only GET and POST.
    resource_types: the resource types to keep ("Document", "XHR", "Fetch", "Script",
        "Image", ...; any case); None keeps the previous filter, [] keeps every type.

Raises:
    ValueError: for a method that is no HTTP method name (empty, with a blank) or a
        resource type the browser does not have (nothing changes).
    RuntimeError: kind "browser_operation" for a regular expression that does not
        compile (what was captured is dropped all the same; a running listener goes on
        with its old filters, but the bad targets are kept: a later start() that changes
        methods or resource_types with targets None raises the same, until it is given new
        targets); "page_operation" when the page's tab or browser has gone.

Example:
    >>> listener.start(targets=["/api/"], methods=[], resource_types=["XHR", "Fetch"]))doc"),
    method("wait", params(arg<U64>("timeout_ms", None)),
           [](const Listener& l, std::optional<std::uint64_t> timeout_ms) { return l.wait_one(timeout_ms); })
        .doc(R"doc(Wait for the next captured request with its response, and take it.

A request comes once its loading has finished and the headers and cookies as sent and received,
which the browser reports apart and at times later, have come too (for at most 2 s more).

A tab whose renderer process crashed or was killed sends nothing until a navigation starts a
new one: the wait then ends at once, and so does one begun meanwhile (once the packets
captured before are taken); capturing goes on for the next renderer.

Args:
    timeout_ms: how long to wait, in milliseconds; None waits without limit (other Python
        threads keep running).

Returns:
    The oldest NetworkPacket not taken yet (packets come in the order their requests
    ended, not began); never None.

Raises:
    RuntimeError: kind "timeout" when none came in time, and at once when stop() is called
        or the tab closes during the wait; "browser_operation" when the listener is not
        running as the wait starts ("listener is not running"; after its tab closed, once
        the packets captured before have been taken); "page_operation" when the tab's
        renderer process is gone ("the page's renderer process is gone ...") and, at once,
        when the browser is gone ("connection closed", as for every other call), once the
        packets captured before have been taken.)doc"),
    method("clear", [](const Listener& l) { return l.clear(); })
        .doc(R"doc(Drop every packet captured and not taken yet; capturing goes on.)doc"),
    method("stop", [](const Listener& l) { return l.stop(); })
        .doc(R"doc(Stop capturing and drop what was captured. Stopping an idle listener does nothing.)doc"));

// Read as a property, without a call. The answer holds only for the moment of the read: a stop()
// from another thread or the end of the tab can change it before a following wait(), so callers
// still have to handle the error wait() raises for an idle listener.
constexpr auto listener_getters =
    getters<Listener>(getter("is_listening", [](const Listener& l) { return l.is_listening(); })
        .doc(R"doc(Whether the listener is capturing now (bool).)doc"));

constexpr auto packet_getters = getters<ListenerPacket>(
    getter("url", [](const ListenerPacket& p) { return p.url; })
        .doc(R"doc(The request's URL (str).)doc"),
    getter("method", [](const ListenerPacket& p) { return p.method; })
        .doc(R"doc(The request's HTTP method (str).)doc"),
    getter("resource_type", [](const ListenerPacket& p) { return p.resource_type; })
        .doc(R"doc(The resource type ("Document", "XHR", "Fetch", ...), or None.)doc"),
    getter("is_failed", [](const ListenerPacket& p) { return p.is_failed; })
        .doc(R"doc(Whether the request failed (bool).)doc"),
    getter("is_unfinished", [](const ListenerPacket& p) { return p.unfinished; })
        .doc(R"doc(Whether the packet came before its loading finished (bool).

True when the page stopped reading the body (and would not go on by itself), went to another
document or closed, or the listener ended first: the response's body is then missing or
partial. A transfer that only pauses comes once it has finished.)doc"),
    getter("request", [](const ListenerPacket& p) { return p.request; })
        .doc(R"doc(The request (a new NetworkRequest on every read).)doc"),
    getter("response", [](const ListenerPacket& p) { return p.response; })
        .doc(R"doc(The response (a new NetworkResponse), or None when the request failed before one came.)doc"));

// The url, method, headers and post_data getters copy a stored field, so changing the returned
// headers dict leaves the request as it was. params is the exception: it calls a method on each
// read instead of reading a field, so a loop over it should keep the result.
constexpr auto request_getters = getters<ListenerRequest>(
    getter("url", [](const ListenerRequest& r) { return r.url; })
        .doc(R"doc(The request's URL (str).)doc"),
    getter("method", [](const ListenerRequest& r) { return r.method; })
        .doc(R"doc(The request's HTTP method (str).)doc"),
    getter("headers", [](const ListenerRequest& r) { return r.headers; })
        .doc(R"doc(The request's headers (dict of str to str).)doc"),
    getter("post_data", [](const ListenerRequest& r) { return r.post_data; })
        .doc(R"doc(The request's body (str), or None when it has none; bytes that are not UTF-8 show as U+FFFD.

The browser hands over no file a form uploads: in a multipart body the file's part is there
with its name and type, but empty.)doc"),
    getter("params", [](const ListenerRequest& r) { return r.params(); })
        .doc(R"doc(The query parameters of the URL (dict of str to str; a later one of a name wins).)doc"));

// All getters but body copy a stored field and cannot report an error of their own. body has to go
// through body_bytes(), which can fail, and therefore returns a Result. Its return type is spelled
// out because its return statements give different types, a failure and an optional, from which
// the compiler could not deduce one.
constexpr auto response_getters = getters<ListenerResponse>(
    getter("url", [](const ListenerResponse& r) { return r.url; })
        .doc(R"doc(The response's URL (str).)doc"),
    getter("status", [](const ListenerResponse& r) { return r.status; })
        .doc(R"doc(The HTTP status (int).)doc"),
    getter("status_text", [](const ListenerResponse& r) { return r.status_text; })
        .doc(R"doc(The HTTP status text (str).)doc"),
    getter("headers", [](const ListenerResponse& r) { return r.headers; })
        .doc(R"doc(The response's headers (dict of str to str).)doc"),
    getter("mime_type", [](const ListenerResponse& r) { return r.mime_type; })
        .doc(R"doc(The response's MIME type (str).)doc"),
    getter("body", [](const ListenerResponse& r) -> Result<std::optional<ByteString>> {
        // Two layers come back: the outer one says whether decoding worked, the inner optional
        // whether there was a body at all. The call is made anew on every read of the property.
        auto bytes = r.body_bytes();
        // Tested before the inner optional is looked at, since a failed result holds no optional
        // to look into. The error is passed on and reaches the caller as an exception, not as
        // None.
        if (!bytes) return fail(std::move(bytes.error()));
        // This asks whether the optional is engaged, not whether the body has any bytes. A
        // captured body of zero bytes goes past this line and becomes b"", while a missing one
        // becomes None here; a test for emptiness would merge the two.
        if (!*bytes) return std::optional<ByteString>();
        // The first star opens the result, the second the optional. The buffer is moved, not
        // copied, as a body can be many megabytes; bytes is a local, so the response itself keeps
        // its data for the next read. The ByteString wrapper marks the data as raw, so that it
        // comes out as bytes and not as text.
        return std::optional<ByteString>(ByteString{std::move(**bytes)});
    })
        .doc(R"doc(The response body as bytes, or None when none was captured.

An empty body (a 204, the answer to a HEAD) is b"". Otherwise it is the body as the page
received it, its Content-Encoding undone, except for text: the browser hands a body of a text
type (HTML, JSON, scripts, text/...) over as text, which comes here in UTF-8, decoded by its
charset, else HTML by its <meta charset>, JSON and scripts as UTF-8 and other text types as
windows-1252 (so UTF-8 text/plain without a charset comes garbled), and without a byte-order
mark. Only text that does not decode, images and other binary bodies come byte for byte. A
body that broke off (fewer bytes than its Content-Length, a chunked body without its last
chunk) fails the request: is_failed, and no body. But a gzip or br stream cut short where the
connection showed nothing wrong is taken by the browser, and so by the page, as a whole body,
and is given as it came. A packet that is_unfinished may hold part of its body. The browser
keeps about 200 MiB of bodies per page for the listener to fetch, and none of more than 150 MiB
(100 MiB of binary data), which is None: when more than that comes in quick succession, the
earlier ones can be gone before their turn, and are None; so are those whose turn came after
the tab's renderer process went, or after the tab's next document arrived (the browser drops
a document's bodies then: a goto() right after the one that loaded them can leave some None).

Raises:
    RuntimeError: kind "serialization" when the captured body cannot be decoded.)doc"));

// The class texts are string literals, which live as long as the program, so the register
// functions can hand on the bare pointer without anyone having to own or free it.
constexpr const char* kNetworkListenerDoc =
    R"doc(A network listener of a page (Page.listen()): captures requests with their responses.

Idle until start(). Each listen() call makes a separate listener with its own packets. A
started listener keeps capturing until stop() or the end of its tab, whether or not a
handle on it is left, and keeps every packet nobody takes with wait(): stop a listener you
no longer read. A new listener keeps only GET and POST requests until start() says
otherwise. What the page's workers request, their own scripts included, is not captured
(the interceptor does pause the requests of dedicated workers).)doc";

constexpr const char* kNetworkPacketDoc =
    R"doc(One captured request and its response (from NetworkListener.wait()); plain copies.)doc";

constexpr const char* kNetworkRequestDoc =
    R"doc(The request part of a NetworkPacket.)doc";

constexpr const char* kNetworkResponseDoc =
    R"doc(The response part of a NetworkPacket.)doc";

}  // namespace

// Has the shape of the steps exec_steps runs: it takes the module and returns a negative number on
// failure, which ends the import.
int register_network_listener(PyObject* module) {
    // The class name stands here and again as the first argument of listener_table; a rename has
    // to change both.
    return register_class<Listener>(module, "NetworkListener", method_defs<listener_table>(),
                                    getset_defs<listener_getters>(), kNetworkListenerDoc);
}

// No method table, hence the nullptr: a packet offers properties only. Packets reach Python as the
// result of NetworkListener.wait().
int register_network_packet(PyObject* module) {
    return register_class<ListenerPacket>(module, "NetworkPacket", nullptr,
                                          getset_defs<packet_getters>(), kNetworkPacketDoc);
}

// Python code gets at this class through the request property of a packet.
int register_network_request(PyObject* module) {
    return register_class<ListenerRequest>(module, "NetworkRequest", nullptr,
                                           getset_defs<request_getters>(), kNetworkRequestDoc);
}

// Reached through the response property of a packet, which may be None instead.
int register_network_response(PyObject* module) {
    return register_class<ListenerResponse>(module, "NetworkResponse", nullptr,
                                            getset_defs<response_getters>(), kNetworkResponseDoc);
}

}  // namespace quorvale::binding
