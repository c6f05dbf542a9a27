/*
 * Keeps the settings, the HTTP client built from them, the cookie jar and the last response in one
 * SessionState behind a mutex, reached from outside through the StateGuard that lock_state()
 * returns. The short verb calls forward to their _with_options forms with empty options, and a
 * call answers with a Response that stands apart from the lock. Copies of a Session point at the
 * same state, so a setting changed through one is seen by the others. That is also why the setters
 * can be const. Failures come back as a Result.
 */
#pragma once
// The browserless HTTP session: a handle on one shared, mutable state.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "document/document.hpp"
#include "error.hpp"
#include "locator/lookup_config.hpp"
#include "platform/http/client.hpp"
#include "session/cookies.hpp"
#include "session/types.hpp"

namespace boost::json {
class value;
}

namespace quorvale::platform::fs {
class PartFile;
}

namespace quorvale::session {

// Pairs a client with the timeout it was built from, so whoever holds the pointer still has a
// matching pair after the state's own timeout_secs has changed.
struct SessionClient {
    platform::http::Client client;
    std::uint64_t timeout_secs = 0;
};

// A response whose body has not been read yet. The URL is kept beside it so that a failed read can
// say which request it belonged to.
struct PendingSessionResponse {
    std::shared_ptr<platform::http::Response> response;
    std::string url;
};

// Read and write it only with the session mutex held. The client copies the redirect limit,
// proxies, cert, timeout, verify and system_proxies when it is built, so a change to one of these
// takes effect only after transport::rebuild_session_client.
struct SessionState {
    // configuration
    std::optional<std::size_t> max_redirects;
    HeaderMap headers;
    ParamList params;
    SessionHooks hooks;
    std::optional<std::string> user_agent;
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    std::optional<Credentials> auth;
    std::optional<SessionCert> cert;
    std::uint64_t timeout_secs = 10;
    std::size_t retry_times = 3;
    std::uint64_t retry_interval_millis = 2000;
    bool verify = true;
    bool stream = false;
    bool system_proxies = true;
    std::filesystem::path download_path;

    // resources
    std::shared_ptr<SessionCookieJar> cookie_jar;
    // Replaced whole, not edited: a rebuild stores a new object here, and a request that copied
    // the old pointer can finish on the old client.
    std::shared_ptr<const SessionClient> client;
    std::optional<SessionDownload> download;

    // last response
    std::optional<std::string> response_url;
    std::optional<std::uint16_t> response_status;
    HeaderList response_headers;
    std::optional<std::string> response_content_type;
    std::optional<std::string> response_encoding;
    // Null means that no body is loaded; an empty body is a pointer to an empty string.
    // ensure_response_body_loaded relies on the difference.
    SharedBytes response_content;
    // May point to the same string as response_content, when the body is already well-formed
    // UTF-8.
    SharedText response_text;
    // Null when the text is not JSON. A body of `null` gives a pointer to a JSON null instead.
    std::shared_ptr<const boost::json::value> response_json;
    // Emptied by ensure_response_body_loaded before it reads, so one response is read at most
    // once.
    std::optional<PendingSessionResponse> pending_response;
};

// Body and text are shared pointers, so this stays valid when a later request overwrites the
// session's last response.
struct Response {
    std::optional<std::string> url;
    std::optional<std::uint16_t> status;
    HeaderList headers;
    std::optional<std::string> content_type;
    std::optional<std::string> encoding;
    SharedBytes content;
    SharedText text;

    // Redirect codes count as success: 304 gives true, 404 gives false, and so does a missing
    // status.
    bool is_success() const { return status && *status >= 200 && *status <= 399; }
    // The text (shared, not copied) with the response URL as base.
    Document document() const { return Document{text ? text : share_text(std::string()), share_text(url)}; }
};

// Holds its settings as its own values, so using them needs no lock. The shared client pointer
// keeps that client alive even if the session swaps in another meanwhile.
struct SessionRequestContext {
    std::optional<std::uint64_t> timeout_secs;
    HeaderList headers;
    ParamList params;
    SessionHooks hooks;
    std::optional<std::string> user_agent;
    std::optional<std::string> previous_url;
    std::optional<Credentials> auth;
    std::shared_ptr<const SessionClient> client;
    std::size_t retry_times = 0;
    std::uint64_t retry_interval_millis = 0;
    bool stream = false;
};

// The locked state; the lock is released when the guard goes.
class StateGuard {
public:
    // The pointer is good only while the guard lives; one kept longer would reach the state
    // without the lock.
    SessionState* operator->() const { return state_; }
    SessionState& operator*() const { return *state_; }

private:
    // The constructor is private so that only Session can pair a lock with the state it protects.
    friend class Session;
    StateGuard(std::unique_lock<std::mutex> lock, SessionState* state) : lock_(std::move(lock)), state_(state) {}
    // Makes the guard movable but not copyable. std::mutex is not recursive, so a thread must drop
    // its guard before it calls anything that locks the same session.
    std::unique_lock<std::mutex> lock_;
    // Not an owner: the guard must not outlive the last Session that shares this state.
    SessionState* state_;
};

class Session {
public:
    static Result<Session> create(SessionOptions options);

