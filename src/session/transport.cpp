/*
 * Turns session settings into an HTTP client and request parts, and response bytes into text and
 * JSON. SessionClientOptions is taken from new options or from a live state, and
 * build_session_client makes the client from it. Other functions merge headers, choose the Referer
 * and extend the query. Once a body is there, ensure_response_body_loaded stores it and
 * refresh_state_body_encoding derives encoding, text and JSON from it. The functions that take a
 * SessionState lock nothing themselves, so the caller must already have exclusive access. URLs go
 * into error messages through shown_url, which masks their password.
 */
#include "session/transport.hpp"

#include "platform/text/ascii.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/text/encoding.hpp"
#include "platform/text/unicode.hpp"
#include "platform/url/url.hpp"
#include "session/cookies.hpp"
#include "session/session.hpp"
#include "settings.hpp"

namespace quorvale::session {

// The values are positional and must follow the member order of SessionClientOptions. Swapping the
// two proxies would still compile, as they have the same type.
SessionClientOptions SessionClientOptions::from(const SessionOptions& o) {
    return {o.max_redirects, o.http_proxy, o.https_proxy, o.cert, o.timeout_secs, o.verify, o.system_proxies};
}

// Must carry the same settings as the overload above; one left out here would be lost whenever the
// client is rebuilt from the state.
SessionClientOptions SessionClientOptions::from(const SessionState& s) {
    return {s.max_redirects, s.http_proxy, s.https_proxy, s.cert, s.timeout_secs, s.verify, s.system_proxies};
}

namespace transport {

namespace http = platform::http;
namespace url = platform::url;
using platform::text::trim;

namespace {

constexpr bool iequals(std::string_view a, std::string_view b) { return platform::text::ascii_iequals(a, b); }

// Swaps the error code for its message, which is what the certificate errors below put in their
// text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(bytes.error().message());
    return std::move(*bytes);
}

}  // namespace

std::chrono::milliseconds seconds_to_ms(std::uint64_t secs) {
    // Clamping before the multiplication keeps it from overflowing. 10 seconds gives 10000 ms,
    // while with a 64-bit count anything above 9223372036854775 seconds is held at that value.
    constexpr std::uint64_t cap = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()) / 1000;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(secs, cap) * 1000));
}

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor from passing to a program started by another thread
    // meanwhile. A directory may open here, but its read then fails, so it comes back as an error.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::string out;
    char buf[65536];
    std::error_code ec;
    // A file larger than memory is a read failure, and its descriptor is closed all the same.
    try {
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            // A signal can interrupt a read before any byte has arrived; nothing is lost, so it is
            // tried again.
            if (n < 0 && errno == EINTR) continue;
            // errno is saved at once, because the close further down may overwrite it. A read
            // error discards what was read so far, so the caller gets the whole file or an error.
            if (n < 0) ec = std::error_code(errno, std::generic_category());
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        out = std::string();
        ec = std::make_error_code(std::errc::not_enough_memory);
    }
    ::close(fd);
    if (ec) return std::unexpected(ec);
    return out;
}

std::string shown_url(std::string_view url_text) { return http::mask_url_password(url_text); }

namespace {
// a refused proxy is shown on one line, whatever it holds
std::string shown_proxy(std::string_view proxy) {
    std::string out;
    for (char c : shown_url(proxy)) http::append_shown(out, c);
    return out;
}
}  // namespace

