/*
 * Assembles DevTools Network events into packets and puts them on the state's queue. A request
 * enters the pending map when it is sent, gathers its response, extra infos, byte counts and body
 * there, and leaves once it is ready, fails, or is given up. Redirects reuse the request id, so a
 * finished hop that still lacks an extra info waits in a separate chain and goes out before the
 * hops after it. Extra infos can come early or late, and are then parked by id or handed to a
 * failed packet through a shared cell. No DevTools command is sent from here: callers fetch bodies
 * and pass them in.
 */
#include "listener/assembly.hpp"

#include <algorithm>
#include <charconv>

#include "platform/cdp/fields.hpp"
#include "platform/text/ascii.hpp"

namespace quorvale {

namespace json = boost::json;
namespace text = platform::text;
using platform::cdp::flag_of;
using platform::cdp::object_at;
using platform::cdp::optional_text_of;
using platform::cdp::text_of;

namespace {

// A redirect hop's response: the redirect response, keeping an extra info that came early.
void set_redirect_response(PendingPacket& hop, const json::object& redirect) {
    auto response = listener::listener_response_from_cdp(redirect);
    // This has to run before the final assignment, which overwrites the provisional response
    // holding the early extra info. The headers are merged first because the MIME type is
    // normalised against the merged set.
    if (hop.response && hop.response->extra_info) {
        listener::merge_headers(response.headers, hop.response->extra_info->headers);
        response.extra_info = std::move(hop.response->extra_info);
        response.mime_type = listener::normalize_mime_type(response.mime_type, response.headers);
    }
    hop.response = std::move(response);
}

template <class Extra>
void park(std::unordered_map<std::string, std::deque<Extra>>& parked, const std::string& id, Extra extra) {
    parked[id].push_back(std::move(extra));
}

// The oldest extra info parked for the id, for the hop that comes now.
template <class Extra>
std::optional<Extra> unpark(std::unordered_map<std::string, std::deque<Extra>>& parked, const std::string& id) {
    // A key exists only while its deque holds something: park creates both together, and the erase
    // below removes an emptied one. That is why front() needs no check of its own.
    auto it = parked.find(id);
    if (it == parked.end()) return std::nullopt;
    Extra extra = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) parked.erase(it);
    return extra;
}

void discard_parked(ListenerState& state, const std::string& id) {
    state.parked_request_extra_infos.erase(id);
    state.parked_response_extra_infos.erase(id);
}

// The request has ended: nothing parked for it, or parked later, can reach a packet any more.
void end_request(ListenerState& state, const std::string& id) {
    state.seen_request_ids.erase(id);
    state.left_out.erase(id);
    discard_parked(state, id);
    // An id that is already marked as ended is not appended to the order list a second time.
    if (!state.ended_request_ids.insert(id).second) return;
    state.ended_order.push_back(id);
    // Bounds the memory of ended ids: the entry that takes the list past kEndedKept pushes out the
    // oldest.
    if (state.ended_order.size() > listener::kEndedKept) {
        state.ended_request_ids.erase(state.ended_order.front());
        state.ended_order.pop_front();
    }
}

}  // namespace

ListenerFilters ListenerState::default_filters() {
    // The default configuration has no regular expression, so it always compiles.
    return ListenerFilterConfig::defaults().compile().value();
}

// Drops everything tied to captured requests but leaves the filters, the frame scope and the grace
// periods as they are. Packets already handed out keep their late extra info cells, yet nothing
// will fill them any more, since the map from id to cell is emptied too.
void ListenerState::reset_capture() {
    queue.clear();
    pending.clear();
    parked_request_extra_infos.clear();
    parked_response_extra_infos.clear();
    late_extra_infos.clear();
    late_sweep_at = listener::kLateSweepFloor;
    seen_request_ids.clear();
    left_out.clear();
    ended_request_ids.clear();
    ended_order.clear();
    redirect_hops.clear();
}

