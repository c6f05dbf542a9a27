// The URL Standard's basic URL parser, run over UTF-8 bytes: every decision is taken on
// ASCII bytes and everything else is percent-encoded byte by byte, which gives the same
// result as working on code points.
#include "platform/url/url.hpp"

#include "platform/text/ascii.hpp"
#include "platform/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace quorvale::platform::url {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
using text::ascii_lower;
constexpr char lower(char c) { return text::ascii_lower(c); }
constexpr bool iequals(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

using text::utf8_lossy;

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
        return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
               c == '}';
    case EncodeSet::Userinfo:
        return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
               c == '@' || (c >= '[' && c <= ']') || c == '|';
    case EncodeSet::Component:
        return in_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::FormUrlencoded:
        return in_set(c, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') ||
               c == '~';
    }
    return false;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (set == EncodeSet::FormUrlencoded && c == ' ') {
        out += '+';
    } else if (in_set(c, set)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    } else {
        out += static_cast<char>(c);
    }
}

bool is_forbidden_host(unsigned char c) {
    switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}
bool is_forbidden_domain(unsigned char c) {
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv4 -------------------------------------------------------------------------------

// One number of an IPv4 address in decimal, 0x hex or leading-0 octal. Values beyond
// 2^32 saturate, which is enough to reject them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char ch : s) {
        int d;
        if (radix == 16) {
            if (!is_hex(ch)) return std::nullopt;
            d = hex_value(ch);
        } else {
            if (!is_digit(ch) || ch - '0' >= radix) return std::nullopt;
            d = ch - '0';
        }
        v = v * radix + d;
        if (v > (1ULL << 40)) v = 1ULL << 40;
    }
    return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char ch : last)
            if (!is_digit(ch)) digits = false;
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::size_t count = numbers.size();
    if (numbers.back() >= (1ULL << (8 * (5 - count)))) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

// --- IPv6 -------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = in.size();
    auto at = [&](std::size_t i) -> int {
        return i < n ? static_cast<unsigned char>(in[i]) : kEof;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int v4 = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    if (v4 == -1)
                        v4 = number;
                    else if (v4 == 0)
                        return std::nullopt;
                    else
                        v4 = v4 * 10 + number;
                    if (v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is written as "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        auto r = std::to_chars(buf, buf + sizeof buf, a[i], 16);
        out.append(buf, r.ptr);
        if (i != 7) out += ':';
    }
    return out;
}

// --- hosts ------------------------------------------------------------------------------

struct Host {
    HostKind kind;
    std::string text;
};

ParseError error(ParseError::Code code, const char* text) { return ParseError{code, text}; }

// ICU's UTS #46 mapping: nontransitional, CheckBidi, CheckJoiners; no STD3 rules. ICU always
// checks hyphens and DNS length, so callers mask those error bits.
const UIDNA* uts46() {
    static UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    }();
    return idna;
}

// One call of ICU's UTS #46 mapping; an empty result is the caller's to judge.
std::expected<std::string, ParseError> icu_to_ascii(std::string_view domain) {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna = uts46();
    if (idna == nullptr) return std::unexpected(error(ParseError::Code::InvalidDomain, "invalid international domain name"));
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        status = U_ZERO_ERROR;
        int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &info,
                                             &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(len) + 1, '\0');
            continue;
        }
        constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                      UIDNA_ERROR_HYPHEN_3_4;
        if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0)
            return std::unexpected(error(ParseError::Code::InvalidDomain, "invalid international domain name"));
        out.resize(static_cast<std::size_t>(len));
        return out;
    }
    return std::unexpected(error(ParseError::Code::InvalidDomain, "invalid international domain name"));
}

// Does the text hold a right-to-left character (bidi class R, AL or AN)?
bool has_right_to_left(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), i, utf8.size(), c);
        if (c < 0) continue;
        const UCharDirection d = u_charDirection(c);
        if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC || d == U_ARABIC_NUMBER) return true;
    }
    return false;
}