// Reads the certificate files on each call, so a rebuild can fail if they have since moved or
// changed. The first failure ends it, and no half-configured client comes back.
Result<http::Client> build_session_client(const SessionClientOptions& o, std::shared_ptr<SessionCookieJar> jar) {
    http::ClientOptions options;
    options.cookies = std::move(jar);
    options.timeout = seconds_to_ms(o.timeout_secs);
    options.system_proxies = o.system_proxies;
    // each proxy on its own, so the error names which one
    for (auto [text, word, slot] : {std::tuple{&o.http_proxy, "http", &options.http_proxy},
                                    std::tuple{&o.https_proxy, "https", &options.https_proxy}}) {
        // An absent proxy leaves its slot unset. A given one is checked before it is copied, so a
        // malformed proxy is refused here and not at the first request. `text` points to an
        // optional, hence the double star for the string.
        if (!*text) continue;
        auto check = http::check_proxy(**text);
        if (!check)
            return fail(QuorvaleError::Http(settings::invalid_session_proxy_message(word, shown_proxy(**text), check.error().message)));
        *slot = **text;
    }
    // The session says whether to check and the client whether to skip checking, so the flag is
    // inverted: verify = true gives accept_invalid_certs = false.
    options.accept_invalid_certs = !o.verify;
    if (o.cert) {
        auto cert = read_whole_file(o.cert->cert);
        if (!cert) return fail(QuorvaleError::Io(settings::session_cert_read_failed_message("cert", o.cert->cert, cert.error())));
        std::string pem = std::move(*cert);
        // In the other form the cert file alone is what from_pem gets to read.
        if (o.cert->form == SessionCert::Form::CertAndKey) {
            auto key = read_whole_file(o.cert->key);
            if (!key) return fail(QuorvaleError::Io(settings::session_cert_read_failed_message("key", o.cert->key, key.error())));
            // Without a line break the certificate's END line and the key's BEGIN line would run
            // together, and PEM needs each on its own line.
            if (pem.empty() || pem.back() != '\n') pem += '\n';
            pem += *key;
        }
        auto identity = http::Identity::from_pem(pem);
        std::fill(pem.begin(), pem.end(), '\0');
        if (!identity) return fail(QuorvaleError::Http(settings::session_identity_parse_failed_message(identity.error().message)));
        options.identity = std::move(*identity);
    }
    // Unset leaves the default of ClientOptions in place; 0 is a real value and is passed on.
    if (o.max_redirects) options.max_redirects = *o.max_redirects;
    auto client = http::Client::build(std::move(options));
    if (!client) return fail(QuorvaleError::Http(settings::session_client_build_failed_message(client.error().message)));
    return *client;
}

// Builds first and stores last, so after a failure the state still has its old client. The changed
// setting is not rolled back here; that is up to the caller. Passing the same jar carries the
// cookies over to the new client.
Result<void> rebuild_session_client(SessionState& state) {
    auto client = build_session_client(SessionClientOptions::from(state), state.cookie_jar);
    if (!client) return fail(std::move(client.error()));
    state.client = std::make_shared<const SessionClient>(SessionClient{std::move(*client), state.timeout_secs});
    return {};
}

// Removes each entry of that name, whatever its case, then appends, so one is left with the newest
// spelling: setting "accept" over "Accept" leaves just "accept", at the end. The name is moved
// only after the comparison has used it.
void upsert_header_map(HeaderMap& map, std::string name, std::string value) {
    std::erase_if(map, [&](const HeaderPair& e) { return iequals(e.first, name); });
    map.emplace_back(std::move(name), std::move(value));
}

HeaderList merge_request_headers(const HeaderMap& session_headers, const HeaderList& request_headers) {
    HeaderList out(session_headers.begin(), session_headers.end());
    for (const auto& pair : request_headers) {
        // Searches the growing output, so a request header replaces the session's in place and a
        // repeated request name overrides its earlier self. Session A:1 with request a:2, B:3, b:4
        // gives a:2, b:4.
        auto it = std::find_if(out.begin(), out.end(), [&](const HeaderPair& e) { return iequals(e.first, pair.first); });
        if (it != out.end()) *it = pair;
        else out.push_back(pair);
    }
    return out;
}

