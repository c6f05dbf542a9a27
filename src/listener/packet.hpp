#pragma once
// What the network listener captures: one packet per request, holding the request, the
// response or the failure, and the extra header and cookie information the browser reports
// beside them. Plain values, except the late cell of a failed packet, which its copies share.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "error.hpp"
#include "tracker/shared.hpp"

namespace quorvale {

// Header name (case as received) to value.
using ListenerHeaderMap = std::map<std::string, std::string>;

struct ListenerAssociatedCookie {
    boost::json::value cookie;
    std::vector<std::string> blocked_reasons;
    std::optional<std::string> exemption_reason;
};

struct ListenerBlockedSetCookie {
    std::vector<std::string> blocked_reasons;
    std::string cookie_line;
    std::optional<boost::json::value> cookie;
};

struct ListenerExemptedSetCookie {
    std::string exemption_reason;
    std::string cookie_line;
    boost::json::value cookie;
};

struct ListenerRequestExtraInfo {
    boost::json::value raw;  // the whole event
    ListenerHeaderMap headers;
    std::vector<ListenerAssociatedCookie> associated_cookies;

    static ListenerRequestExtraInfo from_event(const boost::json::object& params);
};

struct ListenerResponseExtraInfo {
    boost::json::value raw;  // the whole event
    ListenerHeaderMap headers;
    std::optional<std::string> headers_text;
    std::vector<ListenerBlockedSetCookie> blocked_cookies;
    std::vector<ListenerExemptedSetCookie> exempted_cookies;
    std::int64_t status_code = 0;

    static ListenerResponseExtraInfo from_event(const boost::json::object& params);
};

struct ListenerRequest {
    boost::json::value raw;  // the protocol Request object
    std::string url;
    std::string method;
    ListenerHeaderMap headers;
    std::optional<std::string> post_data;
    std::optional<ListenerRequestExtraInfo> extra_info;

    // The query of `url` as form pairs; a later pair replaces an earlier one of the same name.
    // Empty when the URL does not parse or has no query.
    std::map<std::string, std::string> params() const;
};

struct ListenerResponse {
    boost::json::value raw;  // the protocol Response object; null for a stand-in made from an extra info
    std::string url;
    std::int64_t status = 0;
    std::string status_text;
    ListenerHeaderMap headers;
    std::string mime_type;
    std::optional<std::string> body;  // as Network.getResponseBody returned it
    bool base64_encoded = false;
    std::optional<ListenerResponseExtraInfo> extra_info;

    // A response the browser announced (or a redirect response), not a stand-in.
    bool is_real() const { return !raw.is_null(); }
    // The body as bytes; none without a body; Serialization "failed to decode listener response
    // body: {}" when a Base64 body does not decode.
    Result<std::optional<std::string>> body_bytes() const;
};

struct ListenerFailInfo {
    boost::json::value raw;  // the whole Network.loadingFailed event
    std::string error_text;
    std::optional<std::string> blocked_reason;
    std::optional<bool> canceled;

    static ListenerFailInfo from_event(const boost::json::object& params);
};

struct LatePacketExtraInfoState {
    std::optional<ListenerRequestExtraInfo> request_extra_info;
    std::optional<ListenerResponseExtraInfo> response_extra_info;
};

// Where extra infos that come after a failed packet was emitted still reach it. Writing it
// never changes the packet's request or response.
struct ListenerPacketLateExtraInfo : tracker::Shared<LatePacketExtraInfoState> {};

struct ListenerPacket {
    std::string target_id;
    std::optional<std::string> matched_target;
    std::optional<std::string> frame_id;
    std::string url;
    std::string method;
    std::optional<std::string> resource_type;
    ListenerRequest request;
    std::optional<ListenerResponse> response;
    std::optional<ListenerFailInfo> fail_info;
    bool is_failed = false;
    // Sent before its loading finished (the page stopped reading its body, went elsewhere or
    // closed, or the capture ended): its response's body is missing or partial.
    bool unfinished = false;
    std::shared_ptr<ListenerPacketLateExtraInfo> late_extra_info;
};

// A packet under construction, kept by request id until it is complete.
struct PendingPacket {
    std::string target_id;
    std::optional<std::string> matched_target;
    std::optional<std::string> frame_id;
    ListenerRequest request;
    std::optional<ListenerResponse> response;
    std::optional<std::string> resource_type;
    std::optional<std::string> early_body;
    bool early_body_base64 = false;
    bool loading_finished = false;
    bool awaiting_response_extra_info = false;
    // The request extra info was announced (a hop's redirectHasExtraInfo, the response's
    // hasExtraInfo) and has not come yet: the browser may send it after the loading finished.
    bool awaiting_request_extra_info = false;
    std::optional<std::string> loader_id;
    // When the listener last saw an event of this request, and on which session.
    std::chrono::steady_clock::time_point last_seen{};
    std::string session_id;
    // Body bytes the page has been handed so far, decoded and as they came over the network.
    std::uint64_t received = 0;
    std::uint64_t received_encoded = 0;

    // From the params of a Network.requestWillBeSent event.
    static PendingPacket from_request(const boost::json::object& event, std::optional<std::string> matched_target,
                                      std::string target_id);
    // Finished, with a real response, and no announced extra info still to come. A stand-in
    // response made from an extra info never makes a packet ready: the real one is on its way.
    bool ready() const { return finished() && !awaiting_response_extra_info && !awaiting_request_extra_info; }
    // Finished, with a real response: all that may still be owed are its extra infos.
    bool finished() const { return loading_finished && response && response->is_real(); }
    ListenerPacket into_packet(std::optional<ListenerFailInfo> fail_info) &&;
};

namespace listener {

// A JSON object's members as headers: strings as they are, other values as compact JSON.
// Anything but an object gives an empty map.
ListenerHeaderMap headers_to_map(const boost::json::value& headers);
// The given MIME type trimmed, else the first content-type header (any case) up to its ";", trimmed.
std::string normalize_mime_type(std::optional<std::string_view> mime_type, const ListenerHeaderMap& headers);
// Adds the headers whose names (ASCII case-insensitive) `into` does not have yet; never overwrites.
void merge_headers(ListenerHeaderMap& into, const ListenerHeaderMap& add);
ListenerResponse listener_response_from_cdp(const boost::json::object& response);
// Without a response: a stand-in from the extra info (status, headers, the request URL).
// With one: its headers merged in and the extra info kept; a real response keeps its own status.
void merge_response_extra_info(std::optional<ListenerResponse>& response, const std::string& request_url,
                               ListenerResponseExtraInfo extra);
void apply_request_extra_info(PendingPacket& pending, ListenerRequestExtraInfo extra);

ListenerAssociatedCookie listener_associated_cookie_from_cdp(const boost::json::object& record);
ListenerBlockedSetCookie listener_blocked_set_cookie_from_cdp(const boost::json::object& record);
ListenerExemptedSetCookie listener_exempted_set_cookie_from_cdp(const boost::json::object& record);

}  // namespace listener
}  // namespace quorvale
