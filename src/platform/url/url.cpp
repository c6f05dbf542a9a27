// Temporary: declarations build; the parser follows.
#include "platform/url/url.hpp"

namespace quorvale::platform::url {

std::string Url::href() const { return {}; }
std::string Url::protocol() const { return scheme_ + ":"; }
std::string Url::host() const { return {}; }
std::string Url::hostname() const { return {}; }
std::string Url::port() const { return {}; }
std::string Url::pathname() const { return {}; }
std::string Url::search() const { return {}; }
std::string Url::hash() const { return {}; }
std::string Url::origin() const { return "null"; }
bool Url::is_special() const { return is_special_scheme(scheme_); }
std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }
void Url::set_search(std::string_view) {}
void Url::set_hash(std::string_view) {}
bool Url::set_username(std::string_view) { return false; }
bool Url::set_password(std::string_view) { return false; }

std::optional<Url> parse(std::string_view input, const Url* base) {
    auto r = parse_with_error(input, base);
    if (!r) return std::nullopt;
    return std::move(*r);
}
std::expected<Url, ParseError> parse_with_error(std::string_view, const Url*) {
    return std::unexpected(ParseError{ParseError::Code::MissingSchemeNonRelativeUrl, "not implemented"});
}
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}
std::optional<std::string> domain_to_ascii(std::string_view) { return std::nullopt; }
std::string percent_encode(std::string_view text, EncodeSet) { return std::string(text); }
std::string percent_decode(std::string_view text) { return std::string(text); }
std::string form_urlencode(const FormPairs&) { return {}; }
FormPairs form_urldecode(std::string_view) { return {}; }
std::optional<Url> file_url_from_path(std::string_view) { return std::nullopt; }
std::optional<std::string> path_from_file_url(const Url&) { return std::nullopt; }

}  // namespace quorvale::platform::url
