#pragma once
// DevTools endpoint addresses: which form an address has and where it leads.

#include "platform/cdp/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvale::platform::cdp {

struct EndpointUrl {
    bool websocket = false;  // ws/wss: use as is; http/https: ask /json/version
    bool tls = false;
    std::string host;        // without IPv6 brackets
    std::string port;        // always set (defaults 80/443)
    std::string target;      // path and query, "/" at least
    std::string host_header; // host[:port] as written
};

// ws://, wss://, http://, https:// URLs; "host:port" means http://host:port; a bare port N
// means http://127.0.0.1:N. nullopt for anything else.
std::optional<EndpointUrl> parse_endpoint(std::string_view address);

}  // namespace quorvale::platform::cdp
