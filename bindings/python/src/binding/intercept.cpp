// NetworkInterceptor and InterceptedRequest: the page's request interceptor and one paused request.
#include "binding/table.hpp"
#include "intercept/intercept.hpp"

namespace quorvale::binding {

namespace {

using TextListArg = std::optional<std::vector<std::string>>;
using TextArg = std::optional<std::string>;
using TextMapArg = std::optional<std::map<std::string, std::string>>;

// Exposes a page's request interceptor and the requests it pauses as two Python classes, each
// built from a method table, a getter table and a docstring. Control runs from start(), which sets
// the filters, to wait(), which hands out one paused request, and on to continue_request(),
// abort() or fulfill(), which answers it; stop() lets the remaining ones go. The lambdas only
// forward converted arguments to the core objects, which hold all the state. The order in each
// params list must match the order of the lambda's parameters.
constexpr auto interceptor_table = blocking_methods<Interceptor>(
    "NetworkInterceptor",
    method("start",
           params(arg<TextList>("targets", None), arg<Switch>("is_regex", false), arg<MethodList>("methods", None),
                  arg<ResourceTypeList>("resource_types", None)),
           [](const Interceptor& i, TextListArg targets, bool is_regex, TextListArg methods, TextListArg types) {
               // The optionals are passed on as they are because None and an empty list differ:
               // start() gives methods as nullopt, which matches every method, while
               // start(methods=[]) gives an empty vector, which matches nothing. Merging the two
               // would change what is paused. targets, methods and types share one C++ type, so
               // swapping two of them would still compile.
               return i.start(std::move(targets), is_regex, std::move(methods), std::move(types));
           })
        .doc(R"doc(Pause the page's requests that match the filters, for wait() to hand out.

Requests that miss the filters go on at once; a new start releases what an earlier one
left paused. Unlike the listener's, an empty methods or resource_types list matches nothing.
A cross-origin call that needs a CORS preflight is paused twice: first its OPTIONS preflight
(of the call's own resource type, "XHR" for a fetch()), then the call once that is answered.

Args:
    targets: URL filters: substrings (or regular expressions with is_regex) of which one
        must occur in the URL; None or [] matches every URL.
    is_regex: take targets as regular expressions.
    methods: the HTTP methods to keep; None matches every method.
    resource_types: the resource types to keep ("Document", "XHR", "Script", "Image",
        ...; any case); None matches every type. The browser pauses a fetch() as "XHR"
        (while the listener sees it as "Fetch"), so "XHR" keeps both kinds of call.

Raises:
    ValueError: for a method that is no HTTP method name (empty, with a blank) or a
        resource type the browser does not have (nothing changes).
    RuntimeError: kind "browser_operation" for a regular expression that does not
        compile (a running interceptor goes on unchanged); "page_operation" when the page's
        tab has gone or the browser refuses, "timeout" when it does not answer.

Example:
    >>> interceptor.start(targets=["/api/"], resource_types=["XHR"]))doc"),
    method("wait", params(arg<U64>("timeout_ms", None)),
           [](const Interceptor& i, std::optional<std::uint64_t> timeout_ms) { return i.wait(timeout_ms); })
        .doc(R"doc(Wait for the next paused request and take it; answer it exactly once.

Args:
    timeout_ms: how long to wait, in milliseconds; 0 does not wait; None waits without
        limit (other Python threads keep running).

Returns:
    The InterceptedRequest, or None when none came in time.

Raises:
    RuntimeError: kind "browser_operation" when the interceptor is not running or was
        stopped during the wait, and at once when its tab closes then; "page_operation" at
        once when the tab's renderer process is gone, or goes during the wait, once the
        requests paused before are taken ("the page's renderer process is gone ..."): the
        tab pauses nothing until a navigation starts a new renderer, whose requests are
        intercepted as before.)doc"),
    method("stop", [](const Interceptor& i) { return i.stop(); })
        .doc(R"doc(Let every paused request go on unchanged, and stop intercepting.

Ctrl-C meanwhile is raised once that is done, so that no request is left paused.

Raises:
    RuntimeError: kind "page_operation" or "timeout" when the browser does not take it;
        "page_operation" also once the page's tab has closed (its interception ended with
        it, nothing stays paused).)doc"));

// The core is asked again on every read. The answer can be out of date by the next call, since
// another handle on the same page may stop the interceptor in between; wait() can therefore still
// fail after a True.
constexpr auto interceptor_getters =
    getters<Interceptor>(getter("is_listening", [](const Interceptor& i) { return i.is_listening(); })
        .doc(R"doc(Whether the interceptor is active now (bool).)doc"));

// Nothing here tracks whether a request was already answered: a second call is forwarded like the
// first, and the core's error is what Python sees. Header maps are std::map, so a name has one
// value and the order given by the caller is lost; two headers with the same name cannot be sent
// as separate entries.
constexpr auto request_table = blocking_methods<InterceptedRequest>(
    "InterceptedRequest",
    method("continue_request",
           params(arg<Text>("url", None), arg<Method>("method", None), arg<TextMap>("headers", None),
                  arg<Text>("post_data", None)),
           [](const InterceptedRequest& r, TextArg url, TextArg method, TextMapArg headers, TextArg post_data) {
               // An argument left out arrives as nullopt and leaves that part of the request as it
               // was: continue_request(method="POST") fills only method. url, method and post_data
               // are all TextArg, so the compiler would not notice if two were swapped.
               return r.continue_request(std::move(url), std::move(method), std::move(headers), std::move(post_data));
           })
        .doc(R"doc(Let the request go on, changed where an argument is given.

Args:
    url: another absolute http(s) URL to request. It is not checked here: the browser takes
        one it cannot request (relative, or data:, ftp: and the like) and fails the request
        with a network error, which the page sees as it would a failed load.
    method: another HTTP method (a token such as "POST"; ValueError for an empty one or
        one with a blank, before the request is answered).
    headers: the headers to send instead (dict of str to str).
    post_data: another body (like fulfill()'s body, up to about 75 MiB).

Raises:
    RuntimeError: kind "browser_operation" when the request is no longer pending (answered,
        or released by stop()); "page_operation" or "timeout" when the browser refuses.)doc"),
    method("abort", [](const InterceptedRequest& r) { return r.abort(); })
        .doc(R"doc(Make the request fail (as aborted).

Raises:
    RuntimeError: kind "browser_operation" when the request is no longer pending;
        "page_operation" or "timeout" when the browser refuses.)doc"),
    method("fulfill",
           params(arg<HttpStatus>("status"), arg<Bytes>("body", None), arg<TextMap>("headers", None),
                  arg<Text>("phrase", None)),
           [](const InterceptedRequest& r, std::int64_t status, TextArg body, TextMapArg headers, TextArg phrase) {
               // status comes first and is required, so it is a plain integer, and a value such as
               // 600 is refused before this runs. The body is bytes carried in a std::string,
               // which may hold zero bytes. Base64 turns 3 bytes into 4, so a 75 MiB body alone
               // fills the 100 MiB message, which is where the documented limit comes from. body
               // and phrase have the same type; keep their order.
               return r.fulfill(status, std::move(body), std::move(headers), std::move(phrase));
           })
        .doc(R"doc(Answer the request with a response of its own; it never reaches the server.

Args:
    status: the HTTP status, from 100 to 599, e.g. 200 (ValueError outside).
    body: the body bytes; None sends none. It travels to the browser in Base64 inside one
        message of at most 100 MiB, so a body of about 75 MiB or more is refused (the
        request stays pending).
    headers: the response headers (dict of str to str).
    phrase: the status text; None uses the standard one. A status that has none (such as
        299 or 599) needs a non-empty phrase: the browser refuses the answer otherwise (the
        request stays pending).

Raises:
    RuntimeError: kind "browser_operation" when the request is no longer pending;
        "page_operation" when the browser refuses or the body is too large, "timeout"
        when it does not answer.

Example:
    >>> request.fulfill(200, b'{"ok": true}', {"Content-Type": "application/json"}))doc"));

// These describe the request as it was paused. Editing the dict from headers does not alter the
// request; to add one header, change that dict and pass the whole of it to continue_request(),
// whose headers replace the old ones.
constexpr auto request_getters = getters<InterceptedRequest>(
    getter("url", [](const InterceptedRequest& r) { return r.url(); })
        .doc(R"doc(The request's URL (str).)doc"),
    getter("method", [](const InterceptedRequest& r) { return r.method(); })
        .doc(R"doc(The request's HTTP method (str).)doc"),
    getter("headers", [](const InterceptedRequest& r) { return r.headers(); })
        .doc(R"doc(The request's headers (a new dict of str to str on every read).)doc"),
    getter("resource_type", [](const InterceptedRequest& r) { return r.resource_type(); })
        .doc(R"doc(The resource type ("Document", "XHR", "Script", ...; a fetch() shows as "XHR").)doc"));

// The handles of a page share one interceptor, so start() or stop() through one handle also acts
// on the others. Dropping the last handle releases nothing, which is why callers need stop().
constexpr const char* kNetworkInterceptorDoc =
    R"doc(The request interceptor of a page (Page.intercept()): pauses requests for answering.

A page has one interceptor, shared by every handle intercept() returns. Idle until
start(); once started it keeps pausing the page's matching requests until stop() or the end
of its tab, whether or not a handle on it is left, and each paused request waits (the page
with it) until it is answered through wait() or released by stop(). A crash of the tab's
renderer process does not stop it: it pauses the requests of the tab's next renderer.

It pauses the requests of the page, of its frames and of their dedicated workers. A request
that a service worker takes over (its fetch handler answers it) is not paused, nor is what
the service worker itself fetches: such requests reach the server unchanged. A frame that
comes back from a process of its own (a frame of another site that goes to the page's site
again) is paused again only once its document has come: what that document asks for while
it loads can reach the server unpaused.)doc";

// A refused answer does not always use up the request: after a fulfill() with too large a body it
// is still pending, and the page waits until another answer or stop().
constexpr const char* kInterceptedRequestDoc =
    R"doc(One paused request (from NetworkInterceptor.wait()); answer it exactly once.

continue_request() lets it go on (changed or not), fulfill() answers it with a response of
its own, abort() makes it fail. A second answer, or one after stop() or after its tab closed,
raises RuntimeError of kind "browser_operation" (no longer pending).

Answers may also raise RuntimeError of kind "timeout" or "page_operation" when the browser
does not take them (a request of a renderer that crashed or was killed is no longer known
to it: "Invalid InterceptionId.").)doc";

}  // namespace

// The Python name differs from the C++ type: Interceptor is shown as NetworkInterceptor.
int register_network_interceptor(PyObject* module) {
    // The tables are template arguments and must stay constexpr, while the docstring is an
    // ordinary run-time argument.
    return register_class<Interceptor>(module, "NetworkInterceptor", method_defs<interceptor_table>(),
                                       getset_defs<interceptor_getters>(), kNetworkInterceptorDoc);
}

// Registered separately from the interceptor, though its wait() returns objects of this class, so
// a module needs both calls.
int register_intercepted_request(PyObject* module) {
    // Both tables are built for InterceptedRequest, the same type that register_class is given.
    return register_class<InterceptedRequest>(module, "InterceptedRequest", method_defs<request_table>(),
                                              getset_defs<request_getters>(), kInterceptedRequestDoc);
}

}  // namespace quorvale::binding