// A Referer given by the caller wins over the computed one, and an empty one means that none is
// sent.
Result<HeaderList> effective_request_headers(const HeaderList& headers, const std::optional<std::string>& previous_url,
                                             std::string_view request_url) {
    HeaderList out;
    bool has_referer = false;
    for (const auto& pair : headers) {
        if (iequals(pair.first, "referer")) {
            // Set before the empty value is dropped; otherwise a caller who asked for no Referer
            // would get the default one.
            has_referer = true;
            if (pair.second.empty()) continue;
        }
        out.push_back(pair);
    }
    if (has_referer) return out;
    if (previous_url && !previous_url->empty()) {
        // As a browser's default policy shows the previous page: whole to its own origin, only
        // its origin to another, nothing from https to http or from what has no web origin (a
        // local file); its query may hold what no other site is to see.
        auto previous = url::parse(*previous_url);
        auto request = url::parse(request_url);
        if (previous && request)
            if (auto shown = http::shown_referer(*previous, *request)) out.emplace_back("Referer", std::move(*shown));
        // Returns even when nothing was added: with a previous page known, a withheld Referer must
        // not be replaced by the request's own origin. A URL that does not parse also just means
        // no Referer here.
        return out;
    }
    auto parsed = url::parse_with_error(request_url);
    if (!parsed) return fail(QuorvaleError::Http(settings::invalid_url_message(shown_url(request_url), parsed.error().text)));
    if (parsed->has_host()) out.emplace_back("Referer", parsed->scheme() + "://" + parsed->host());
    return out;
}

Result<std::string> append_query_params(std::string_view url_text, const ParamList& params) {
    // The text goes back untouched and unparsed, so a malformed URL is not noticed here.
    if (params.empty()) return std::string(url_text);
    auto parsed = url::parse_with_error(url_text);
    if (!parsed) return fail(QuorvaleError::Http(settings::invalid_url_message(shown_url(url_text), parsed.error().text)));
    std::string query = parsed->query().value_or("");
    std::string added = url::form_urlencode(params);
    // Parameters already in the URL stay and come first: ?a=1 with b=2 added becomes ?a=1&b=2.
    query = query.empty() ? added : query + "&" + added;
    parsed->set_search(query);
    return parsed->href();
}

// Appends without comparing names, so overrides must be settled beforehand, as
// merge_request_headers does.
void apply_request_options(http::Request& request, const std::optional<std::string>& user_agent, HeaderList headers,
                           const std::optional<Credentials>& auth, std::chrono::milliseconds time_left) {
    if (user_agent) request.headers.emplace_back("User-Agent", *user_agent);
    if (request.headers.empty()) request.headers = std::move(headers);
    else request.headers.insert(request.headers.end(), std::make_move_iterator(headers.begin()),
                                std::make_move_iterator(headers.end()));
    if (auth) request.basic_auth = *auth;
    request.timeout = time_left;
}

// Runs the hooks one after another in list order, passing over null pointers and empty functions.
// A hook that locks the session would deadlock if its caller still held the session mutex.
void run_response_hooks(const SessionHooks& hooks, SessionHookEvent event) {
    for (const auto& hook : hooks) {
        if (hook && *hook) (*hook)(event);
    }
}

// Has three outcomes: an error for an unusable file URL, a path, or an empty optional for text
// that names nothing on disk. A file URL is not checked for existence, while plain text counts as
// local only if stat finds it. Directories pass too, and relative text is looked up from the
// working directory.
Result<std::optional<std::filesystem::path>> resolve_local_file_path(std::string_view url_text) {
    if (url_text.size() >= 7 && url_text.starts_with("file://")) {
        auto parsed = url::parse_with_error(url_text);
        if (!parsed) return fail(QuorvaleError::Io(settings::invalid_file_url_message(shown_url(url_text), parsed.error().text)));
        std::string host = parsed->hostname();
        if (!(host.empty() || host == "localhost")) return fail(QuorvaleError::Io(settings::invalid_file_url_message(shown_url(url_text))));
        auto path = url::path_from_file_url(*parsed);
        if (!path) return fail(QuorvaleError::Io(settings::invalid_file_url_message(shown_url(url_text))));
        return std::optional<std::filesystem::path>(*path);
    }
    // stat itself, rather than through a filesystem::path: this runs before every GET. The
    // system reads a path only up to a NUL, so a text holding one names no file (not the one
    // its first part names).
    const std::string text(url_text);
    // The struct keyword is needed because the type and the function are both called stat.
    struct ::stat st{};
    if (!text.empty() && text.find('\0') == std::string::npos && ::stat(text.c_str(), &st) == 0)
        return std::optional<std::filesystem::path>(text);
    // Still a success: it says "not a local file", so the caller can go on to treat the text as a
    // web address.
    return std::optional<std::filesystem::path>();
}

