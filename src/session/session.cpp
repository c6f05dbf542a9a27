/*
 * Sends a session's HTTP requests, repeats failed ones under a single deadline, and keeps the
 * latest response in a state guarded by a mutex. A request first copies its settings from the
 * state into a context, is sent without the lock, and takes the lock again to store what came
 * back. Response hooks also run without the lock. Downloads go the same way but put the body into
 * a file and store a download record, leaving the current response as it was. Setters change the
 * state, and rebuild the client where it holds the setting, so a request already running keeps the
 * settings it started with.
 */
#include "session/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>

#include "platform/fs/files.hpp"
#include "platform/runtime/interrupt.hpp"
#include "platform/text/unicode.hpp"
#include "platform/url/url.hpp"
#include "session/transport.hpp"
#include "settings.hpp"

namespace quorvale::session {

namespace fs = platform::fs;
namespace http = platform::http;
namespace url = platform::url;

namespace {

// Decides which header values are passed on as they came; take_head replaces the others with an
// empty text.
bool visible_or_tab(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

// Headers by the byte rule: a value with other bytes is kept, empty.
struct ResponseHead {
    // May be empty; store_head and the downloads then use the URL of the request instead.
    std::string final_url;
    std::uint16_t status = 0;
    HeaderList headers;
    std::optional<std::string> content_type;
    // Used only to name a download; store_head does not carry it into the state.
    std::optional<std::string> content_disposition;
};

// Copies what it needs, so the response can afterwards be read or moved away. Header names are
// compared exactly, so the two looked for here must arrive in lower case.
ResponseHead take_head(const http::Response& response) {
    ResponseHead head;
    head.final_url = response.url();
    head.status = response.status();
    head.headers.reserve(response.headers().size());
    bool content_type_seen = false, disposition_seen = false;
    for (const auto& [name, value] : response.headers()) {
        const bool visible = visible_or_tab(value);
        head.headers.emplace_back(name, visible ? value : std::string());
        // only the first value decides, whatever it is
        if (!content_type_seen && name == "content-type") {
            content_type_seen = true;
            // When the first value has other bytes the type stays absent, even if a second
            // content-type header would be readable.
            if (visible) head.content_type = value;
        } else if (!disposition_seen && name == "content-disposition") {
            disposition_seen = true;
            if (visible) head.content_disposition = value;
        }
    }
    return head;
}

// The head of the response to `request_url` becomes the session's current response head.
void store_head(SessionState& s, std::string_view request_url, ResponseHead&& head) {
    // The caller holds the state lock. The URL is tested for emptiness before it is moved, and the
    // body fields are left for the caller to replace under the same lock, so that head and body
    // belong together.
    s.response_url = head.final_url.empty() ? std::string(request_url) : std::move(head.final_url);
    s.response_status = head.status;
    s.response_headers = std::move(head.headers);
    s.response_content_type = std::move(head.content_type);
}

// Takes a snapshot that later requests cannot change; the caller holds the state lock. The body is
// shared and not copied.
Response response_of(const SessionState& s) {
    Response r;
    r.url = s.response_url;
    r.status = s.response_status;
    r.headers = s.response_headers;
    r.content_type = s.response_content_type;
    r.encoding = s.response_encoding;
    // A missing body becomes an empty one, so the receiver may dereference content and text
    // without a null test. This is the usual case after a streamed response whose body has not
    // been loaded.
    r.content = s.response_content ? s.response_content : std::make_shared<const std::string>();
    r.text = s.response_text ? s.response_text : std::make_shared<const std::string>();
    return r;
}

// A header the caller set is checked where it is set: a line break or NUL in it would end
// the field early and start one the caller did not write.
Result<void> check_header_field(std::string_view name, std::string_view value) {
    if (auto checked = http::check_header(name, value); !checked)
        return fail(QuorvaleError::Http(settings::invalid_session_header_message(checked.error().message))
                        .with_code(QuorvaleError::Code::InvalidInput));
    return {};
}

// A send error; a field the client refused as given is the caller's input.
QuorvaleError send_error(std::string_view method, std::string_view to_send, const http::Error& error) {
    auto e = QuorvaleError::Http(settings::session_request_failed_message(method, transport::shown_url(to_send), error.describe()));
    // The code makes quorvale_error_kind answer "invalid_input" where the plain error would give
    // "http".
    if (error.code == http::Error::Code::Field) return std::move(e).with_code(QuorvaleError::Code::InvalidInput);
    return e;
}

// The client's time-out of an attempt is what was left of the request's: the time is used up,
// even where the client, counting in whole milliseconds, gave up a fraction of one early.
bool timed_out(const http::Error& error) { return error.code == http::Error::Code::Timeout; }

// The one time-out of a request, over every attempt, hop and body and the pauses between
// them: a server that answers slowly, or fails slowly again and again, cannot stretch it.
class RequestDeadline {
public:
    // The clock starts here, so the object is made once, before the first attempt. The request's
    // own time-out wins; without one, the value kept beside the client is used.
    explicit RequestDeadline(const SessionRequestContext& c) {
        // saturates: a time-out past the clock's range is none
        deadline_ = platform::runtime::Deadline::after(transport::seconds_to_ms(c.timeout_secs.value_or(c.client->timeout_secs)));
    }
    // What the next attempt may take, rounded up so that a deadline not yet reached is no 0.
    std::chrono::milliseconds left() const {
        // Without a deadline there is no remainder to round, so the largest value stands for "no
        // limit".
        if (deadline_.is_never()) return std::chrono::milliseconds::max();
        return std::chrono::ceil<std::chrono::milliseconds>(deadline_.remaining());
    }
    // Whether a pause of `ms` ends before the deadline, leaving time for another attempt.
    bool room_after(std::uint64_t ms) const {
        if (deadline_.is_never()) return true;
        // the clock's range in milliseconds, so that the comparison cannot overflow
        const std::chrono::milliseconds pause(std::min<std::uint64_t>(ms, INT64_MAX / 1000000));
        // The comparison is strict: with 5000 ms left, a pause of 5000 ms has no room, since
        // nothing would remain for the attempt after it.
        return deadline_.remaining() > pause;
    }

private:
    platform::runtime::Deadline deadline_;
};

// The outcome of the pause is dropped; the retry loops look at interrupted() themselves once the
// following attempt is over.
void sleep_ms(std::uint64_t ms) {
    // after_ms saturates: a pause past the clock's range is one without end, not a negative one.
    if (ms != 0) (void)platform::runtime::pause_until(platform::runtime::Deadline::after_ms(ms));
}

}  // namespace

// All that can fail comes first, and the shared state is made only after it, so a refused option
// never leaves a half-built session.
Result<Session> Session::create(SessionOptions options) {
    for (const auto& [name, value] : options.headers)
        if (auto checked = check_header_field(name, value); !checked) return fail(std::move(checked.error()));
    if (options.user_agent)
        if (auto checked = check_header_field("User-Agent", *options.user_agent); !checked) return fail(std::move(checked.error()));
    // The client and the state share this one jar, so cookies set by responses and cookies set by
    // the caller end up in the same store.
    auto jar = std::make_shared<SessionCookieJar>();
    if (auto seeded = cookies::initialize_session_cookies(*jar, options.cookies); !seeded) return fail(std::move(seeded.error()));
    // The client is built while the options are still whole; the moves out of them begin further
    // down and must stay below this call.
    auto client = transport::build_session_client(SessionClientOptions::from(options), jar);
    if (!client) return fail(std::move(client.error()));
    auto download_path = cookies::normalize_session_download_path(options.download_path);
    if (!download_path) return fail(std::move(download_path.error()));
    HeaderMap headers;
    for (auto& [name, value] : options.headers) transport::upsert_header_map(headers, std::move(name), std::move(value));

    auto shared = std::make_shared<Shared>();
    SessionState& s = shared->state;
    s.max_redirects = options.max_redirects;
    s.headers = std::move(headers);
    s.params = std::move(options.params);
    s.hooks = std::move(options.hooks);
    s.user_agent = std::move(options.user_agent);
    s.http_proxy = std::move(options.http_proxy);
    s.https_proxy = std::move(options.https_proxy);
    s.auth = std::move(options.auth);
    s.cert = std::move(options.cert);
    s.timeout_secs = options.timeout_secs;
    s.retry_times = options.retry_times;
    s.retry_interval_millis = options.retry_interval_millis;
    s.verify = options.verify;
    s.stream = options.stream;
    s.system_proxies = options.system_proxies;
    s.download_path = std::move(*download_path);
    s.cookie_jar = std::move(jar);
    // The time-out is kept beside the client because RequestDeadline reads it there when a request
    // brings none.
    s.client = std::make_shared<const SessionClient>(SessionClient{std::move(*client), options.timeout_secs});
    auto config = std::make_shared<platform::Guarded<element::ElementsOneConfig>>(
        element::ElementsOneConfig{std::nullopt, false, settings::snapshot().none_element_config_flag});
    return Session(std::move(shared), std::move(config));
}

// The guard holds the mutex for as long as it lives. A method that goes on to slow work, to hooks
// or to another method that locks must let its guard go first, which is why several guards below
// have a block of their own.
Result<StateGuard> Session::lock_state() const {
    // a C++ mutex is never poisoned; the poisoned text stays in the catalogue only
    return StateGuard(std::unique_lock(shared_->mutex), &shared_->state);
}

// Gathers under one lock what a request needs, so that it sees one consistent set of settings.
// Lists are joined, the session's entries before the request's; for single values the request's
// wins if it is set, even when it is 0 or false. With retry_times 3 in the session and 0 in the
// options, the request is not repeated.
Result<SessionRequestContext> Session::request_context(const SessionRequestOptions* options) const {
    static const SessionRequestOptions defaults;
    const SessionRequestOptions& o = options ? *options : defaults;
    auto state = lock_state();
    if (!state) return fail(std::move(state.error()));
    const SessionState& s = **state;
    SessionRequestContext c;
    // Stays unset when the options have none; RequestDeadline then falls back to the client's
    // value.
    c.timeout_secs = o.timeout_secs;
    c.headers = transport::merge_request_headers(s.headers, o.headers);
    c.params = s.params;
    // Nothing is replaced here: a session parameter a=1 and a request parameter a=2 are both
    // passed on, in that order.
    c.params.insert(c.params.end(), o.params.begin(), o.params.end());
    c.hooks = s.hooks;
    if (o.hooks) c.hooks.insert(c.hooks.end(), o.hooks->begin(), o.hooks->end());
    c.user_agent = o.user_agent ? o.user_agent : s.user_agent;
    // The URL of the response stored last, which effective_request_headers takes into account. It
    // is read once, so all attempts of this request work with the same one.
    c.previous_url = s.response_url;
    c.auth = o.auth ? o.auth : s.auth;
    // The shared pointer keeps this client alive even if a setter puts a new one into the state
    // during the request.
    c.client = s.client;
    c.retry_times = o.retry_times.value_or(s.retry_times);
    c.retry_interval_millis = o.retry_interval_millis.value_or(s.retry_interval_millis);
    c.stream = o.stream.value_or(s.stream);
    return c;
}

Result<Response> Session::request_loop(std::string_view method, std::string_view address, const SessionRequestOptions& options,
                                       const std::optional<std::string>& body) const {
    auto context = request_context(&options);
    if (!context) return fail(std::move(context.error()));
    const SessionRequestContext& c = *context;
    // POST and PATCH are not idempotent: once the server got the request, sending again may
    // repeat what it did (a second record). They are sent again only when it never went out.
    const bool resend_after_answer = method != "POST" && method != "PATCH";
    const RequestDeadline deadline(c);
    // retry_times counts the repeats and not the attempts: with 2, up to three requests go out,
    // numbered 0, 1 and 2.
    for (std::size_t attempt = 0; attempt <= c.retry_times; ++attempt) {
        // asked once the attempt is over: none follows when its pause would reach the deadline
        auto last = [&] { return attempt == c.retry_times || !deadline.room_after(c.retry_interval_millis); };
        // Set where an attempt got no response. It stays empty for a response that is to be asked
        // for again, so the test at the end of the loop lets that case through to the pause.
        std::optional<QuorvaleError> error;
        auto to_send = transport::append_query_params(address, c.params);
        if (!to_send) {
            error = std::move(to_send.error());
        } else {
            auto headers = transport::effective_request_headers(c.headers, c.previous_url, *to_send);
            if (!headers) {
                error = std::move(headers.error());
            } else {
                // The request is built anew for each attempt: the previous one was moved into the
                // client, and the time it may take has shrunk. With a time-out of 30 s, a failure
                // after 10 s and a pause of 1 s, the second attempt gets 19 s.
                http::Request request;
                request.method = std::string(method);
                request.url = *to_send;
                transport::apply_request_options(request, c.user_agent, std::move(*headers), c.auth, deadline.left());
                if (body) request.body = *body;
                // No state lock is held here, so other threads can use the session while the
                // server takes its time.
                auto sent = c.client->client.send(std::move(request));
                if (!sent) {
                    error = send_error(method, *to_send, sent.error());
                    // These failures end the request at once, whatever retries remain. A POST that
                    // failed before anything went out is repeated, whereas one cut off after
                    // sending is not; a GET is repeated in both cases.
                    if (sent.error().permanent || timed_out(sent.error()) ||
                        ((sent.error().answered || sent.error().sent) && !resend_after_answer))
                        return fail(std::move(*error));
                } else {
                    // Hooks are handed the whole body, so streaming applies only when there are
                    // none. Either way the response of each attempt enters the state, including
                    // one that will be repeated.
                    auto stored = (c.stream && c.hooks.empty()) ? store_streaming_response(address, std::move(*sent))
                                                                : store_response(address, std::move(*sent), c.hooks);
                    // A body that could not be read or stored is not asked for again.
                    if (!stored) return stored;
                    // A response without success is still a value and not an error: when the last
                    // attempt brings a 500, the caller gets that response. For POST and PATCH the
                    // first response is final, whatever its status.
                    if (stored->is_success() || !resend_after_answer || platform::runtime::interrupted() || last())
                        return stored;
                }
            }
        }
        if (error && (platform::runtime::interrupted() || last())) return fail(std::move(*error));
        sleep_ms(c.retry_interval_millis);
    }
    return fail(QuorvaleError::Http(settings::session_request_retry_loop_exited_message()));
}

Result<Response> Session::get_with_options(std::string_view address, const SessionRequestOptions& options) const {
    // Three outcomes: an error, a path, or none. A path is read from disk without the request
    // options, so no hook runs and no retry takes place; none means the address goes out over
    // HTTP.
    auto local = transport::resolve_local_file_path(address);
    if (!local) return fail(std::move(local.error()));
    if (*local) return get_local_file(**local);
    return request_loop("GET", address, options, std::nullopt);
}

Result<Response> Session::get_local_file(const std::filesystem::path& path) const {
    std::error_code ec;
    // Follows symbolic links and fails if the file does not exist, so the type test, the read and
    // the URL all concern the real file.
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return fail(QuorvaleError::Io(settings::session_local_file_failed_message("resolve", path, ec.message())));
    // A FIFO blocks on open until someone writes and a device may never end: no time-out bounds
    // a local read, so only files are read (a directory fails as the read says).
    const auto type = std::filesystem::status(canonical, ec).type();
    // If the type cannot be found out, the read below is left to report why.
    if (!ec && type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory)
        return fail(QuorvaleError::Io(settings::session_local_file_failed_message("read", canonical, "not a regular file")));
    auto bytes = transport::read_file_bytes(canonical);
    if (!bytes) return fail(QuorvaleError::Io(settings::session_local_file_failed_message("read", canonical, bytes.error().message())));
    auto file_url = url::file_url_from_path(canonical.string());
    if (!file_url)
        return fail(QuorvaleError::Io(settings::session_local_file_failed_message("build file url for", canonical, "invalid file path")));
    // Locked only after the slow and fallible steps, so a file that cannot be read leaves the
    // previous response in place.
    auto state = lock_state();
    if (!state) return fail(std::move(state.error()));
    SessionState& s = **state;
    // The file is presented as a response with status 200 and no headers, so callers handle it
    // like one from a server.
    s.response_url = file_url->href();
    s.response_status = 200;
    s.response_headers.clear();
    s.response_content_type.reset();
    // An earlier streamed response must not stay pending beside the new body.
    s.pending_response.reset();
    s.response_content = std::make_shared<const std::string>(std::move(*bytes));
    // Comes last, as in the other methods that replace the response, because it works on the head
    // and body just stored.
    transport::refresh_state_body_encoding(s);
    return response_of(s);
}

// These methods send no body and, unlike get_with_options, do not look for a local file. POST and
// PATCH differ from the rest in that request_loop does not repeat them once the request has gone
// out.
Result<Response> Session::put_with_options(std::string_view u, const SessionRequestOptions& o) const { return request_loop("PUT", u, o, std::nullopt); }
Result<Response> Session::head_with_options(std::string_view u, const SessionRequestOptions& o) const { return request_loop("HEAD", u, o, std::nullopt); }
Result<Response> Session::post_with_options(std::string_view u, const SessionRequestOptions& o) const { return request_loop("POST", u, o, std::nullopt); }
Result<Response> Session::patch_with_options(std::string_view u, const SessionRequestOptions& o) const { return request_loop("PATCH", u, o, std::nullopt); }
Result<Response> Session::delete_with_options(std::string_view u, const SessionRequestOptions& o) const { return request_loop("DELETE", u, o, std::nullopt); }
Result<Response> Session::options_with_options(std::string_view u, const SessionRequestOptions& o) const { return request_loop("OPTIONS", u, o, std::nullopt); }
Result<Response> Session::post_body(std::string_view u, std::string_view body) const {
    // The body counts as present even when it is empty. The default options leave the session's
    // own settings in force.
    return request_loop("POST", u, {}, std::string(body));
}

Result<Response> Session::store_response(std::string_view request_url, http::Response response, const SessionHooks& hooks) const {
    ResponseHead head = take_head(response);
    // Read before the lock is taken: the body may arrive slowly, and other threads would have to
    // wait for it. A failure here leaves the previous response in the state.
    auto body = response.read_body();
    if (!body)
        return fail(QuorvaleError::Http(settings::session_response_body_read_failed_message(transport::shown_url(request_url),
                                                                                           body.error().describe())));
    // The state, the hook event and the result share this one text, so a large body is held once.
    SharedBytes content = std::make_shared<const std::string>(std::move(*body));
    SessionHookEvent event;
    Response result;
    {
        auto state = lock_state();
        if (!state) return fail(std::move(state.error()));
        SessionState& s = **state;
        store_head(s, request_url, std::move(head));
        s.pending_response.reset();
        s.response_content = content;
        transport::refresh_state_body_encoding(s);
        if (!hooks.empty())
            event = SessionHookEvent{std::string(request_url), s.response_url, s.response_headers,
                                     s.response_content_type, s.response_encoding, content, s.response_status};
        // the values this request stored, whatever another thread stores next
        result = response_of(s);
    }
    // Runs after the lock is released, on values of its own, so a hook may call the session
    // without waiting for a lock its own thread holds. With retries the hooks run for each
    // response whose body was read.
    if (!hooks.empty()) transport::run_response_hooks(hooks, std::move(event));
    return result;
}

Result<Response> Session::store_streaming_response(std::string_view request_url, http::Response response) const {
    ResponseHead head = take_head(response);
    auto state = lock_state();
    if (!state) return fail(std::move(state.error()));
    SessionState& s = **state;
    store_head(s, request_url, std::move(head));
    // These belong to the previous response and would otherwise be taken for the body of the new
    // one.
    s.response_content.reset();
    s.response_text.reset();
    s.response_json.reset();
    // The open response is kept so that its body can be read later; until then the result carries
    // an empty content.
    s.pending_response = PendingSessionResponse{std::make_shared<http::Response>(std::move(response)), std::string(request_url)};
    transport::refresh_state_body_encoding(s);
    return response_of(s);
}

Result<Response> Session::response_from_state(bool load_body) const {
    auto state = lock_state();
    if (!state) return fail(std::move(state.error()));
    if (load_body) {
        // The lock is held while the body loads, so two threads cannot read the same pending
        // response at once; others wait until it is in.
        if (auto loaded = transport::ensure_response_body_loaded(**state); !loaded) return fail(std::move(loaded.error()));
    }
    return response_of(**state);
}

// ---- downloads

namespace {

// Writes a download's body into a hidden file beside its target while it arrives, so that
// memory stays flat and the target appears only once the body is whole.
class FileSink final : public http::BodySink {
public:
    // Nothing is created on disk yet; the directory and the file come with the first bytes or with
    // a direct call to open.
    explicit FileSink(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // The same range as the one download_request tests before it finishes a file, and the two must
    // agree; otherwise an error page could land in the file or a good body miss it. The range
    // includes 304, which download_request refuses separately.
    bool accept(std::uint16_t status) override { return status >= 200 && status <= 399; }
    // On false, failure says why; the caller asks for it before it looks at the body.
    bool write(std::string_view bytes) override {
        if (!file_ && !open()) return false;
        if (auto ec = file_->write(bytes)) {
            failure_ = Failure{"write", ec};
            return false;
        }
        return true;
    }

    // The file, created when the body begins (an empty body never begins).
    bool open() {
        std::error_code ec;
        // A directory that already exists is no error here.
        std::filesystem::create_directories(dir_, ec);
        if (ec) {
            failure_ = Failure{"create parent directory", ec};
            return false;
        }
        auto file = fs::PartFile::create(dir_);
        if (!file) {
            failure_ = Failure{"write", file.error()};
            return false;
        }
        file_.emplace(std::move(*file));
        return true;
    }

    struct Failure {
        // Points to a literal. It goes into the message, and download_request also compares it
        // with "write" to decide whether the message names the file or the directory.
        const char* action;
        std::error_code error;
    };
    // Empty until open has succeeded, which is how download_request tells a streamed body from one
    // it must still write.
    std::optional<fs::PartFile>& file() { return file_; }
    const std::optional<Failure>& failure() const { return failure_; }

private:
    std::filesystem::path dir_;
    std::optional<fs::PartFile> file_;
    std::optional<Failure> failure_;
};

// A bare "a.txt" has no parent, and an empty path cannot be created as a directory, so "." stands
// in for it.
std::filesystem::path parent_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

Result<std::string> Session::download_request(std::string_view address, const SessionRequestOptions& options,
                                              const std::optional<std::filesystem::path>& target) const {
    auto context = request_context(&options);
    if (!context) return fail(std::move(context.error()));
    const SessionRequestContext& c = *context;
    // The file is written where it will stay, so the directory is known before the request.
    std::filesystem::path dir;
    // The path that is really written. Messages and the returned text use target instead, the name
    // the caller knows.
    std::optional<std::filesystem::path> write_to;
    if (target) {
        auto behind = fs::file_behind(*target);
        if (!behind)
            return fail(QuorvaleError::Io(settings::session_download_file_failed_message("write", *target, behind.error().message())));
        write_to = std::move(*behind);
        // Refused before anything is fetched; a download never takes the place of a FIFO or a
        // device such as /dev/null.
        if (fs::is_special_file(*write_to))
            return fail(QuorvaleError::Io(
                settings::session_download_file_failed_message("write", *target, fs::not_a_regular_file().message())));
        dir = parent_of(*write_to);
    } else {
        // Without a target only the directory is known now; the name comes from the response. The
        // lock lasts just for this copy.
        auto state = lock_state();
        if (!state) return fail(std::move(state.error()));
        dir = (*state)->download_path;
    }
    const RequestDeadline deadline(c);
    for (std::size_t attempt = 0; attempt <= c.retry_times; ++attempt) {
        auto last = [&] { return attempt == c.retry_times || !deadline.room_after(c.retry_interval_millis); };
        auto to_send = transport::append_query_params(address, c.params);
        if (!to_send) return fail(std::move(to_send.error()));
        auto headers = transport::effective_request_headers(c.headers, c.previous_url, *to_send);
        if (!headers) return fail(std::move(headers.error()));
        http::Request request;
        request.url = *to_send;
        // The file is saved as it was served: a "file.tar.gz" sent with Content-Encoding gzip stays
        // compressed, as the name says.
        request.decode_content = false;
        transport::apply_request_options(request, c.user_agent, std::move(*headers), c.auth, deadline.left());
        // Hooks are handed the whole body, so with hooks it is read into memory.
        FileSink sink(dir);
        // The request only borrows the sink, which lives until the end of this round. Each attempt
        // has a new one, so bytes from a broken transfer never mix with those of the next.
        if (c.hooks.empty()) request.sink = &sink;
        auto sent = c.client->client.send(std::move(request));
        if (!sent) {
            auto error = send_error("GET", *to_send, sent.error());
            // No test for whether the request was already sent is needed, unlike in request_loop,
            // because a GET may be repeated.
            if (sent.error().permanent || timed_out(sent.error()) || platform::runtime::interrupted() || last())
                return fail(std::move(error));
        } else {
            ResponseHead head = take_head(*sent);
            const std::string suggested =
                cookies::suggested_session_download_filename(head.content_disposition, *to_send, head.final_url);
            // The name from the response is used only if the caller gave none: with dir "/tmp" and
            // the suggestion "report.pdf" the path is "/tmp/report.pdf".
            const std::filesystem::path path = write_to ? *write_to : dir / suggested;
            auto body = sent->read_body();
            // Asked before the body's own error, so that a full disk or a missing permission is
            // reported as such and not as a failed transfer. Neither case is repeated.
            if (const auto& failure = sink.failure())
                return fail(QuorvaleError::Io(settings::session_download_file_failed_message(
                    failure->action, std::string_view(failure->action) == "write" ? path : dir, failure->error.message())));
            if (!body)
                return fail(QuorvaleError::Http(settings::session_response_body_read_failed_message(transport::shown_url(*to_send),
                                                                                                   body.error().describe())));
            SharedBytes content = std::make_shared<const std::string>(std::move(*body));
            std::string final_url = head.final_url.empty() ? *to_send : head.final_url;
            // Runs for error responses too, once for each attempt whose body was read, and with no
            // lock held. No encoding is passed, since the body was not decoded.
            transport::run_response_hooks(c.hooks, SessionHookEvent{*to_send, final_url, head.headers, head.content_type,
                                                                    std::nullopt, content, head.status});
            // "Not modified" says the copy the caller has is current; it carries no body, and
            // an empty file in place of that copy would be no download at all. Asking again
            // gets the same answer.
            if (head.status == 304)
                return fail(QuorvaleError::Http(settings::download_request_status_text(head.status, transport::shown_url(*to_send))));
            if (head.status >= 200 && head.status <= 399) {
                if (!sink.file()) {
                    // Not streamed (empty, or read for the hooks): written now.
                    if (!sink.open())
                        return fail(QuorvaleError::Io(settings::session_download_file_failed_message(
                            sink.failure()->action, dir, sink.failure()->error.message())));
                    if (auto ec = sink.file()->write(*content))
                        return fail(QuorvaleError::Io(settings::session_download_file_failed_message("write", path, ec.message())));
                }
                // The last argument tells whether the caller named the path; only then may an
                // existing file be replaced.
                return finish_download(*to_send, head.final_url, suggested, head.content_type, head.status,
                                       *sink.file(), path, target ? *target : path, target.has_value());
            }
            // Unlike request_loop, a bad status ends as an error. With retry_times 2, a 404 is
            // asked for up to three times first.
            if (platform::runtime::interrupted() || last())
                return fail(QuorvaleError::Http(settings::download_request_status_text(head.status, transport::shown_url(*to_send))));
        }
        sleep_ms(c.retry_interval_millis);
    }
    return fail(QuorvaleError::Http(settings::localized(settings::fixed_text::session_download_retry_loop_exited)));
}

Result<std::string> Session::finish_download(const std::string& request_url, const std::string& final_url,
                                             const std::string& suggested, const std::optional<std::string>& content_type,
                                             std::uint16_t status, fs::PartFile& file, const std::filesystem::path& path,
                                             const std::filesystem::path& named, bool replace) const {
    // Taken before the file is placed, for the record below.
    const std::uint64_t size = file.size();
    // A name the server chose never replaces an existing file; a path the caller named does.
    auto placed = file.place(path, replace ? fs::Clash::Overwrite : fs::Clash::Rename);
    if (!placed) return fail(QuorvaleError::Io(settings::session_download_file_failed_message("write", named, placed.error().message())));
    // Under Clash::Rename the file may end up under a name other than path, and then the real
    // place is reported. If it is path itself, the caller's own name for it is shown.
    const std::filesystem::path& saved = **placed == path ? named : **placed;
    std::string shown = settings::path_text(saved);
    std::string last = saved.filename().string();
    // The file name is recorded as saved only if utf8_lossy leaves it unchanged, that is, if it is
    // valid UTF-8; otherwise the suggested name takes its place.
    SessionDownload record{request_url,
                           final_url.empty() ? request_url : final_url,
                           shown,
                           platform::text::utf8_lossy(last) == last ? last : suggested,
                           content_type,
                           size,
                           status};
    // The file is in place before the record is written, so a record never speaks of a file still
    // arriving. If two downloads run at once, the one that finishes last leaves its record.
    auto state = lock_state();
    if (!state) return fail(std::move(state.error()));
    (*state)->download = std::move(record);
    return shown;
}

Result<std::string> Session::download_to(std::string_view address, const std::filesystem::path& path) const {
    // "dir/", "." or "..": a directory, where a file name is wanted
    const auto name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return fail(QuorvaleError::Io(settings::session_download_target_not_a_file_message(path)));
    auto normalized = cookies::normalize_session_download_path(path);
    if (!normalized) return fail(std::move(normalized.error()));
    return download_request(address, {}, *normalized);
}

// ---- setters

Result<void> Session::set_user_agent(SessionUserAgentInput user_agent) const {
    // Checked before the lock, so a refused text leaves the old one in force. The client need not
    // be rebuilt, because the user agent is added to each request from its context.
    if (auto checked = check_header_field("User-Agent", user_agent.text); !checked) return checked;
    auto state = lock_state();
    if (!state) return fail(std::move(state.error()));
    (*state)->user_agent = std::move(user_agent.text);
    return {};
}

Result<void> Session::set_download_path(const std::filesystem::path& path) const {
    // A relative path is fixed against the current directory now, so a later change of directory
    // does not move the downloads.
    auto normalized = cookies::normalize_session_download_path(path);
    if (!normalized) return fail(std::move(normalized.error()));
    auto state = lock_state();
    if (!state) return fail(std::move(state.error()));
    (*state)->download_path = std::move(*normalized);
    return {};
}

Result<void> Session::set_max_redirects(std::optional<std::size_t> max_redirects) const {
    auto state = lock_state();
    if (!state) return fail(std::move(state.error()));
    (*state)->max_redirects = max_redirects;
    // The redirect limit is not part of the request context, so it takes effect only through a new
    // client. Requests under way keep the old client through their shared pointer.
    return transport::rebuild_session_client(**state);
}

Result<void> Session::set_header(std::string_view name, std::string_view value) const {
    if (auto checked = check_header_field(name, value); !checked) return checked;
    auto state = lock_state();
    if (!state) return fail(std::move(state.error()));
    // Takes effect with the next request, whose context merges these headers with its own.
    transport::upsert_header_map((*state)->headers, std::string(name), std::string(value));
    return {};
}

Result<void> Session::set_stream(bool stream) const {
    auto state = lock_state();
    // Only the default changes: a request whose options set stream keeps its choice, and one with
    // hooks still reads the whole body.
    if (!state) return fail(std::move(state.error()));
    (*state)->stream = stream;
    return {};
}

Result<void> Session::set_verify(bool verify) const {
    auto state = lock_state();
    if (!state) return fail(std::move(state.error()));
    (*state)->verify = verify;
    return transport::rebuild_session_client(**state);
}

Result<void> Session::set_timeout(std::uint64_t timeout_secs) const {
    auto state = lock_state();
    if (!state) return fail(std::move(state.error()));
    (*state)->timeout_secs = timeout_secs;
    // Needed because RequestDeadline falls back to the time-out stored with the client and not to
    // the one in the state.
    return transport::rebuild_session_client(**state);
}

// Splits a Cookie header such as "a=1; b=2" and stores each piece as a cookie of its own, scoped
// by the address. A piece like "Path=/x" would therefore become a cookie named Path and not an
// attribute.
Result<void> Session::set_cookie_header(std::string_view address, std::string_view cookie_header) const {
    auto parsed = url::parse_with_error(address);
    if (!parsed) return fail(QuorvaleError::Http(settings::invalid_url_message(transport::shown_url(address), parsed.error().text)));
    // The jar has its own lock, so the state lock is needed only to fetch the pointer.
    std::shared_ptr<SessionCookieJar> jar;
    {
        auto state = lock_state();
        if (!state) return fail(std::move(state.error()));
        jar = (*state)->cookie_jar;
    }
    std::string_view rest = cookie_header;
    for (;;) {
        auto semi = rest.find(';');
        std::string_view piece = platform::text::trim(rest.substr(0, semi));
        if (!piece.empty()) jar->add_cookie_str(piece, *parsed);
        // Tested after the piece is stored, so the last one, which no semicolon follows, is not
        // lost. A blank header stores nothing.
        if (semi == std::string_view::npos) break;
        rest = rest.substr(semi + 1);
    }
    return {};
}

}  // namespace quorvale::session