// A bidi domain name, whose every label the bidi rule checks, holds a right-to-left character
// as written or in an A-label ("xn--"), which counts as the label it encodes.
bool is_bidi_domain(std::string_view domain) {
    if (has_right_to_left(domain)) return true;
    std::string decoded;
    for (std::size_t from = 0; from <= domain.size();) {
        const std::size_t dot = std::min(domain.find('.', from), domain.size());
        const std::string_view label = domain.substr(from, dot - from);
        if (label.size() > 4 && iequals(label.substr(0, 4), "xn--") && uts46() != nullptr) {
            decoded.assign(label.size() * 4 + 16, '\0');
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            UErrorCode status = U_ZERO_ERROR;
            const int32_t len = uidna_labelToUnicodeUTF8(uts46(), label.data(), static_cast<int32_t>(label.size()),
                                                         decoded.data(), static_cast<int32_t>(decoded.size()), &info,
                                                         &status);
            // a label that does not decode fails its own group
            if (U_SUCCESS(status) && has_right_to_left(std::string_view(decoded.data(), static_cast<std::size_t>(len))))
                return true;
        }
        from = dot + 1;
    }
    return false;
}

// ICU rewrites the whole name in place for each label it encodes, so one call on a host of
// many labels takes the square of its length. A long host goes through in groups of labels;
// for a bidi name each group starts with a right-to-left label of its own, which keeps the
// bidi rule on every label, and which is taken off again.
constexpr std::size_t kIdnaGroup = 4096;

std::expected<std::string, ParseError> idna_to_ascii(std::string_view domain) {
    bool ascii = true;
    for (unsigned char c : domain)
        if (c >= 0x80) ascii = false;
    if (ascii) return ascii_lower(domain);
    std::string out;
    if (domain.size() <= kIdnaGroup) {
        auto whole = icu_to_ascii(domain);
        if (!whole) return whole;
        out = std::move(*whole);
    } else {
        static constexpr std::string_view kBidiLead = "\xD7\x90.";  // U+05D0 HEBREW LETTER ALEF
        const bool bidi = is_bidi_domain(domain);
        std::string group;
        for (std::size_t from = 0; from <= domain.size();) {
            std::size_t to = from + kIdnaGroup;
            if (to >= domain.size()) to = domain.size();
            else {
                const std::size_t dot = domain.find('.', to);
                to = dot == std::string_view::npos ? domain.size() : dot;
            }
            group.assign(bidi ? kBidiLead : std::string_view());
            group.append(domain.substr(from, to - from));
            auto part = icu_to_ascii(group);
            if (!part) return part;
            std::string_view piece = *part;
            if (bidi) {
                const std::size_t dot = piece.find('.');
                if (dot == std::string_view::npos)
                    return std::unexpected(error(ParseError::Code::InvalidDomain, "invalid international domain name"));
                piece.remove_prefix(dot + 1);
            }
            if (from != 0) out += '.';
            out += piece;
            if (to == domain.size()) break;
            from = to + 1;
        }
    }
    if (out.empty()) return std::unexpected(error(ParseError::Code::InvalidDomain, "invalid international domain name"));
    return out;
}

std::expected<std::string, ParseError> domain_to_ascii_checked(std::string_view input) {
    std::string domain = utf8_lossy(percent_decode(input));
    auto ascii = idna_to_ascii(domain);
    if (!ascii) return ascii;
    for (unsigned char c : *ascii)
        if (is_forbidden_domain(c))
            return std::unexpected(error(ParseError::Code::InvalidHost, "invalid domain character"));
    return ascii;
}

std::expected<Host, ParseError> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2)
            return std::unexpected(error(ParseError::Code::InvalidIpv6, "invalid IPv6 address"));
        auto a = parse_ipv6(input.substr(1, input.size() - 2));
        if (!a) return std::unexpected(error(ParseError::Code::InvalidIpv6, "invalid IPv6 address"));
        return Host{HostKind::IPv6, serialize_ipv6(*a)};
    }
    if (is_opaque) {
        std::string out;
        for (unsigned char c : input) {
            if (is_forbidden_host(c))
                return std::unexpected(error(ParseError::Code::InvalidHost, "invalid domain character"));
            append_encoded(out, c, EncodeSet::C0Control);
        }
        return Host{out.empty() ? HostKind::Empty : HostKind::Opaque, out};
    }
    auto ascii = domain_to_ascii_checked(input);
    if (!ascii) return std::unexpected(ascii.error());
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::unexpected(error(ParseError::Code::InvalidIpv4, "invalid IPv4 address"));
        return Host{HostKind::IPv4, serialize_ipv4(*v4)};
    }
    return Host{HostKind::Domain, *ascii};
}