Result<void> ensure_response_body_loaded(SessionState& state) {
    // Loading twice is harmless: a body already present, or nothing pending, ends the call with
    // success.
    if (state.response_content || !state.pending_response) return {};
    // Taken out of the state before reading, since a body can be consumed only once. After a
    // failed read response_content stays null and there is nothing left to retry.
    PendingSessionResponse pending = std::move(*state.pending_response);
    state.pending_response.reset();
    auto body = pending.response->read_body();
    if (!body)
        return fail(QuorvaleError::Http(settings::session_response_body_read_failed_message(shown_url(pending.url), body.error().describe())));
    // Has to be stored before the refresh, which works from response_content.
    state.response_content = std::make_shared<const std::string>(std::move(*body));
    refresh_state_body_encoding(state);
    return {};
}

// Gives the first non-empty charset parameter, lower-cased and without quotes: text/html;
// Charset="UTF-8" gives utf-8. The label is not checked against known encodings here.
std::optional<std::string> declared_content_type_encoding(const std::optional<std::string>& content_type) {
    if (!content_type) return std::nullopt;
    std::string_view rest = *content_type;
    auto semi = rest.find(';');
    while (semi != std::string_view::npos) {
        rest = rest.substr(semi + 1);
        // Moves on before the continue statements below; otherwise a parameter without "=" would
        // be examined for ever. For the last parameter this is npos, and the substr then takes the
        // rest.
        semi = rest.find(';');
        std::string_view piece = trim(rest.substr(0, semi));
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        if (!iequals(trim(piece.substr(0, eq)), "charset")) continue;
        std::string_view value = trim(piece.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
        while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
        if (!value.empty()) return platform::text::ascii_lower(value);
    }
    return std::nullopt;
}

namespace {

// Can the text be one JSON value? Most bodies are not, and say so in their first byte, before
// a parser is set up.
bool may_be_json(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos) return false;
    const char c = text[first];
    // These can open an object, array, string, number, true, false or null. It is only a filter:
    // <html> stops here, while "true story" passes and is turned down by the parser.
    return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// Media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::string_view content_type) {
    // Without a semicolon find gives npos and the whole value is kept. Text/HTML; charset=x
    // becomes text/html.
    return platform::text::ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
}

// A body without a usable declared charset that is no UTF-8 would come out as U+FFFD wherever
// it has a non-ASCII character. Its byte-order mark, or for HTML the encoding its <meta>
// declares (as a browser reads the page), names the encoding it is written in.
std::optional<std::string> undeclared_encoding(const SessionState& state) {
    // Needs a loaded body; both callers check the pointer first.
    const std::string& body = *state.response_content;
    std::optional<std::string_view> encoding;
    // A byte-order mark outranks a <meta> declaration, so the page is scanned only when there is
    // none.
    if (auto bom = platform::text::sniff_bom(body)) {
        encoding = bom->encoding;
    } else {
        const std::string type = state.response_content_type ? media_type(*state.response_content_type) : "";
        // A missing type is treated as possible HTML. In any other type, such as text/plain, a
        // <meta> tag is just content and declares nothing.
        if (type.empty() || type == "text/html" || type == "application/xhtml+xml")
            encoding = platform::text::prescan_meta_encoding(body);
    }
    if (!encoding) return std::nullopt;
    return platform::text::ascii_lower(*encoding);
}

}  // namespace

