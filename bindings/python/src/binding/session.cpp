// Session: the one class Python can instantiate; a handle on one shared session state.
#include "binding/table.hpp"
#include "session/session.hpp"

namespace quorvale::binding {

using quorvale::session::Session;

namespace {

// Handed to register_class() below as the class's constructor, with the signature of CPython's
// tp_new. The requested type is left unnamed and unused: the object comes from to_python(), the
// same path that wraps a core value returned by a table row. Because this is no table row,
// parse_args() does not run, and the argument check has to be made by hand.
PyObject* session_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    // The body runs inside guarded(), as the generated entry points of table.hpp do. The return
    // type is spelled out because the lambda returns both nullptr and a PyObject*, from which the
    // compiler could not deduce one type.
    return guarded([&]() -> PyObject* {
        // CPython passes a null kwargs when the call has no keywords, and the GET_SIZE macros do
        // not accept null, so each pointer is tested before its size is read. Session() has an
        // empty tuple and a null kwargs and goes on; Session(1) has a tuple of size 1 and
        // Session(x=1) a dict of size 1, and both are refused. Session(**{}) passes, since nothing
        // is in it.
        if ((args != nullptr && PyTuple_GET_SIZE(args) > 0) || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0)) {
            // A null return must come with an exception set, or CPython raises a SystemError of
            // its own; so the error is set before the return.
            PyErr_SetString(PyExc_TypeError, "Session() takes no arguments");
            return nullptr;
        }
        // to_python() chooses by the type that create() returns: an expected value is unwrapped,
        // with a failure raised as a Python exception, and a Session goes to wrap(). No
        // without_gil() is involved here, so creation runs with the interpreter lock held, unlike
        // the methods in the table below.
        return to_python(Session::create({}));
    });
}

// Shared by the seven request methods that take only an address; post_body has its own list
// because of its second parameter. The tuple is copied into each row, so the rows do not depend on
// one another. The parameter is required, may be given by position or by keyword, and refuses
// None. Text, unlike Path, does not go through the check for NUL characters.
constexpr auto url_only = params(arg<Text>("url"));