// --- path helpers -----------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// --- the state machine ------------------------------------------------------------------

class Parser {
public:
    static std::expected<Url, ParseError> run(std::string_view raw, const Url* base);
    static std::optional<Url> plain_http(std::string_view raw);

private:
    static void shorten_path(Url& url) {
        if (url.scheme_ == "file" && url.path_.size() == 1 &&
            is_normalized_windows_drive_letter(url.path_[0]))
            return;
        if (!url.path_.empty()) url.path_.pop_back();
    }

    static void copy_authority(Url& url, const Url& base) {
        url.username_ = base.username_;
        url.password_ = base.password_;
        url.host_ = base.host_;
        url.host_kind_ = base.host_kind_;
        url.port_ = base.port_;
    }
};

namespace {
enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
    Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};
}  // namespace

std::expected<Url, ParseError> Parser::run(std::string_view raw, const Url* base) {
    // Trim C0 controls and spaces at both ends, drop tabs and newlines everywhere.
    std::string cleaned = utf8_lossy(raw);
    std::size_t b = 0, e = cleaned.size();
    while (b < e && static_cast<unsigned char>(cleaned[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(cleaned[e - 1]) <= 0x20) --e;
    std::string in;
    in.reserve(e - b);
    for (std::size_t i = b; i < e; ++i) {
        char c = cleaned[i];
        if (c != '\t' && c != '\n' && c != '\r') in += c;
    }

    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
    auto at = [&](std::ptrdiff_t i) -> int {
        return (i >= 0 && i < n) ? static_cast<unsigned char>(in[i]) : kEof;
    };
    auto fail = [](ParseError::Code code, const char* text) {
        return std::unexpected(ParseError{code, text});
    };
    bool special = false;

    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
        case State::SchemeStart:
            if (is_alpha(c)) {
                buffer += lower(static_cast<char>(c));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --p;
            }
            break;

        case State::Scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += lower(static_cast<char>(c));
            } else if (c == ':') {
                url.scheme_ = std::move(buffer);
                buffer.clear();
                special = is_special_scheme(url.scheme_);
                if (url.scheme_ == "file") {
                    state = State::File;
                } else if (special && base != nullptr && base->scheme_ == url.scheme_) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (special) {
                    state = State::SpecialAuthoritySlashes;
                } else if (at(p + 1) == '/') {
                    state = State::PathOrAuthority;
                    ++p;
                } else {
                    url.opaque_path_ = true;
                    state = State::OpaquePath;
                }
            } else {
                buffer.clear();
                state = State::NoScheme;
                p = -1;
            }
            break;

        case State::NoScheme:
            if (base == nullptr || (base->opaque_path_ && c != '#')) {
                return fail(ParseError::Code::MissingSchemeNonRelativeUrl,
                            "relative URL without a base");
            } else if (base->opaque_path_ && c == '#') {
                url.scheme_ = base->scheme_;
                special = is_special_scheme(url.scheme_);
                url.opaque_path_ = true;
                url.opaque_path_text_ = base->opaque_path_text_;
                url.query_ = base->query_;
                url.fragment_ = "";
                state = State::Fragment;
            } else if (base->scheme_ != "file") {
                state = State::Relative;
                --p;
            } else {
                state = State::File;
                --p;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            if (c == '/' && at(p + 1) == '/') {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::Relative;
                --p;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::Relative:
            url.scheme_ = base->scheme_;
            special = is_special_scheme(url.scheme_);
            if (c == '/' || (special && c == '\\')) {
                state = State::RelativeSlash;
            } else {
                copy_authority(url, *base);
                url.path_ = base->path_;
                url.query_ = base->query_;
                if (c == '?') {
                    url.query_ = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment_ = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    url.query_.reset();
                    shorten_path(url);
                    state = State::Path;
                    --p;
                }
            }
            break;

        case State::RelativeSlash:
            if (special && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                copy_authority(url, *base);
                state = State::Path;
                --p;
            }
            break;

        case State::SpecialAuthoritySlashes:
            if (c == '/' && at(p + 1) == '/') {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::SpecialAuthorityIgnoreSlashes;
                --p;
            }
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --p;
            }
            break;

        case State::Authority:
            if (c == '@') {
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                for (unsigned char ch : buffer) {
                    if (ch == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.password_ : url.username_, ch,
                                   EncodeSet::Userinfo);
                }
                buffer.clear();
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (at_sign_seen && buffer.empty())
                    return fail(ParseError::Code::MissingHost, "credentials without a host");
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::Host:
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return fail(ParseError::Code::MissingHost, "empty host");
                auto host = parse_host(buffer, !special);
                if (!host) return std::unexpected(host.error());
                url.host_kind_ = host->kind;
                url.host_ = std::move(host->text);
                buffer.clear();
                state = State::Port;
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                --p;
                if (special && buffer.empty())
                    return fail(ParseError::Code::MissingHost, "empty host");
                auto host = parse_host(buffer, !special);
                if (!host) return std::unexpected(host.error());
                url.host_kind_ = host->kind;
                url.host_ = std::move(host->text);
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;

        case State::Port:
            if (is_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        if (port > 65535)
                            return fail(ParseError::Code::InvalidPort, "invalid port number");
                    }
                    auto def = default_port(url.scheme_);
                    if (def && *def == port)
                        url.port_.reset();
                    else
                        url.port_ = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::PathStart;
                --p;
            } else {
                return fail(ParseError::Code::InvalidPort, "invalid port number");
            }
            break;

        case State::File:
            url.scheme_ = "file";
            special = true;
            url.host_.clear();
            url.host_kind_ = HostKind::Empty;
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base != nullptr && base->scheme_ == "file") {
                url.host_ = base->host_;
                url.host_kind_ = base->host_kind_;
                url.path_ = base->path_;
                url.query_ = base->query_;
                if (c == '?') {
                    url.query_ = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment_ = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    url.query_.reset();
                    if (!starts_with_windows_drive_letter(std::string_view(in).substr(static_cast<std::size_t>(p))))
                        shorten_path(url);
                    else
                        url.path_.clear();
                    state = State::Path;
                    --p;
                }
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base != nullptr && base->scheme_ == "file") {
                    url.host_ = base->host_;
                    url.host_kind_ = base->host_kind_;
                    if (!starts_with_windows_drive_letter(std::string_view(in).substr(static_cast<std::size_t>(p))) &&
                        !base->path_.empty() && is_normalized_windows_drive_letter(base->path_[0]))
                        url.path_.push_back(base->path_[0]);
                }
                state = State::Path;
                --p;
            }
            break;

        case State::FileHost:
            if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (is_windows_drive_letter(buffer)) {
                    state = State::Path;  // the buffer becomes the first path segment
                } else if (buffer.empty()) {
                    url.host_.clear();
                    url.host_kind_ = HostKind::Empty;
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host) return std::unexpected(host.error());
                    if (host->text == "localhost") {
                        host->text.clear();
                        host->kind = HostKind::Empty;
                    }
                    url.host_kind_ = host->kind;
                    url.host_ = std::move(host->text);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::PathStart:
            if (special) {
                state = State::Path;
                if (c != '/' && c != '\\') --p;
            } else if (c == '?') {
                url.query_ = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment_ = "";
                state = State::Fragment;
            } else if (c != kEof) {
                state = State::Path;
                if (c != '/') --p;
            }
            break;

        case State::Path:
            if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special && c == '\\');
                if (is_double_dot(buffer)) {
                    shorten_path(url);
                    if (!slash) url.path_.emplace_back();
                } else if (is_single_dot(buffer) && !slash) {
                    url.path_.emplace_back();
                } else if (!is_single_dot(buffer)) {
                    if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer))
                        buffer[1] = ':';
                    url.path_.push_back(std::move(buffer));
                }
                buffer.clear();
                if (c == '?') {
                    url.query_ = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment_ = "";
                    state = State::Fragment;
                }
            } else {
                append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
            }
            break;

        case State::OpaquePath:
            if (c == '?') {
                url.query_ = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment_ = "";
                state = State::Fragment;
            } else if (c == ' ') {
                // The space right before "?" or "#" is encoded so the path survives
                // a later removal of query and fragment.
                int next = at(p + 1);
                url.opaque_path_text_ += (next == '?' || next == '#') ? "%20" : " ";
            } else if (c != kEof) {
                append_encoded(url.opaque_path_text_, static_cast<unsigned char>(c),
                               EncodeSet::C0Control);
            }
            break;

        case State::Query:
            if (c == '#' || c == kEof) {
                const EncodeSet set = special ? EncodeSet::SpecialQuery : EncodeSet::Query;
                for (unsigned char ch : buffer) append_encoded(*url.query_, ch, set);
                buffer.clear();
                if (c == '#') {
                    url.fragment_ = "";
                    state = State::Fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::Fragment:
            if (c != kEof) append_encoded(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
            break;
        }
        if (p >= n) break;
    }
    return url;
}