    Result<StateGuard> lock_state() const;
    // Takes no lock, because the configuration belongs to the handle and not to the shared state.
    // The reference lives as long as this Session.
    const element::SharedElementsOneConfig& element_config() const { return element_config_; }

    Result<Response> get(std::string_view url) const { return get_with_options(url, {}); }
    Result<Response> put(std::string_view url) const { return put_with_options(url, {}); }
    Result<Response> head(std::string_view url) const { return head_with_options(url, {}); }
    Result<Response> post(std::string_view url) const { return post_with_options(url, {}); }
    Result<Response> patch(std::string_view url) const { return patch_with_options(url, {}); }
    // The underscore is there because delete is a C++ keyword.
    Result<Response> delete_(std::string_view url) const { return delete_with_options(url, {}); }
    Result<Response> options(std::string_view url) const { return options_with_options(url, {}); }

    Result<Response> get_with_options(std::string_view url, const SessionRequestOptions& options) const;
    Result<Response> put_with_options(std::string_view url, const SessionRequestOptions& options) const;
    Result<Response> head_with_options(std::string_view url, const SessionRequestOptions& options) const;
    Result<Response> post_with_options(std::string_view url, const SessionRequestOptions& options) const;
    Result<Response> patch_with_options(std::string_view url, const SessionRequestOptions& options) const;
    Result<Response> delete_with_options(std::string_view url, const SessionRequestOptions& options) const;
    Result<Response> options_with_options(std::string_view url, const SessionRequestOptions& options) const;
    Result<Response> post_body(std::string_view url, std::string_view body) const;

    Result<SessionRequestContext> request_context(const SessionRequestOptions* options) const;
    Result<Response> response_from_state(bool load_body) const;

    // Downloads; the written path as text.
    Result<std::string> download_request(std::string_view url, const SessionRequestOptions& options,
                                         const std::optional<std::filesystem::path>& target) const;
    Result<std::string> download_to(std::string_view url, const std::filesystem::path& path) const;

    // Setters.
    Result<void> set_user_agent(SessionUserAgentInput user_agent) const;
    Result<void> set_download_path(const std::filesystem::path& path) const;
    Result<void> set_max_redirects(std::optional<std::size_t> max_redirects) const;
    Result<void> set_header(std::string_view name, std::string_view value) const;
    Result<void> set_stream(bool stream) const;
    Result<void> set_verify(bool verify) const;
    Result<void> set_timeout(std::uint64_t timeout_secs) const;
    Result<void> set_cookie_header(std::string_view url, std::string_view cookie_header) const;

private:
    // Mutex and state live in one allocation, so handles that share the state necessarily share
    // its lock.
    struct Shared {
        std::mutex mutex;
        SessionState state;
    };
    Session(std::shared_ptr<Shared> shared, element::SharedElementsOneConfig config)
        : shared_(std::move(shared)), element_config_(std::move(config)) {}

    Result<Response> request_loop(std::string_view method, std::string_view url, const SessionRequestOptions& options,
                                  const std::optional<std::string>& body) const;
    Result<Response> get_local_file(const std::filesystem::path& path) const;
    Result<Response> store_response(std::string_view request_url, platform::http::Response response,
                                    const SessionHooks& hooks) const;
    Result<Response> store_streaming_response(std::string_view request_url, platform::http::Response response) const;
    // Gives the written file its name and records the download: `path` is where it goes,
    // `named` what the caller named (a symlink to `path`, or `path` itself).
    Result<std::string> finish_download(const std::string& request_url, const std::string& final_url,
                                        const std::string& suggested, const std::optional<std::string>& content_type,
                                        std::uint16_t status, platform::fs::PartFile& file,
                                        const std::filesystem::path& path, const std::filesystem::path& named,
                                        bool replace) const;

    // A const method may still change what this points to; const covers only the pointer.
    std::shared_ptr<Shared> shared_;
    element::SharedElementsOneConfig element_config_;
};

}  // namespace quorvale::session
