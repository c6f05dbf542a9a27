/*
 * Splits a DevTools address into host, port, request target and the two flags that say how to
 * connect. The scheme is cut off first, a bare port number is answered at once, and what remains
 * is divided at the first "/", "?" or "#" into authority and path. Nothing is resolved or
 * contacted here, so nullopt speaks only of the form of the text.
 */
#include "platform/cdp/endpoint.hpp"

#include <algorithm>
#include <cctype>

namespace quorvale::platform::cdp {

namespace {
bool all_digits(std::string_view s) {
    // The parameter is unsigned char because std::isdigit is undefined for negative values, which
    // a plain char can hold.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}
bool valid_port(std::string_view s) {
    // Five digits at most keep std::stol from throwing on overflow. Leading zeros count towards
    // the length: "00080" passes, "000080" does not.
    if (!all_digits(s) || s.size() > 5) return false;
    const long v = std::stol(std::string(s));
    return v > 0 && v <= 65535;
}
}  // namespace

std::optional<EndpointUrl> parse_endpoint(std::string_view address) {
    EndpointUrl u;
    std::string_view rest = address;
    auto take_scheme = [&](std::string_view scheme) {
        if (rest.size() > scheme.size() && rest.substr(0, scheme.size()) == scheme) {
            rest.remove_prefix(scheme.size());
            return true;
        }
        return false;
    };
    bool had_scheme = true;
    if (take_scheme("ws://")) {
        u.websocket = true;
    } else if (take_scheme("wss://")) {
        u.websocket = true;
        u.tls = true;
    } else if (take_scheme("http://")) {
    } else if (take_scheme("https://")) {
        u.tls = true;
    } else {
        had_scheme = false;
    }
    if (!had_scheme && all_digits(rest)) {
        if (!valid_port(rest)) return std::nullopt;
        u.host = "127.0.0.1";
        u.port = std::string(rest);
        u.host_header = u.host + ":" + u.port;
        u.target = "/";
        return u;
    }
    const auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (!path.empty() && path.front() == '#') path = "/";
    if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    u.host_header = std::string(authority);
    std::string_view host = authority, port;
    // "[::1]:9222" gives host "::1" and port "9222", while host_header keeps the brackets.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    if (port.empty()) {
        if (!had_scheme) return std::nullopt;  // "host" alone is no address
        port = u.tls ? "443" : "80";
    } else if (!valid_port(port)) {
        return std::nullopt;
    }
    u.host = std::string(host);
    u.port = std::string(port);
    u.target = path.empty() ? "/" : std::string(path);
    if (u.target.front() == '?') u.target = "/" + u.target;
    return u;
}

}  // namespace quorvale::platform::cdp