// --- Url --------------------------------------------------------------------------------

std::string Url::href() const {
    // appended in place: this runs for every request sent
    std::size_t size = scheme_.size() + username_.size() + password_.size() + host_.size() + 16 +
                       opaque_path_text_.size() + (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0);
    for (const auto& seg : path_) size += seg.size() + 1;
    std::string out;
    out.reserve(size);
    out.append(scheme_).append(":");
    if (host_kind_ != HostKind::None) {
        out += "//";
        if (has_credentials()) {
            out += username_;
            if (!password_.empty()) out.append(":").append(password_);
            out += '@';
        }
        if (host_kind_ == HostKind::IPv6) out.append("[").append(host_).append("]");
        else out += host_;
        if (port_) out.append(":").append(std::to_string(*port_));
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        out += "/.";
    }
    if (opaque_path_) {
        out += opaque_path_text_;
    } else {
        for (const auto& seg : path_) out.append("/").append(seg);
    }
    if (query_) out.append("?").append(*query_);
    if (fragment_) out.append("#").append(*fragment_);
    return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::hostname() const {
    if (host_kind_ == HostKind::None) return {};
    if (host_kind_ == HostKind::IPv6) return "[" + host_ + "]";
    return host_;
}

std::string Url::host() const {
    if (host_kind_ == HostKind::None) return {};
    if (!port_) return hostname();
    return hostname() + ":" + std::to_string(*port_);
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
    if (opaque_path_) return opaque_path_text_;
    std::string out;
    for (const auto& seg : path_) {
        out += '/';
        out += seg;
    }
    return out;
}

std::string Url::search() const {
    if (!query_ || query_->empty()) return {};
    return "?" + *query_;
}

std::string Url::hash() const {
    if (!fragment_ || fragment_->empty()) return {};
    return "#" + *fragment_;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        auto inner = parse(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
        scheme_ == "ftp")
        return scheme_ + "://" + host();
    return "null";
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const {
    return port_ ? port_ : default_port(scheme_);
}

namespace {
std::string strip_tabs_newlines(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}
}  // namespace

void Url::set_search(std::string_view value) {
    std::string v = utf8_lossy(strip_tabs_newlines(value));
    if (v.empty()) {
        query_.reset();
        if (opaque_path_ && !fragment_) {
            while (!opaque_path_text_.empty() && opaque_path_text_.back() == ' ')
                opaque_path_text_.pop_back();
        }
        return;
    }
    std::string_view body = v;
    if (body.front() == '?') body.remove_prefix(1);
    const EncodeSet set = is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
    std::string q;
    for (unsigned char ch : body) append_encoded(q, ch, set);
    query_ = std::move(q);
}

void Url::set_hash(std::string_view value) {
    std::string v = utf8_lossy(strip_tabs_newlines(value));
    if (v.empty()) {
        fragment_.reset();
        if (opaque_path_ && !query_) {
            while (!opaque_path_text_.empty() && opaque_path_text_.back() == ' ')
                opaque_path_text_.pop_back();
        }
        return;
    }
    std::string_view body = v;
    if (body.front() == '#') body.remove_prefix(1);
    std::string f;
    for (unsigned char ch : body) append_encoded(f, ch, EncodeSet::Fragment);
    fragment_ = std::move(f);
}

bool Url::set_username(std::string_view value) {
    if (host_kind_ == HostKind::None || host_kind_ == HostKind::Empty || scheme_ == "file")
        return false;
    username_ = percent_encode(utf8_lossy(value), EncodeSet::Userinfo);
    return true;
}

bool Url::set_password(std::string_view value) {
    if (host_kind_ == HostKind::None || host_kind_ == HostKind::Empty || scheme_ == "file")
        return false;
    password_ = percent_encode(utf8_lossy(value), EncodeSet::Userinfo);
    return true;
}

namespace {

// Characters that stand for themselves in the path, query and fragment of an http(s) URL:
// none of them is percent-encoded or otherwise rewritten there (a conservative subset).
constexpr auto kPlainChars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view("-._~!$&()*+,;=:@/%").find(static_cast<char>(c)) != std::string_view::npos;
    return table;
}();
bool plain_char(char c) { return kPlainChars[static_cast<unsigned char>(c)]; }

// A dot segment, or what the path state would read as one.
bool dot_like(std::string_view segment) {
    if (segment == "." || segment == "..") return true;
    for (std::size_t i = 0; i + 2 < segment.size(); ++i)
        if (segment[i] == '%' && segment[i + 1] == '2' && (segment[i + 2] == 'e' || segment[i + 2] == 'E')) return true;
    return false;
}

}  // namespace

// The URLs most requests send, "http(s)://host[:port][/path][?query][#fragment]" with a
// lower-case host and plain characters only, read directly: the full state machine would
// give the same URL. Anything else (none: take the full parser).
std::optional<Url> Parser::plain_http(std::string_view s) {
    std::size_t pos;
    Url url;
    if (s.starts_with("http://")) {
        url.scheme_ = "http";
        pos = 7;
    } else if (s.starts_with("https://")) {
        url.scheme_ = "https";
        pos = 8;
    } else {
        return std::nullopt;
    }
    // (std::string_view::find_first_of calls memchr once per character)
    auto find_end = [&](std::size_t from, bool slash) {
        while (from < s.size() && s[from] != '?' && s[from] != '#' && !(slash && s[from] == '/')) ++from;
        return from;
    };
    const std::size_t authority_end = find_end(pos, true);
    std::string_view host = s.substr(pos, authority_end - pos);
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
        std::string_view digits = host.substr(colon + 1);
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        std::uint32_t port = 0;
        for (char c : digits) {
            if (!is_digit(c)) return std::nullopt;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (port > 65535) return std::nullopt;
        if (port != (url.scheme_ == "http" ? 80u : 443u)) url.port_ = static_cast<std::uint16_t>(port);
        host = host.substr(0, colon);
    }
    // Labels of lower-case letters, digits and hyphens, none empty and none an A-label.
    if (host.empty()) return std::nullopt;
    std::size_t label_start = 0;
    std::string_view last;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i < host.size() && host[i] != '.') {
            char c = host[i];
            if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-')) return std::nullopt;
            continue;
        }
        std::string_view label = host.substr(label_start, i - label_start);
        if (label.empty() || label.starts_with("xn--")) return std::nullopt;
        last = label;
        label_start = i + 1;
    }
    url.host_kind_ = HostKind::Domain;
    if (is_digit(last.front())) {
        // an IPv4 address, taken only in its canonical form
        int parts = 0;
        for (std::string_view rest = host; !rest.empty() || parts == 0;) {
            const std::size_t dot = rest.find('.');
            std::string_view part = rest.substr(0, dot);
            if (++parts > 4 || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
            unsigned value = 0;
            for (char c : part) {
                if (!is_digit(c)) return std::nullopt;
                value = value * 10 + static_cast<unsigned>(c - '0');
            }
            if (value > 255) return std::nullopt;
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
        }
        if (parts != 4) return std::nullopt;
        url.host_kind_ = HostKind::IPv4;
    }
    url.host_ = std::string(host);

    pos = authority_end;
    const std::size_t path_end = find_end(pos, false);
    if (pos == path_end) {
        url.path_.emplace_back();
    } else {
        std::string_view path = s.substr(pos + 1, path_end - pos - 1);  // after the first "/"
        for (;;) {
            const std::size_t slash = path.find('/');
            std::string_view segment = path.substr(0, slash);
            for (char c : segment)
                if (!plain_char(c)) return std::nullopt;
            if (dot_like(segment)) return std::nullopt;
            url.path_.emplace_back(segment);
            if (slash == std::string_view::npos) break;
            path.remove_prefix(slash + 1);
        }
    }
    pos = path_end;
    auto plain_rest = [&](std::string_view part, bool allow_question) {
        for (char c : part)
            if (!plain_char(c) && !(allow_question && c == '?')) return false;
        return true;
    };
    if (pos < s.size() && s[pos] == '?') {
        const std::size_t query_end = std::min(s.find('#', pos), s.size());
        std::string_view query = s.substr(pos + 1, query_end - pos - 1);
        if (!plain_rest(query, true)) return std::nullopt;
        url.query_ = std::string(query);
        pos = query_end;
    }
    if (pos < s.size()) {  // s[pos] == '#'
        std::string_view fragment = s.substr(pos + 1);
        if (!plain_rest(fragment, true)) return std::nullopt;
        url.fragment_ = std::string(fragment);
    }
    return url;
}

