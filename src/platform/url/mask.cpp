#include "platform/url/mask.hpp"

namespace quorvale::platform::url {

namespace {
bool ends_authority(char c) {
    switch (c) {
        case '/': case '?': case '#': case ' ': case '\t': case '\n': case '\r':
        case '"': case '\'': case '`': case '<': case '>': case ')': case ']': case ',':
            return true;
        default:
            return false;
    }
}
}  // namespace

std::string mask_passwords_in(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = text.find("://"); i != std::string_view::npos; i = text.find("://", i)) {
        const std::size_t start = i + 3;
        std::size_t end = start;
        while (end < text.size() && !ends_authority(text[end])) ++end;
        const std::string_view authority = text.substr(start, end - start);
        const std::size_t at = authority.rfind('@');
        const std::size_t colon = authority.find(':');
        if (at != std::string_view::npos && colon != std::string_view::npos && colon + 1 < at) {
            out.append(text.substr(copied, start + colon + 1 - copied));
            out += "***";
            copied = start + at;
        }
        i = end;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

}  // namespace quorvale::platform::url
