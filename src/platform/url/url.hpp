#pragma once
// WHATWG URL parsing and serialisation, percent-encoding and form encoding.
// Strings are UTF-8 byte strings; invalid UTF-8 in input is treated as U+FFFD.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvale::platform::url {

// Why a parse failed. text() is a short lower-case description ("invalid port number").
struct ParseError {
    enum class Code : std::uint8_t {
        MissingSchemeNonRelativeUrl,  // relative input without a usable base
        InvalidHost,                  // forbidden host code point, bad percent-encoding in a host
        InvalidDomain,                // IDNA processing failed
        InvalidIpv4,
        InvalidIpv6,
        InvalidPort,
        MissingHost,                  // special scheme with empty host, or credentials/port without host
    };
    Code code;
    std::string text;
};

enum class HostKind : std::uint8_t {
    None,    // no host at all (e.g. "mailto:x", "sc:/p")
    Empty,   // the empty host (e.g. "file:///p", "sc:///p")
    Domain,  // ASCII domain after IDNA (special schemes only)
    IPv4,
    IPv6,
    Opaque,  // non-special scheme host, percent-encoded as written
};

class Url {
public:
    // The URL Standard's API getters. Each returns the serialised form of its part,
    // with the same leading/trailing punctuation rules ("https:", "?q", "#f", "" when absent).
    std::string href() const;
    std::string protocol() const;   // scheme + ":"
    std::string username() const { return username_; }
    std::string password() const { return password_; }
    std::string host() const;       // hostname plus ":port" when a port is set
    std::string hostname() const;   // "" when there is no host; IPv6 in brackets
    std::string port() const;       // "" when absent (default ports are never stored)
    std::string pathname() const;
    std::string search() const;     // "" when the query is absent or empty
    std::string hash() const;       // "" when the fragment is absent or empty
    std::string origin() const;     // "scheme://host[:port]" or "null"

    // Raw parts.
    const std::string& scheme() const { return scheme_; }  // lower case, no ":"
    bool is_special() const;
    bool has_credentials() const { return !username_.empty() || !password_.empty(); }
    HostKind host_kind() const { return host_kind_; }
    bool has_host() const { return host_kind_ != HostKind::None; }
    std::optional<std::uint16_t> port_number() const { return port_; }
    // The explicit port, or the scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21).
    std::optional<std::uint16_t> port_or_default() const;
    bool has_opaque_path() const { return opaque_path_; }
    // Path segments as stored (percent-encoded); empty for an opaque path.
    const std::vector<std::string>& path_segments() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }        // without "?"
    const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"

    // The URL Standard's API setters for the parts callers change. set_search/set_hash
    // take the text with or without the leading "?"/"#"; "" removes the part.
    // set_username/set_password return false (and change nothing) when the URL cannot
    // carry credentials (no host, empty host, or file scheme).
    void set_search(std::string_view value);
    void set_hash(std::string_view value);
    bool set_username(std::string_view value);
    bool set_password(std::string_view value);
    // Drops user name and password.
    void clear_credentials() { username_.clear(); password_.clear(); }

    bool operator==(const Url& other) const { return href() == other.href(); }

private:
    friend class Parser;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::string host_;  // serialised host (IPv6 without brackets); meaningful unless host_kind_ == None
    HostKind host_kind_ = HostKind::None;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::string opaque_path_text_;
    std::vector<std::string> path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Parses input, relative to base when given. Leading/trailing C0 controls and spaces are
// trimmed, tabs and newlines removed, as browsers do.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
namespace detail {
// The full parser alone, without the direct reading of plain http(s) URLs; for tests, which
// check that both give the same URL.
std::expected<Url, ParseError> parse_without_shortcut(std::string_view input, const Url* base = nullptr);
}  // namespace detail
// The same with the reason of a failure.
std::expected<Url, ParseError> parse_with_error(std::string_view input, const Url* base = nullptr);

// Default port of a special scheme (ftp 21, http/ws 80, https/wss 443); none for file and others.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Domain to ASCII (IDNA UTS #46, nontransitional, CheckBidi, CheckJoiners, no DNS length
// check) followed by the forbidden-domain-code-point check. Input is percent-decoded first,
// as the host parser does. Nothing when the domain is invalid.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Percent-encode sets of the URL Standard.
enum class EncodeSet : std::uint8_t {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,  // spaces become "+"
};
// Percent-encodes every byte of text in the set (bytes >= 0x80 always), upper-case hex.
std::string percent_encode(std::string_view text, EncodeSet set);
// Decodes "%XX" with two hex digits; any other "%" stays as is. Result is bytes.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
// "a=b&c=d", names and values encoded with the form set, spaces as "+".
std::string form_urlencode(const FormPairs& pairs);
// Splits at "&", skips empty pieces, "+" as space, percent-decoded; invalid UTF-8 becomes U+FFFD.
FormPairs form_urldecode(std::string_view text);

// File URLs and POSIX paths. The path must be absolute; every byte outside the path set
// (and "%", "#", "?") is percent-encoded, so names need not be UTF-8.
std::optional<Url> file_url_from_path(std::string_view absolute_path);
// The local path of a file URL with an empty host or "localhost": percent-decoded segments
// joined with "/". Nothing for other schemes or hosts, or when a segment decodes to
// something containing "/" or NUL.
std::optional<std::string> path_from_file_url(const Url& url);

}  // namespace quorvale::platform::url