// Call it whenever the body or its content type changes, because encoding, text and JSON are all
// derived from these two. A charset in the header comes first, then well-formed UTF-8, then a
// byte-order mark or <meta>.
void refresh_state_body_encoding(SessionState& state) {
    auto label = declared_content_type_encoding(state.response_content_type);
    std::optional<bool> valid;  // is the body well-formed UTF-8? asked at most once
    auto valid_utf8 = [&] {
        if (!valid) valid = platform::text::is_valid_utf8(*state.response_content);
        return *valid;
    };
    if (!label && state.response_content) {
        // The UTF-8 test comes before the <meta> scan, so a page that declares another encoding
        // but holds well-formed UTF-8 is read as UTF-8.
        label = valid_utf8() ? std::optional<std::string>("utf-8") : undeclared_encoding(state);
    } else if (label && state.response_content && !platform::text::encoding_for_label(*label) && !valid_utf8()) {
        // a charset no encoding answers to is passed over, as a browser passes it over
        if (auto found = undeclared_encoding(state)) label = std::move(found);
    }
    // With no body loaded only the header's charset can be recorded. Text and JSON are cleared so
    // that those of an earlier response are not taken for this one's.
    if (!state.response_content) {
        state.response_encoding = label;
        state.response_text.reset();
        state.response_json.reset();
        return;
    }
    const std::string& body = *state.response_content;
    std::optional<std::string_view> encoding = label ? platform::text::encoding_for_label(*label) : std::nullopt;
    // Well-formed UTF-8 decoded as UTF-8 is the body itself: share it instead of copying.
    const bool as_utf8 = !encoding || (*encoding == "UTF-8" && !platform::text::sniff_bom(body));
    SharedText text;
    // With a known UTF-8 label, a byte-order mark sends the body to the decoder below, which
    // handles the mark.
    if (as_utf8 && valid_utf8()) {
        text = state.response_content;
    } else if (encoding) {
        // The result is dereferenced unchecked because `encoding` is set only when this same label
        // is known.
        text = std::make_shared<const std::string>(std::move(platform::text::decode_with_bom_sniffing(body, *label)->text));
    } else {
        // Malformed bytes turn into U+FFFD rather than an error, so a loaded body ends up with
        // text in every branch.
        text = std::make_shared<const std::string>(platform::text::decode_utf8_lossy(body));
    }
    // Stores the label as declared, not the encoding's canonical name, and keeps an unknown one
    // even though the text was then decoded as UTF-8.
    state.response_encoding = label;
    // Cleared first, so a body that is not JSON leaves null and not the previous response's value.
    state.response_json.reset();
    if (may_be_json(*text)) {
        boost::system::error_code ec;
        // This overload reports malformed text through `ec` instead of throwing. Anything but
        // whitespace after the first value is an error too, so the whole text must be one JSON
        // value.
        boost::json::value json = boost::json::parse(*text, ec);
        if (!ec) state.response_json = std::make_shared<const boost::json::value>(std::move(json));
    }
    // Moved last, because the JSON check and parser above still read through it.
    state.response_text = std::move(text);
}

// Builds the text in Set-Cookie form from trimmed parts. A blank domain or path is left out, not
// written empty: " a ", "1" and domain "example.com" give a=1; Domain=example.com.
std::string cookie_assignment(std::string_view name, std::string_view value, const std::optional<std::string>& domain,
                              const std::optional<std::string>& path) {
    std::string text = std::string(trim(name)) + "=" + std::string(trim(value));
    if (domain && !trim(*domain).empty()) text += "; Domain=" + std::string(trim(*domain));
    if (path && !trim(*path).empty()) text += "; Path=" + std::string(trim(*path));
    return text;
}

}  // namespace transport
}  // namespace quorvale::session