// blocking_methods<> makes each row release the interpreter lock around its call.
// convert_and_call() first turns the arguments into C++ values, then runs the lambda without the
// lock, and builds the Python result once the lock is back. So a lambda here must not touch Python
// objects; one that returns PyObject* or takes an AnyObject does not compile. The row named
// "delete" calls delete_() because delete is a C++ keyword. The table must keep static storage,
// since method_defs<session_table>() takes it as a template argument by reference.
constexpr auto session_table = blocking_methods<Session>(
    "Session",
    method("get", url_only, [](const Session& s, const std::string& url) { return s.get(url); })
        .doc(R"doc(Send a GET request to url and return the response.

Follows redirects (up to 30 unless set_max_redirects() says otherwise) and keeps the cookies
the server sets. An attempt that gets no answer, or a status outside 200 to 399 (a 404
too), is sent again, up to 3 times 2 s apart. A "file://" address, or a path naming
a file or directory that exists, is read from the disk instead.

Args:
    url: the address.

Returns:
    The Response of the last attempt, whatever its status (see Response.is_success()).

Raises:
    RuntimeError: kind "http" when no response came (connection refused, time-out,
        TLS failure) or its body did not come whole (it broke off, or its gzip, br
        or other Content-Encoding stream is cut short or corrupt, or it does not fit in
        memory; not retried), also for a path that names nothing on the disk (it is sent
        as an address and refused as one, after the retries: "invalid url `...`, maybe add
        `http://`?" on a fresh session, "... could not be made: invalid URL ..." after an
        earlier response); "io" when a local file cannot be read (a directory, a FIFO, a
        device or a file larger than memory, say) or a "file://" address is not one of this
        machine.)doc"),
    method("post", url_only, [](const Session& s, const std::string& url) { return s.post(url); })
        .doc(R"doc(Send a POST request to url and return the response.

Follows redirects (up to 30 unless set_max_redirects() says otherwise) and keeps the
cookies the server sets. It is sent again only when it never reached the server (a refused
connection): once it went out, a failed status (a 503, say) is returned as it is, and a
connection closed without an answer raises, neither retried. Only get() reads local files: an address here is always sent.

Args:
    url: the address.

Returns:
    The Response of the last attempt, whatever its status (see Response.is_success()).

Raises:
    RuntimeError: kind "http" when no response came (connection refused, time-out,
        TLS failure), its body did not come whole (it broke off, or its gzip, br or
        other Content-Encoding stream is cut short or corrupt, or it does not fit in memory;
        not retried) or the address is not one (a path, say).)doc"),
    method("post_body", params(arg<Text>("url"), arg<Text>("body")),
           [](const Session& s, const std::string& url, const std::string& body) { return s.post_body(url, body); })
        .doc(R"doc(Send a POST request to url and return the response.

Follows redirects (up to 30 unless set_max_redirects() says otherwise) and keeps the
cookies the server sets. It is sent again only when it never reached the server (a refused
connection): once it went out, a failed status (a 503, say) is returned as it is, and a
connection closed without an answer raises, neither retried. Only get() reads local files: an address here is always sent.

Args:
    url: the address.
    body: the request body, sent as it is (UTF-8).

Returns:
    The Response of the last attempt, whatever its status (see Response.is_success()).

Raises:
    RuntimeError: kind "http" when no response came (connection refused, time-out,
        TLS failure), its body did not come whole (it broke off, or its gzip, br or
        other Content-Encoding stream is cut short or corrupt, or it does not fit in memory;
        not retried) or the address is not one (a path, say).)doc"),
    method("put", url_only, [](const Session& s, const std::string& url) { return s.put(url); })
        .doc(R"doc(Send a PUT request to url and return the response.

Follows redirects (up to 30 unless set_max_redirects() says otherwise) and keeps the cookies
the server sets. An attempt that gets no answer, or a status outside 200 to 399 (a 404
too), is sent again, up to 3 times 2 s apart. Only get() reads local files: an address here
is always sent.

Args:
    url: the address.

Returns:
    The Response of the last attempt, whatever its status (see Response.is_success()).

Raises:
    RuntimeError: kind "http" when no response came (connection refused, time-out,
        TLS failure), its body did not come whole (it broke off, or its gzip, br or
        other Content-Encoding stream is cut short or corrupt, or it does not fit in memory;
        not retried) or the address is not one (a path, say).)doc"),
    method("delete", url_only, [](const Session& s, const std::string& url) { return s.delete_(url); })
        .doc(R"doc(Send a DELETE request to url and return the response.

Follows redirects (up to 30 unless set_max_redirects() says otherwise) and keeps the cookies
the server sets. An attempt that gets no answer, or a status outside 200 to 399 (a 404
too), is sent again, up to 3 times 2 s apart. Only get() reads local files: an address here
is always sent.

Args:
    url: the address.

Returns:
    The Response of the last attempt, whatever its status (see Response.is_success()).

Raises:
    RuntimeError: kind "http" when no response came (connection refused, time-out,
        TLS failure), its body did not come whole (it broke off, or its gzip, br or
        other Content-Encoding stream is cut short or corrupt, or it does not fit in memory;
        not retried) or the address is not one (a path, say).)doc"),
    method("patch", url_only, [](const Session& s, const std::string& url) { return s.patch(url); })
        .doc(R"doc(Send a PATCH request to url and return the response.

Follows redirects (up to 30 unless set_max_redirects() says otherwise) and keeps the
cookies the server sets. It is sent again only when it never reached the server (a refused
connection): once it went out, a failed status (a 503, say) is returned as it is, and a
connection closed without an answer raises, neither retried. Only get() reads local files: an address here is always sent.

Args:
    url: the address.

Returns:
    The Response of the last attempt, whatever its status (see Response.is_success()).

Raises:
    RuntimeError: kind "http" when no response came (connection refused, time-out,
        TLS failure), its body did not come whole (it broke off, or its gzip, br or
        other Content-Encoding stream is cut short or corrupt, or it does not fit in memory;
        not retried) or the address is not one (a path, say).)doc"),
    method("head", url_only, [](const Session& s, const std::string& url) { return s.head(url); })
        .doc(R"doc(Send a HEAD request to url and return the response.

Follows redirects (up to 30 unless set_max_redirects() says otherwise) and keeps the cookies
the server sets. An attempt that gets no answer, or a status outside 200 to 399 (a 404
too), is sent again, up to 3 times 2 s apart. Only get() reads local files: an address here
is always sent.

Args:
    url: the address.

Returns:
    The Response of the last attempt, whatever its status (see Response.is_success()).

Raises:
    RuntimeError: kind "http" when no response came (connection refused, time-out,
        TLS failure), its body did not come whole (it broke off, or its gzip, br or
        other Content-Encoding stream is cut short or corrupt, or it does not fit in memory;
        not retried) or the address is not one (a path, say).)doc"),
    method("options", url_only, [](const Session& s, const std::string& url) { return s.options(url); })
        .doc(R"doc(Send an OPTIONS request to url and return the response.

Follows redirects (up to 30 unless set_max_redirects() says otherwise) and keeps the cookies
the server sets. An attempt that gets no answer, or a status outside 200 to 399 (a 404
too), is sent again, up to 3 times 2 s apart. Only get() reads local files: an address here
is always sent.

Args:
    url: the address.

Returns:
    The Response of the last attempt, whatever its status (see Response.is_success()).

Raises:
    RuntimeError: kind "http" when no response came (connection refused, time-out,
        TLS failure), its body did not come whole (it broke off, or its gzip, br or
        other Content-Encoding stream is cut short or corrupt, or it does not fit in memory;
        not retried) or the address is not one (a path, say).)doc"),
    method("set_header", params(arg<Path>("name"), arg<Path>("value")),
           [](const Session& s, const std::string& name, const std::string& value) {
               // Both parameters use the Path converter although neither is a path: it refuses a
               // NUL with a ValueError before this call is reached. Conversion goes in parameter
               // order and stops at the first failure, so with a bad name the value is not
               // converted and the session is not touched. A failure that set_header() itself
               // returns is raised later, by to_python().
               return s.set_header(name, value);
           })
        .doc(R"doc(Send the header name: value with every later request of the session.

It replaces a header of the same name in any letter case. A header cannot be removed: an
empty value is sent as it is (but an empty Referer sends no Referer at all, not even the one
the session adds).

A Cookie header is sent in place of the session's own cookies; those that servers set are
still kept, and go to another origin a redirect leads to, where the header does not. Nor do
Authorization and Proxy-Authorization; a Host header goes to its own host only.

Args:
    name: the header's name.
    value: its value.

Raises:
    RuntimeError: kind "invalid_input" ("invalid session header: ...") when name is not a
        header name (empty, or a space, colon or line break in it) or value holds a line
        break; the session's headers stay as they were.
    ValueError: name or value holds a NUL character.)doc"),
    method("set_timeout", params(arg<U64>("timeout_secs")),
           [](const Session& s, std::uint64_t secs) { return s.set_timeout(secs); })
        .doc(R"doc(Set the time one request may take, in whole seconds (default 10).

The time counts from the call to its return: every redirect, the body however slowly it
comes, and the further attempts with the pauses before them. A further attempt is made only
when its pause ends before the time is up; a request that runs out of time fails with kind
"http" ("... timed out ...").

Args:
    timeout_secs: seconds; 0 is not "no limit": requests then time out at once.

Raises:
    RuntimeError: kind "http" or "io" when the HTTP client cannot be rebuilt with it (the
        value then takes effect at the next successful rebuild).)doc"),
    method("set_user_agent", params(arg<Path>("user_agent")),
           [](const Session& s, const std::string& agent) {
               // The text is turned into the session's own input type here, so that the row can
               // take a plain str. A NUL was already refused by the Path converter. The short name
               // session:: is found through the enclosing namespace quorvale.
               return s.set_user_agent(session::SessionUserAgentInput::from(agent));
           })
        .doc(R"doc(Send user_agent as the User-Agent of every later request.

An empty text is sent as an empty header.

Args:
    user_agent: the user agent text.

Raises:
    RuntimeError: kind "invalid_input" ("invalid session header: ...") when it holds a line
        break; the User-Agent stays as it was.
    ValueError: it holds a NUL character.)doc"),
    method("set_download_path", params(arg<Path>("path")),
           [](const Session& s, const std::string& path) { return s.set_download_path(std::filesystem::path(path)); })
        .doc(R"doc(Set the directory of the session's downloads (default the current directory).

The module offers no download through a Session (Page.download() and download_to() use
sessions of their own), so from Python this only records the directory, made absolute
against the working directory; nothing is created or checked.

Args:
    path: the directory.

Raises:
    RuntimeError: kind "io" when a relative path cannot be made absolute (the working
        directory is gone).
    ValueError: for a NUL character in path.)doc"),
    method("set_verify", params(arg<Switch>("verify")), [](const Session& s, bool on) { return s.set_verify(on); })
        .doc(R"doc(Check TLS certificates (True, the default) or accept any (False).

Args:
    verify: whether to check certificates.

Raises:
    RuntimeError: kind "http" or "io" when the HTTP client cannot be rebuilt with it.)doc"),
    method("set_stream", params(arg<Switch>("stream")), [](const Session& s, bool on) { return s.set_stream(on); })
        .doc(R"doc(Leave response bodies unread (True) or read them (False, the default).

With it on the Response has its status and address, but text and content stay empty. The
body is still received before the request returns (within the time-out), and a body that
breaks off or runs out of time is not reported: only the head counts.

Args:
    stream: whether to leave bodies unread.)doc"),
    method("set_max_redirects", params(arg<Opt<U64>>("max_redirects")),
           [](const Session& s, std::optional<std::uint64_t> limit) {
               // The test asks whether a limit was given, not whether it is non-zero: 5 becomes a
               // limit of 5, 0 stays a limit of 0, and only None becomes std::nullopt.
               // Opt::convert() keeps None apart from a failed conversion by nesting optionals:
               // for None the outer one has a value and the inner one is empty, while for a bad
               // argument the outer one is empty and this call is not made. Since the parameter
               // has no default, leaving it out is an argument error and does not count as None.
               return s.set_max_redirects(limit ? std::optional<std::size_t>(*limit) : std::nullopt);
           })
        .doc(R"doc(Set how many redirects a request follows (default 30).

A request that meets one redirect more than that fails with kind "http" ("... was not
followed: too many redirects"; get(), put(), delete(), head() and options() try again, as
after no answer); one redirected to another scheme than http or https fails so at once.

Args:
    max_redirects: the limit (0 returns a redirect as it is), or None for the HTTP client's
        own limit, 10 (must be given).)doc"));

// Holds only the terminator, an entry with a null name at which CPython stops reading, so Session
// has no properties. To add one, build a getters<Session> table and pass getset_defs<>() instead,
// as response.cpp does: a row written straight into this array would not reach
// record_declaration() and so would be absent from the type stub.
PyGetSetDef session_getters[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

// The first lines are read by CPython, not only by people. When the text starts with the class's
// name and an opening bracket, and the signature ends with ")", a line "--" and an empty line,
// that part becomes __text_signature__ and the rest becomes __doc__. Changing the name or these
// line breaks would leave the signature inside the visible docstring.
constexpr const char* kSessionDoc =
    R"doc(Session()
--

A browserless HTTP session: requests with a cookie jar, retries and redirects.

Session() takes no argument. Every request returns a Response whose document can be queried
offline with the same locators as a page. Other Python threads go on while a request
waits, and several may send requests through one session at the same time (they share its
cookies; each Response is what its own request received). Defaults: 10 s per request, 3
retries 2 s apart, 30 redirects, certificates checked, the system's proxies.

Example:
    >>> response = Session().get("https://example.org/")
    >>> response.status_code, response.document.find("css:h1").text()
)doc";

}  // namespace

// The arguments are evaluated before register_class() runs, so the rows are recorded for the type
// stub while the class is not yet registered. That works because record_declaration() stores only
// a function pointer, and class_of<Session>() is looked up when that function is called. The
// definitions are built once in a static array, so calling this again would not record the rows
// twice.
int register_session(PyObject* module) {
    // The last argument is what lets Python call Session(); register_response() and
    // register_shadow_root() leave it out.
    return register_class<Session>(module, "Session", method_defs<session_table>(), session_getters, kSessionDoc,
                                   &session_new);
}

}  // namespace quorvale::binding