namespace listener {

namespace {

// The chain's oldest hops that have all their extra infos go out, in order; a hop still owed
// one holds back those after it.
void release_hops(ListenerState& state, const std::string& request_id) {
    auto hops = state.redirect_hops.find(request_id);
    if (hops == state.redirect_hops.end()) return;
    auto& chain = hops->second;
    // With a chain A, B, C where only B is owed an extra info, A goes out now and B and C stay.
    // When B gets its last one, the next call releases both.
    while (!chain.empty() && !chain.front().awaiting_response_extra_info && !chain.front().awaiting_request_extra_info) {
        state.queue.push_back(std::move(chain.front()).into_packet(std::nullopt));
        chain.pop_front();
    }
    // Removing the empty chain keeps the rule that an entry in redirect_hops means some hop is
    // still waiting; on_request_will_be_sent tests for the entry alone.
    if (chain.empty()) state.redirect_hops.erase(hops);
}

// Hops still waiting for their extra info go out as they are.
void flush_hops(ListenerState& state, const std::string& request_id) {
    auto hops = state.redirect_hops.find(request_id);
    if (hops == state.redirect_hops.end()) return;
    for (auto& hop : hops->second) state.queue.push_back(std::move(hop).into_packet(std::nullopt));
    state.redirect_hops.erase(hops);
}

}  // namespace

void emit(ListenerState& state, const std::string& request_id, ListenerPacket packet) {
    // Earlier hops of the chain first, so it comes out in order.
    flush_hops(state, request_id);
    state.queue.push_back(std::move(packet));
}

// Moves the packet out and erases its entry, so a packet can be taken only once. Handlers may call
// this after any change: an unknown id or a packet that is not ready gives none and changes
// nothing.
std::optional<PendingPacket> take_ready_packet(ListenerState& state, const std::string& request_id) {
    auto it = state.pending.find(request_id);
    if (it == state.pending.end() || !it->second.ready()) return std::nullopt;
    PendingPacket packet = std::move(it->second);
    state.pending.erase(it);
    return packet;
}

namespace {

void emit_if_ready(ListenerState& state, const std::string& id) {
    if (auto ready = take_ready_packet(state, id)) emit(state, id, std::move(*ready).into_packet(std::nullopt));
}

}  // namespace

// Runs once for each hop of a redirect chain, as the protocol repeats the request id. The hop
// before is closed first, then the new one is either left out or stored under the same id.
void on_request_will_be_sent(ListenerState& state, const json::object& event) {
    const std::string id = text_of(event, "requestId");
    const auto frame_id = optional_text_of(event, "frameId");
    // An event without a frame id also differs from a set scope and is left out. Frame and loader
    // are remembered so that a later navigation or frame removal can still end the request.
    if (state.scope_frame_id && frame_id != state.scope_frame_id) {
        state.left_out.insert_or_assign(id, ListenerState::LeftOut{frame_id, optional_text_of(event, "loaderId")});
        return;
    }
    const auto type = optional_text_of(event, "type");
    std::string url, method;
    if (const auto* req = object_at(event, "request")) {
        url = text_of(*req, "url");
        method = text_of(*req, "method");
    }
    auto kept = state.filters.test(method, type ? std::optional<std::string_view>(*type) : std::nullopt, url);
    state.seen_request_ids.insert(id);
    // The id is in use again, so extra infos that come ahead of their packet must be parked once
    // more instead of being dropped as belonging to an ended request.
    state.ended_request_ids.erase(id);

    if (const auto* redirect = object_at(event, "redirectResponse")) {
        // Extracting the node frees the id for the next hop while the old packet lives on in the
        // node. When the earlier hop was filtered out there is nothing to extract, and its
        // redirect response is ignored.
        if (auto node = state.pending.extract(id)) {
            PendingPacket& hop = node.mapped();
            set_redirect_response(hop, *redirect);
            // Its extra infos may still come after this event: the hop waits for them aside, so
            // the next hop neither takes them nor its status; behind an earlier hop that waits, it
            // waits too, so that the chain comes out in order.
            const bool announced = flag_of(event, "redirectHasExtraInfo");
            hop.awaiting_response_extra_info = announced && !hop.response->extra_info;
            hop.awaiting_request_extra_info = announced && !hop.request.extra_info;
            if (hop.awaiting_response_extra_info || hop.awaiting_request_extra_info || state.redirect_hops.contains(id)) {
                state.redirect_hops[id].push_back(std::move(hop));
                release_hops(state, id);
            } else {
                emit(state, id, std::move(hop).into_packet(std::nullopt));
            }
        }
    }

    // Extra infos parked so far go with the refused hop; otherwise a later hop of the same id that
    // passes the filters would pick them up.
    if (!kept) {
        state.pending.erase(id);
        discard_parked(state, id);
        state.left_out.insert_or_assign(id, ListenerState::LeftOut{frame_id, optional_text_of(event, "loaderId")});
        return;
    }
    state.left_out.erase(id);
    PendingPacket pending = PendingPacket::from_request(event, std::move(*kept), state.target_id);
    // Only the oldest parked extra info of each kind is taken. Further ones stay parked for the
    // hops that follow.
    if (auto parked = unpark(state.parked_request_extra_infos, id)) {
        apply_request_extra_info(pending, std::move(*parked));
    }
    if (auto parked = unpark(state.parked_response_extra_infos, id)) {
        merge_response_extra_info(pending.response, pending.request.url, std::move(*parked));
    }
    state.pending.insert_or_assign(id, std::move(pending));
}

// Builds the response afresh from the event, then carries over what came ahead of it: an extra
// info held by a provisional response, and a body stored by on_loading_finished. Both must be
// copied or moved before pending.response is replaced.
void on_response_received(ListenerState& state, const json::object& event) {
    const std::string id = text_of(event, "requestId");
    auto it = state.pending.find(id);
    if (it != state.pending.end()) {
        PendingPacket& pending = it->second;
        const auto* cdp_response = object_at(event, "response");
        ListenerResponse response = cdp_response ? listener_response_from_cdp(*cdp_response) : ListenerResponse{};
        if (!cdp_response) response.raw = json::object();  // a malformed event still counts as the response
        if (pending.response && pending.response->extra_info) {
            merge_headers(response.headers, pending.response->extra_info->headers);
            response.extra_info = std::move(pending.response->extra_info);
            response.mime_type = normalize_mime_type(response.mime_type, response.headers);
        }
        if (pending.early_body) {
            response.body = pending.early_body;
            response.base64_encoded = pending.early_body_base64;
        }
        pending.response = std::move(response);
        pending.resource_type = optional_text_of(event, "type");
        // hasExtraInfo announces both extra infos, the request's too.
        const bool announced = flag_of(event, "hasExtraInfo");
        // An extra info that has already come is not waited for, so either order of the two events
        // leads to the same flags.
        pending.awaiting_response_extra_info = announced && !pending.response->extra_info;
        pending.awaiting_request_extra_info = announced && !pending.request.extra_info;
    }
    emit_if_ready(state, id);
}

// Takers are tried from oldest to newest: a waiting redirect hop, the pending packet, then the
// cell of a failed packet. If none of them applies, an ended id drops the extra info and any other
// id parks it until its request event comes.
void on_request_will_be_sent_extra_info(ListenerState& state, const json::object& event) {
    const std::string id = text_of(event, "requestId");
    auto extra = ListenerRequestExtraInfo::from_event(event);
    // The oldest hop waiting aside without one: they come in the order of the hops.
    if (auto hops = state.redirect_hops.find(id); hops != state.redirect_hops.end()) {
        for (auto& hop : hops->second) {
            if (hop.awaiting_request_extra_info) {
                apply_request_extra_info(hop, std::move(extra));
                hop.awaiting_request_extra_info = false;
                release_hops(state, id);
                return;
            }
        }
    }
    if (auto it = state.pending.find(id); it != state.pending.end()) {
        // A request that has its extra info already: this one is for the hop after it.
        if (it->second.request.extra_info) {
            park(state.parked_request_extra_infos, id, std::move(extra));
        } else {
            apply_request_extra_info(it->second, std::move(extra));
            it->second.awaiting_request_extra_info = false;
            emit_if_ready(state, id);
        }
        return;
    }
    // The packet owns the cell and the map only observes it, so lock() fails once the packet is
    // destroyed. After an update the entry stays, because the response's extra info may still need
    // the same cell.
    if (auto late = state.late_extra_infos.find(id); late != state.late_extra_infos.end()) {
        if (auto cell = late->second.lock()) {
            cell->update([&](LatePacketExtraInfoState& s) { s.request_extra_info = std::move(extra); });
        } else {
            state.late_extra_infos.erase(late);  // its packet is gone: nowhere for it to go
        }
        return;
    }
    if (state.ended_request_ids.contains(id)) return;
    park(state.parked_request_extra_infos, id, std::move(extra));
}

void on_response_received_extra_info(ListenerState& state, const json::object& event) {
    const std::string id = text_of(event, "requestId");
    auto extra = ListenerResponseExtraInfo::from_event(event);
    // The oldest hop waiting aside for one.
    if (auto hops = state.redirect_hops.find(id); hops != state.redirect_hops.end()) {
        auto& chain = hops->second;
        auto hop = std::find_if(chain.begin(), chain.end(), [](const PendingPacket& h) { return h.awaiting_response_extra_info; });
        if (hop != chain.end()) {
            merge_response_extra_info(hop->response, hop->request.url, std::move(extra));
            hop->awaiting_response_extra_info = false;
            // Nothing of the request is queued after the chain's hops yet.
            release_hops(state, id);
            return;
        }
    }
    if (auto it = state.pending.find(id); it != state.pending.end()) {
        PendingPacket& pending = it->second;
        // A hop that has its response extra info already: this one is for the hop after it.
        if (pending.response && pending.response->extra_info && !pending.response->is_real()) {
            park(state.parked_response_extra_infos, id, std::move(extra));
        } else {
            merge_response_extra_info(pending.response, pending.request.url, std::move(extra));
            pending.awaiting_response_extra_info = false;
        }
    } else if (auto late = state.late_extra_infos.extract(id)) {
        if (auto cell = late.mapped().lock()) {
            cell->update([&](LatePacketExtraInfoState& s) { s.response_extra_info = std::move(extra); });
        }
    } else if (!state.ended_request_ids.contains(id)) {
        park(state.parked_response_extra_infos, id, std::move(extra));
    }
    // Only the pending branch can have made a packet ready; for the others this finds nothing to
    // take.
    emit_if_ready(state, id);
}

// Tells the caller what to fetch before it calls on_loading_finished or on_loading_unfinished. Ask
// while the request is still pending, since those calls may remove it; an unknown id gives an
// empty plan.
FetchPlan fetch_plan(const ListenerState& state, const std::string& request_id) {
    auto it = state.pending.find(request_id);
    if (it == state.pending.end()) return {};
    FetchPlan plan;
    plan.body = true;
    const auto& raw = it->second.request.raw;
    if (!it->second.request.post_data && raw.is_object()) {
        const auto& req = raw.as_object();
        // The post data is fetched only when the request has some that the packet does not hold
        // yet.
        plan.post_data = flag_of(req, "hasPostData") || req.contains("postData");
    }
    return plan;
}

void on_loading_finished(ListenerState& state, const std::string& id, std::optional<FetchedBody> body,
                         std::optional<std::string> post_data) {
    // Marks the id as ended before the packet is complete. A packet that stays pending for its
    // extra infos still gets them, because the handlers look in pending before they check the
    // ended ids.
    end_request(state, id);
    auto it = state.pending.find(id);
    // The last hop was not captured, but earlier hops of its chain may still be waiting, and no
    // later packet would push them out.
    if (it == state.pending.end()) {
        flush_hops(state, id);
        return;
    }
    PendingPacket& pending = it->second;
    pending.loading_finished = true;
    if (!pending.request.post_data) pending.request.post_data = std::move(post_data);
    if (body) {
        // The body goes to the response and is also kept as early_body. The response may be
        // missing or only provisional at this point, and on_response_received, which replaces it,
        // then restores the body from there. The copy has to come before the move below.
        if (pending.response) {
            pending.response->body = body->body;
            pending.response->base64_encoded = body->base64_encoded;
        }
        pending.early_body = std::move(body->body);
        pending.early_body_base64 = body->base64_encoded;
    }
    emit_if_ready(state, id);
}

namespace {

// The length the response announced (Content-Length, as it comes over the network).
std::optional<std::uint64_t> announced_length(const ListenerResponse& response) {
    for (const auto& [name, value] : response.headers) {
        if (!text::ascii_iequals(name, "content-length")) continue;
        std::uint64_t n = 0;
        const auto* end = value.data() + value.size();
        // The whole value must be a decimal number that fits 64 bits. "120" gives 120, while "120,
        // 120", an empty value or an overflowing one gives none, the same as a missing header.
        if (auto [at, ec] = std::from_chars(value.data(), end, n); ec == std::errc() && at == end) return n;
        return std::nullopt;
    }
    return std::nullopt;
}

// A response that has no body to come: nothing the page could still be waiting for.
bool whole_without_body(const PendingPacket& p) {
    if (!p.response || !p.response->is_real() || p.received_encoded > 0) return false;
    const auto status = p.response->status;
    if (status == 204 || status == 205 || status == 304 || text::ascii_iequals(p.request.method, "HEAD")) return true;
    // Comparing the optional with 0 is false when no length is known, so only an explicit
    // Content-Length of 0 counts here.
    return announced_length(*p.response) == 0;
}

}  // namespace

void on_loading_failed(ListenerState& state, const json::object& event) {
    const std::string id = text_of(event, "requestId");
    // The browser calls a fetch() cancelled when its page never reads an empty body (a 204, a
    // HEAD), though the whole answer had come: that request did not fail.
    if (auto it = state.pending.find(id);
        it != state.pending.end() && flag_of(event, "canceled") && whole_without_body(it->second)) {
        on_loading_finished(state, id, FetchedBody{std::string(), false}, std::nullopt);
        return;
    }
    // Unlike a finished request, a failed one does not wait for anything: its packet goes out now,
    // whatever it still lacks.
    end_request(state, id);
    auto node = state.pending.extract(id);
    if (!node) {
        flush_hops(state, id);
        return;
    }
    PendingPacket& pending = node.mapped();
    // This overwrites the type the response reported, so an event made up by cancel() has to carry
    // the type along.
    pending.resource_type = optional_text_of(event, "type");
    ListenerPacket packet = std::move(pending).into_packet(ListenerFailInfo::from_event(event));
    // Since the packet leaves without its response extra info, it gets a cell that the extra info
    // handlers can fill after the caller already holds the packet.
    if (!packet.response || !packet.response->extra_info) {
        auto cell = std::make_shared<ListenerPacketLateExtraInfo>();
        // Expired entries are swept only when the map has reached the threshold, which is then set
        // to twice the survivors. With 300 left the next sweep comes at 600 entries, or at
        // kLateSweepFloor if that is larger, so the cost per failure stays small on average.
        if (state.late_extra_infos.size() >= state.late_sweep_at) {
            std::erase_if(state.late_extra_infos, [](const auto& entry) { return entry.second.expired(); });
            state.late_sweep_at = std::max(kLateSweepFloor, 2 * state.late_extra_infos.size());
        }
        state.late_extra_infos.insert_or_assign(id, cell);
        packet.late_extra_info = std::move(cell);
    }
    emit(state, id, std::move(packet));
}

void on_data_received(ListenerState& state, const json::object& event) {
    auto it = state.pending.find(text_of(event, "requestId"));
    if (it == state.pending.end()) return;
    auto count = [&](const char* name) {
        const auto* v = event.if_contains(name);
        // A missing or non-numeric field counts as 0. Negative numbers are raised to 0 first,
        // because converting a negative double to an unsigned integer is undefined.
        return v && v->is_number() ? static_cast<std::uint64_t>(std::max(0.0, v->to_number<double>())) : 0;
    };
    it->second.received += count("dataLength");
    it->second.received_encoded += count("encodedDataLength");
}

namespace {

// Tests only that a real response has come, not a provisional one made of an extra info. A packet
// that has finished loading and waits for extra infos passes too, so on_loading_unfinished checks
// loading_finished itself.
bool unfinished(const PendingPacket& p) { return p.response && p.response->is_real(); }

// The page has stopped reading the body: nothing more comes until it reads again, if ever.
bool unread(const ListenerState& state, const PendingPacket& p) {
    if (!unfinished(p)) return false;
    // Two signs count as having stopped: the decoded bytes fill the unread buffer, or all
    // announced bytes have come over the network. With Content-Length 1000, 1000 encoded bytes are
    // enough, while 600 are not unless the buffer limit is reached.
    if (p.received >= state.unread_body_buffer) return true;
    const auto announced = announced_length(*p.response);
    return announced && p.received_encoded >= *announced;
}

}  // namespace

// Restarts the grace periods, which are measured from last_seen. No event handler here does this,
// so the caller must, and for a new request only after its event was applied, since an id that is
// not pending is ignored. Without a session id the stored one stays.
void note_seen(ListenerState& state, const std::string& id, Clock::time_point now,
               std::optional<std::string_view> session_id) {
    auto it = state.pending.find(id);
    if (it == state.pending.end()) return;
    it->second.last_seen = now;
    if (session_id) it->second.session_id = *session_id;
}

// Leaves the state unchanged, so the ids can still be passed to fetch_plan and then to
// on_loading_unfinished.
std::vector<std::string> quiet_unfinished(const ListenerState& state, Clock::time_point now) {
    std::vector<std::string> ids;
    for (const auto& [id, p] : state.pending)
        if (unread(state, p) && now - p.last_seen >= state.unfinished_grace) ids.push_back(id);
    return ids;
}

namespace {

bool owed_extra_info(const PendingPacket& p) {
    return p.finished() && (p.awaiting_response_extra_info || p.awaiting_request_extra_info);
}

}  // namespace

// Gives the time for the caller's timer. If an unread packet was seen at 10 s with a grace of 3 s,
// and another owed only an extra info was seen at 11 s with a grace of 1 s, the result is 12 s.
// Packets in neither state set no time, and none at all means no timer is needed.
std::optional<Clock::time_point> next_quiet_at(const ListenerState& state) {
    std::optional<Clock::time_point> next;
    for (const auto& [id, p] : state.pending) {
        Clock::time_point at;
        if (unread(state, p)) at = p.last_seen + state.unfinished_grace;
        else if (owed_extra_info(p)) at = p.last_seen + state.extra_info_grace;
        else continue;
        if (!next || at < *next) next = at;
    }
    return next;
}

void emit_overdue(ListenerState& state, Clock::time_point now) {
    std::vector<std::string> ids;
    for (const auto& [id, p] : state.pending)
        if (owed_extra_info(p) && now - p.last_seen >= state.extra_info_grace) ids.push_back(id);
    // The ids were collected first because emit_if_ready erases from pending, which must not
    // happen while iterating over it. Clearing both flags ends the wait, and the packet goes out
    // without the missing extra infos.
    for (const auto& id : ids) {
        auto& p = state.pending.at(id);
        p.awaiting_response_extra_info = false;
        p.awaiting_request_extra_info = false;
        emit_if_ready(state, id);
    }
}

namespace {

// The requests of `requests` (pending, or left out) of the documents a Page.frameNavigated
// replaced that `pick` selects.
template <class Requests, class Pick>
std::vector<std::string> replaced_in(const Requests& requests, const json::object& event, bool page_session, Pick pick) {
    std::vector<std::string> ids;
    const auto* frame = object_at(event, "frame");
    if (!frame) return ids;
    const auto frame_id = optional_text_of(*frame, "id");
    const auto loader_id = optional_text_of(*frame, "loaderId");
    // A navigation of the main frame replaces the documents of its child frames too, so requests
    // of every frame qualify then. For any other frame only its own requests do.
    const bool main_frame = page_session && !frame->contains("parentId");
    for (const auto& [id, p] : requests) {
        // Requests of the new document carry the loader id of the event and are spared, the
        // navigation request among them. If the event has no loader id, none is spared.
        if (!pick(p) || (loader_id && p.loader_id == loader_id)) continue;
        if (main_frame || p.frame_id == frame_id) ids.push_back(id);
    }
    return ids;
}

template <class Pick>
std::vector<std::string> replaced_by(const ListenerState& state, const json::object& event, bool page_session,
                                     Pick pick) {
    return replaced_in(state.pending, event, page_session, pick);
}

}  // namespace

// Picks those that already have a real response, so the caller can still try to fetch a body
// before closing them. Those with no response at all are for cancel_left_by_navigation.
std::vector<std::string> left_by_navigation(const ListenerState& state, const json::object& event, bool page_session) {
    return replaced_by(state, event, page_session, unfinished);
}

namespace {

// What the browser reports for a request the page cancelled.
void cancel(ListenerState& state, const std::vector<std::string>& ids) {
    // Feeds a made-up failure event through on_loading_failed, so cancelled requests get the same
    // fail info, late cell and hop order as those the browser reports. Each id must be pending and
    // occur once, since at() throws for one that is gone.
    for (const auto& id : ids) {
        json::object failed{{"requestId", id}, {"errorText", "net::ERR_ABORTED"}, {"canceled", true}};
        if (const auto& type = state.pending.at(id).resource_type) failed["type"] = *type;
        on_loading_failed(state, failed);
    }
}

}  // namespace

void cancel_left_by_navigation(ListenerState& state, const json::object& event, bool page_session) {
    cancel(state, replaced_by(state, event, page_session, [](const PendingPacket& p) { return !p.response; }));
    // The ids come back as a separate list, so end_request may erase from left_out during the
    // loop.
    for (const auto& id : replaced_in(state.left_out, event, page_session, [](const auto&) { return true; }))
        end_request(state, id);
}

void cancel_removed_frame(ListenerState& state, const json::object& event) {
    // A frame that moves to another process ("swap") goes on there.
    if (optional_text_of(event, "reason") != "remove") return;
    const auto frame_id = optional_text_of(event, "frameId");
    // Without this check a missing frame id would equal the missing frame id of other packets, as
    // two empty optionals compare equal.
    if (!frame_id) return;
    std::vector<std::string> ids;
    for (const auto& [id, p] : state.pending)
        if (p.frame_id == frame_id) ids.push_back(id);
    // Takes packets with a response as well as those without. One whose answer was complete
    // without a body, such as a 204, still comes out as finished, because on_loading_failed checks
    // for that.
    cancel(state, ids);
    ids.clear();
    for (const auto& [id, r] : state.left_out)
        if (r.frame_id == frame_id) ids.push_back(id);
    for (const auto& id : ids) end_request(state, id);
}

void on_loading_unfinished(ListenerState& state, const std::string& id, std::optional<FetchedBody> body,
                           std::optional<std::string> post_data) {
    auto it = state.pending.find(id);
    // The request may have finished or failed while the caller was fetching its body; then there
    // is nothing left to close.
    if (it == state.pending.end() || !unfinished(it->second)) return;
    PendingPacket pending = std::move(it->second);
    state.pending.erase(it);
    end_request(state, id);
    // One that waited only for its extra infos has all its body.
    const bool whole = pending.loading_finished;
    if (!pending.request.post_data) pending.request.post_data = std::move(post_data);
    // A body stored earlier takes precedence over the one passed in.
    if (body && !pending.response->body) {
        pending.response->body = std::move(body->body);
        pending.response->base64_encoded = body->base64_encoded;
    }
    ListenerPacket packet = std::move(pending).into_packet(std::nullopt);
    packet.unfinished = !whole;
    emit(state, id, std::move(packet));
}

// Closes what has a real response, without fetching bodies; requests still without one remain
// pending. The ids are copied first because each call erases its entry.
void emit_all_unfinished(ListenerState& state) {
    std::vector<std::string> ids;
    for (const auto& [id, p] : state.pending)
        if (unfinished(p)) ids.push_back(id);
    for (const auto& id : ids) on_loading_unfinished(state, id, std::nullopt, std::nullopt);
}

void on_attached_to_target(ListenerState& state, const json::object& event) {
    const auto* info = object_at(event, "targetInfo");
    if (!info || optional_text_of(*info, "type") != "worker") return;
    // The capture leaves out what workers request, their own scripts included.
    const std::string id = text_of(*info, "targetId");
    // The worker's target id serves as the request id of its script. The packet is erased without
    // being queued, and the id is marked as ended so that later extra infos are not parked.
    state.pending.erase(id);
    end_request(state, id);
}

// Returns false for a method it does not handle, leaving the state untouched. Loading finished is
// applied here without a body, so a caller that wants one uses fetch_plan and calls
// on_loading_finished itself. Navigations and frame removals are not routed here either and have
// their own functions.
bool apply_event(ListenerState& state, std::string_view method, const json::object& event) {
    if (method == kRequestWillBeSent) on_request_will_be_sent(state, event);
    else if (method == kResponseReceived) on_response_received(state, event);
    else if (method == kRequestExtraInfo) on_request_will_be_sent_extra_info(state, event);
    else if (method == kResponseExtraInfo) on_response_received_extra_info(state, event);
    else if (method == kLoadingFinished) on_loading_finished(state, text_of(event, "requestId"), std::nullopt, std::nullopt);
    else if (method == kLoadingFailed) on_loading_failed(state, event);
    else if (method == kDataReceived) on_data_received(state, event);
    else if (method == kAttachedToTarget) on_attached_to_target(state, event);
    else return false;
    return true;
}

}  // namespace listener
}  // namespace quorvale
