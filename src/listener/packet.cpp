/*
 * Turns the JSON of Network events into the listener's records and joins them into packets.
 * PendingPacket::from_request opens a packet from the request event; the extra infos, which may
 * come before the response, are folded in by apply_request_extra_info and
 * merge_response_extra_info; into_packet then hands the gathered parts over. Reading is lenient: a
 * list or header object that is absent or of the wrong kind gives an empty or unset field, and
 * only body_bytes returns an error. Nothing here keeps state between calls, so tracking which
 * events are still due is left to the caller.
 */
#include "listener/packet.hpp"

#include <set>

#include <boost/json/serialize.hpp>

#include "platform/cdp/fields.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/unicode.hpp"
#include "platform/url/url.hpp"
#include "settings.hpp"

namespace quorvale {

namespace json = boost::json;
namespace text = platform::text;
using platform::cdp::integer_of;
using platform::cdp::optional_text_of;
using platform::cdp::text_of;

namespace {

// The pointer is null when the member is absent and otherwise points into `o`, so it must not
// outlive that object or a change to it.
const json::value* member(const json::object& o, std::string_view name) { return o.if_contains(name); }

// The body the request event carries, byte for byte: only when every part of it is bytes (a
// file's part has none). A request a redirect answers, or that fails, never finishes loading,
// and asking the browser afterwards gives the next hop's body or none.
std::optional<std::string> post_data_of_request(const json::object& req) {
    const auto* entries = member(req, "postDataEntries");
    // An absent or empty list means the body is not known here, which is kept apart from a body of
    // zero bytes.
    if (!entries || !entries->is_array() || entries->as_array().empty()) return std::nullopt;
    std::string body;
    for (const auto& entry : entries->as_array()) {
        const auto* bytes = entry.is_object() ? entry.as_object().if_contains("bytes") : nullptr;
        // One part without bytes drops the whole body, since joining the other parts would pass
        // off a shortened body as complete.
        if (!bytes || !bytes->is_string()) return std::nullopt;
        // Each part is decoded by itself because each carries its own padding: "YQ==" and "Yg=="
        // give "a" and "b", joined to "ab".
        auto decoded = text::base64_decode(bytes->as_string());
        if (!decoded) return std::nullopt;
        body += *decoded;
    }
    return body;
}

// Entries that are not strings are skipped, so the result can be shorter than the array and its
// positions need not match.
std::vector<std::string> text_list(const json::object& o, std::string_view name) {
    std::vector<std::string> out;
    const auto* v = member(o, name);
    if (!v || !v->is_array()) return out;
    for (const auto& e : v->as_array()) {
        if (e.is_string()) out.emplace_back(e.as_string());
    }
    return out;
}

// Converts the objects of an array member with `convert` and skips other entries; the reserved
// size is therefore an upper bound, not the final count.
template <class T, class F>
std::vector<T> records(const json::object& o, std::string_view name, F convert) {
    std::vector<T> out;
    const auto* v = member(o, name);
    if (!v || !v->is_array()) return out;
    out.reserve(v->as_array().size());
    for (const auto& e : v->as_array()) {
        if (e.is_object()) out.push_back(convert(e.as_object()));
    }
    return out;
}

// Returns a copy. A missing member gives JSON null, so callers cannot tell it from a member that
// is null.
json::value object_member(const json::object& o, std::string_view name) {
    const auto* v = member(o, name);
    return v ? *v : json::value();
}

}  // namespace

// --- records from the protocol ---------------------------------------------------------------

ListenerRequestExtraInfo ListenerRequestExtraInfo::from_event(const json::object& params) {
    ListenerRequestExtraInfo info;
    info.raw = params;
    if (const auto* h = member(params, "headers")) info.headers = listener::headers_to_map(*h);
    info.associated_cookies =
        records<ListenerAssociatedCookie>(params, "associatedCookies", listener::listener_associated_cookie_from_cdp);
    return info;
}

ListenerResponseExtraInfo ListenerResponseExtraInfo::from_event(const json::object& params) {
    ListenerResponseExtraInfo info;
    info.raw = params;
    if (const auto* h = member(params, "headers")) info.headers = listener::headers_to_map(*h);
    info.headers_text = optional_text_of(params, "headersText");
    info.blocked_cookies =
        records<ListenerBlockedSetCookie>(params, "blockedCookies", listener::listener_blocked_set_cookie_from_cdp);
    info.exempted_cookies = records<ListenerExemptedSetCookie>(params, "exemptedCookies",
                                                               listener::listener_exempted_set_cookie_from_cdp);
    info.status_code = integer_of(params, "statusCode").value_or(0);
    return info;
}

ListenerFailInfo ListenerFailInfo::from_event(const json::object& params) {
    ListenerFailInfo info;
    info.raw = params;
    info.error_text = text_of(params, "errorText");
    info.blocked_reason = optional_text_of(params, "blockedReason");
    // Stays unset unless the event holds a boolean, so "not reported" remains distinct from false.
    if (const auto* c = member(params, "canceled"); c && c->is_bool()) info.canceled = c->as_bool();
    return info;
}

std::map<std::string, std::string> ListenerRequest::params() const {
    std::map<std::string, std::string> out;
    auto parsed = platform::url::parse(url);
    if (!parsed || !parsed->query()) return out;
    // insert_or_assign lets the last pair win: "a=1&a=2" yields a = "2", where emplace would keep
    // "1".
    for (auto& [name, value] : platform::url::form_urldecode(*parsed->query())) out.insert_or_assign(name, value);
    return out;
}

// Three outcomes: no body gives an empty optional, a plain or decodable body gives its bytes
// (possibly zero of them), and undecodable Base64 gives an error. The stored body is left
// unchanged, so the call can be repeated.
Result<std::optional<std::string>> ListenerResponse::body_bytes() const {
    if (!body) return std::optional<std::string>();
    if (!base64_encoded) return std::optional<std::string>(*body);
    auto decoded = text::base64_decode(*body);
    if (!decoded) {
        return fail(
            QuorvaleError::Serialization(settings::listener_response_body_decode_failed_message(decoded.error())));
    }
    return std::optional<std::string>(std::move(*decoded));
}

// Fills only what the request event tells. The session id, the last-seen time and the awaiting
// flags keep their defaults, and without a "request" object the URL and method stay empty.
PendingPacket PendingPacket::from_request(const json::object& event, std::optional<std::string> matched_target,
                                          std::string target_id) {
    PendingPacket p;
    p.target_id = std::move(target_id);
    p.matched_target = std::move(matched_target);
    p.frame_id = optional_text_of(event, "frameId");
    p.resource_type = optional_text_of(event, "type");
    p.loader_id = optional_text_of(event, "loaderId");
    if (const auto* r = member(event, "request"); r && r->is_object()) {
        const auto& req = r->as_object();
        p.request.raw = req;
        p.request.url = text_of(req, "url");
        p.request.method = text_of(req, "method");
        if (const auto* h = member(req, "headers")) p.request.headers = listener::headers_to_map(*h);
        p.request.post_data = post_data_of_request(req);
    }
    return p;
}

// Consumes the pending packet, whose fields are moved from afterwards. early_body is not carried
// over, so a body must already be in `response`; `unfinished` and `late_extra_info` keep their
// defaults for the caller to set.
ListenerPacket PendingPacket::into_packet(std::optional<ListenerFailInfo> fail_info) && {
    ListenerPacket packet;
    packet.target_id = std::move(target_id);
    packet.matched_target = std::move(matched_target);
    packet.frame_id = std::move(frame_id);
    // URL and method are copied before `request` is moved below; after the move they could no
    // longer be read from it.
    packet.url = request.url;
    packet.method = request.method;
    packet.resource_type = std::move(resource_type);
    packet.request = std::move(request);
    packet.response = std::move(response);
    packet.is_failed = fail_info.has_value();
    packet.fail_info = std::move(fail_info);
    return packet;
}

namespace listener {

// Keys are compared with case, so "Set-Cookie" and "set-cookie" stay two entries; code that looks
// up or merges names must ignore case itself.
ListenerHeaderMap headers_to_map(const json::value& headers) {
    ListenerHeaderMap out;
    if (!headers.is_object()) return out;
    for (const auto& [name, value] : headers.as_object()) {
        out.emplace(std::string(name), value.is_string() ? std::string(value.as_string()) : json::serialize(value));
    }
    return out;
}

std::string normalize_mime_type(std::optional<std::string_view> mime_type, const ListenerHeaderMap& headers) {
    const auto given = text::trim(mime_type.value_or(std::string_view()));
    if (!given.empty()) return std::string(given);
    for (const auto& [name, value] : headers) {
        if (!text::ascii_iequals(name, "content-type")) continue;
        std::string_view v = value;
        // "text/html; charset=utf-8" becomes "text/html"; without a ";" find returns npos and
        // substr keeps the whole value. A MIME type that was given is not cut this way.
        return std::string(text::trim(v.substr(0, v.find(';'))));
    }
    return {};
}

// The set holds the lower-cased names already present, and insert reports whether a name is new.
// With "Content-Type" in `into`, adding "content-type" and "ETag" adds only "ETag". Names in `add`
// that differ only in case also collapse to the first in map order.
void merge_headers(ListenerHeaderMap& into, const ListenerHeaderMap& add) {
    std::set<std::string> names;
    for (const auto& entry : into) names.insert(text::ascii_lower(entry.first));
    for (const auto& [name, value] : add) {
        if (names.insert(text::ascii_lower(name)).second) into.emplace(name, value);
    }
}

ListenerResponse listener_response_from_cdp(const json::object& response) {
    ListenerResponse r;
    // A non-null raw is what makes is_real() true, and so what lets a finished packet become
    // ready.
    r.raw = response;
    r.url = text_of(response, "url");
    r.status = integer_of(response, "status").value_or(0);
    r.status_text = text_of(response, "statusText");
    if (const auto* h = member(response, "headers")) r.headers = headers_to_map(*h);
    const auto* mime = member(response, "mimeType");
    // Headers must be filled in before this, as they are the fallback for the type. A mimeType
    // that is not a string counts as missing.
    r.mime_type = normalize_mime_type(mime && mime->is_string() ? std::optional<std::string_view>(mime->as_string())
                                                                : std::nullopt,
                                      r.headers);
    return r;
}

void merge_response_extra_info(std::optional<ListenerResponse>& response, const std::string& request_url,
                               ListenerResponseExtraInfo extra) {
    if (!response) {
        ListenerResponse r;
        r.url = request_url;
        r.status = extra.status_code;
        r.headers = extra.headers;
        r.mime_type = normalize_mime_type(std::nullopt, r.headers);
        r.extra_info = std::move(extra);
        response = std::move(r);
        return;
    }
    merge_headers(response->headers, extra.headers);
    // The extra info's status describes the raw wire response; a response the browser
    // announced keeps its own (a stand-in follows its latest extra info).
    if (!response->is_real()) response->status = extra.status_code;
    response->extra_info = std::move(extra);
    // Worked out again because the merged headers may bring the first content-type; a type already
    // known wins.
    response->mime_type = normalize_mime_type(response->mime_type, response->headers);
}

// Headers add up over repeated calls, while extra_info holds just the latest. The
// awaiting_request_extra_info flag is not cleared here, and ready() stays false until the caller
// does so.
void apply_request_extra_info(PendingPacket& pending, ListenerRequestExtraInfo extra) {
    merge_headers(pending.request.headers, extra.headers);
    pending.request.extra_info = std::move(extra);
}

ListenerAssociatedCookie listener_associated_cookie_from_cdp(const json::object& record) {
    ListenerAssociatedCookie c;
    c.cookie = object_member(record, "cookie");
    c.blocked_reasons = text_list(record, "blockedReasons");
    c.exemption_reason = optional_text_of(record, "exemptionReason");
    return c;
}

ListenerBlockedSetCookie listener_blocked_set_cookie_from_cdp(const json::object& record) {
    ListenerBlockedSetCookie c;
    c.blocked_reasons = text_list(record, "blockedReasons");
    c.cookie_line = text_of(record, "cookieLine");
    // A null cookie and a missing one both leave the field unset, unlike the associated and
    // exempted records, which store JSON null.
    if (const auto* v = member(record, "cookie"); v && !v->is_null()) c.cookie = *v;
    return c;
}

ListenerExemptedSetCookie listener_exempted_set_cookie_from_cdp(const json::object& record) {
    ListenerExemptedSetCookie c;
    c.exemption_reason = text_of(record, "exemptionReason");
    c.cookie_line = text_of(record, "cookieLine");
    c.cookie = object_member(record, "cookie");
    return c;
}

}  // namespace listener
}  // namespace quorvale
