#pragma once
// Between the session and the blocking HTTP client: building the client, the headers, query
// parameters and options of a request, local files, and the text of a stored body.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "error.hpp"
#include "platform/http/client.hpp"
#include "session/types.hpp"

namespace quorvale::session {

class SessionCookieJar;
struct SessionState;

namespace transport {

Result<platform::http::Client> build_session_client(const SessionClientOptions& options,
                                                    std::shared_ptr<SessionCookieJar> jar);
// On failure the state keeps its old client.
Result<void> rebuild_session_client(SessionState& state);

void upsert_header_map(HeaderMap& map, std::string name, std::string value);
HeaderList merge_request_headers(const HeaderMap& session_headers, const HeaderList& request_headers);
// The Referer rule: an empty caller Referer suppresses it; else what a browser shows of the
// previous URL (all of it on its own origin, its origin on another http(s) one, nothing from
// https to http or from a local file); with no previous URL, the request's origin. Never
// carries user name, password or fragment.
Result<HeaderList> effective_request_headers(const HeaderList& headers, const std::optional<std::string>& previous_url,
                                             std::string_view request_url);
Result<std::string> append_query_params(std::string_view url_text, const ParamList& params);
// `time_left`: what is left of the request's one time-out, for this attempt.
void apply_request_options(platform::http::Request& request, const std::optional<std::string>& user_agent,
                           HeaderList headers, const std::optional<Credentials>& auth,
                           std::chrono::milliseconds time_left);
void run_response_hooks(const SessionHooks& hooks, SessionHookEvent event);
// A local path, nothing when the text is not local, or an Io error for a bad file URL.
Result<std::optional<std::filesystem::path>> resolve_local_file_path(std::string_view url_text);
Result<void> ensure_response_body_loaded(SessionState& state);
void refresh_state_body_encoding(SessionState& state);
std::optional<std::string> declared_content_type_encoding(const std::optional<std::string>& content_type);

// "name=value[; Domain=d][; Path=p]", every part trimmed.
std::string cookie_assignment(std::string_view name, std::string_view value, const std::optional<std::string>& domain,
                              const std::optional<std::string>& path);

// The whole file, read with one descriptor (a directory fails with EISDIR).
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

// Saturates: a time-out past the clock's range is the longest one it holds.
std::chrono::milliseconds seconds_to_ms(std::uint64_t secs);

// The URL text with a password replaced by "***", for error texts.
std::string shown_url(std::string_view url_text);

}  // namespace transport
}  // namespace quorvale::session