// --- free functions ---------------------------------------------------------------------

std::optional<Url> parse(std::string_view input, const Url* base) {
    if (base == nullptr)
        if (auto plain = Parser::plain_http(input)) return plain;
    auto r = Parser::run(input, base);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::expected<Url, ParseError> parse_with_error(std::string_view input, const Url* base) {
    if (base == nullptr)
        if (auto plain = Parser::plain_http(input)) return std::move(*plain);
    return Parser::run(input, base);
}

namespace detail {
std::expected<Url, ParseError> parse_without_shortcut(std::string_view input, const Url* base) {
    return Parser::run(input, base);
}
}  // namespace detail

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    auto r = domain_to_ascii_checked(domain);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) append_encoded(out, c, set);
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string form_urlencode(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += percent_encode(name, EncodeSet::FormUrlencoded);
        out += '=';
        out += percent_encode(value, EncodeSet::FormUrlencoded);
    }
    return out;
}

FormPairs form_urldecode(std::string_view text) {
    FormPairs pairs;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        if (amp == std::string_view::npos) amp = text.size();
        std::string_view piece = text.substr(start, amp - start);
        start = amp + 1;
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string name(piece.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        for (char& c : name)
            if (c == '+') c = ' ';
        for (char& c : value)
            if (c == '+') c = ' ';
        pairs.emplace_back(utf8_lossy(percent_decode(name)), utf8_lossy(percent_decode(value)));
    }
    return pairs;
}

std::optional<Url> file_url_from_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string href = "file://";
    for (unsigned char c : path) {
        if (c == 0) return std::nullopt;
        // "\" and "|" would act as a separator and a drive letter in a file URL.
        if (c == '%' || c == '\\' || c == '|' || c == '#' || c == '?') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            href += buf;
        } else {
            append_encoded(href, c, EncodeSet::Path);
        }
    }
    return parse(href);
}

std::optional<std::string> path_from_file_url(const Url& url) {
    if (url.scheme() != "file") return std::nullopt;
    if (url.host_kind() != HostKind::Empty && url.hostname() != "localhost") return std::nullopt;
    if (url.has_opaque_path()) return std::nullopt;
    std::string out;
    for (const auto& seg : url.path_segments()) {
        std::string decoded = percent_decode(seg);
        if (decoded.find('/') != std::string::npos || decoded.find('\0') != std::string::npos)
            return std::nullopt;
        out += '/';
        out += decoded;
    }
    if (out.empty()) out = "/";
    return out;
}

}  // namespace quorvale::platform::url
