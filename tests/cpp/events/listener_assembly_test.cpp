// The network listener's assembly of Network events into packets, fed event sequences the way
// the page's ordered consumer delivers them, and its waits on a state set up by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "listener/assembly.hpp"
#include "listener/listener.hpp"

namespace quorvale {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// --- events ------------------------------------------------------------------------------------

json::object request(const std::string& id, const std::string& url, const std::string& method = "GET",
                     json::object extra = {}) {
    json::object req{{"url", url}, {"method", method}, {"headers", json::object{{"Accept", "*/*"}}}};
    json::object e{{"requestId", id}, {"frameId", "F1"}, {"type", "Fetch"}, {"request", std::move(req)}};
    // The extras are set on the event itself and replace what is there: {"frameId", "F2"} moves
    // the request to another frame, and {"type", "Image"} changes its type. They do not reach into
    // the nested "request" object.
    for (auto& [k, v] : extra) e[k] = v;
    return e;
}

// Only 200 gets "OK" and a MIME type. Other statuses, 204 and 304 included, carry "Found" and an
// empty type, so a test should not read meaning into those two fields.
json::object response_object(const std::string& url, int status, json::object headers = {}) {
    return {{"url", url},
            {"status", status},
            {"statusText", status == 200 ? "OK" : "Found"},
            {"headers", std::move(headers)},
            {"mimeType", status == 200 ? "application/json" : ""}};
}

// The browser has no event of its own for a redirect: it sends another requestWillBeSent with the
// same id, for the new address "to", and puts the answer of the old address "from" inside it.
// has_extra belongs to that old hop.
json::object redirect(const std::string& id, const std::string& to, const std::string& from, bool has_extra) {
    return request(id, to, "GET",
                   {{"redirectResponse", response_object(from, 302, {{"Location", to}})},
                    {"redirectHasExtraInfo", has_extra}});
}

// With has_extra the event announces that extra infos belong to this request, so its packet has to
// wait for them.
json::object response(const std::string& id, const std::string& url, bool has_extra, int status = 200) {
    return {{"requestId", id},
            {"type", "Fetch"},
            {"hasExtraInfo", has_extra},
            {"response", response_object(url, status, {{"Content-Type", "application/json"}})}};
}

json::object response_extra(const std::string& id, int status, json::object headers = {}) {
    // The defaults differ from the response event on purpose of the merge checks: "content-type"
    // in lower case clashes with "Content-Type", and "Set-Cookie" is found here alone. An empty
    // map passed in gets these defaults too.
    if (headers.empty()) headers = {{"content-type", "text/plain"}, {"Set-Cookie", "a=1"}};
    return {{"requestId", id}, {"statusCode", status}, {"headers", std::move(headers)}, {"blockedCookies", json::array()}};
}

// The marker travels as the Cookie header, so a test can read from a finished packet which extra
// info it was given. The lower-case "accept" must lose to the request's own "Accept".
json::object request_extra(const std::string& id, const std::string& marker) {
    return {{"requestId", id},
            {"headers", json::object{{"Cookie", marker}, {"accept", "ignored"}}},
            {"associatedCookies", json::array()}};
}

json::object failed(const std::string& id, const std::string& text, bool canceled = false) {
    return {{"requestId", id}, {"type", "Fetch"}, {"errorText", text}, {"canceled", canceled}};
}

// One event as the consumer would see it: the CDP method name and its parameters.
struct Step {
    std::string method;
    json::object params;
};

Step rwbs(json::object e) { return {"Network.requestWillBeSent", std::move(e)}; }
Step resp(json::object e) { return {"Network.responseReceived", std::move(e)}; }
Step rqx(json::object e) { return {"Network.requestWillBeSentExtraInfo", std::move(e)}; }
Step rsx(json::object e) { return {"Network.responseReceivedExtraInfo", std::move(e)}; }
Step fin(const std::string& id) { return {"Network.loadingFinished", {{"requestId", id}}}; }
Step fail_step(json::object e) { return {"Network.loadingFailed", std::move(e)}; }
// The two lengths are separate because the browser may report them apart: the decoded bytes in one
// event and the bytes received over the network in a later one.
Step data(const std::string& id, std::uint64_t length, std::uint64_t encoded) {
    return {"Network.dataReceived", {{"requestId", id}, {"dataLength", length}, {"encodedDataLength", encoded}}};
}

// A running capture with the default filters and no scope frame. The requests built above are in
// frame F1 with the method GET, so they pass unless a test changes one or the other.
ListenerState fresh() {
    ListenerState s;
    s.target_id = "T1";
    s.running = true;
    return s;
}

// Applies the steps; a loadingFinished gets the body "{}" when its request is recorded.
void feed(ListenerState& s, const std::vector<Step>& steps) {
    // Steps are applied strictly in the order given, on one thread, since that order is what the
    // tests are about.
    for (const auto& step : steps) {
        if (step.method == "Network.loadingFinished") {
            const std::string id(step.params.at("requestId").as_string());
            // The plan is asked for before the finish is applied, because finishing may use up the
            // pending record the plan is made from.
            const auto plan = listener::fetch_plan(s, id);
            std::optional<FetchedBody> body;
            // Left empty when the plan wants no body, as for a request the filters dropped.
            if (plan.body) body = FetchedBody{"{}", false};
            listener::on_loading_finished(s, id, body, plan.post_data ? std::optional<std::string>("a=1") : std::nullopt);
        } else {
            // apply_event reports whether it knows the method. A failed ASSERT ends feed() and
            // skips the remaining steps, but the calling test goes on.
            ASSERT_TRUE(listener::apply_event(s, step.method, step.params)) << step.method;
        }
    }
}

// Covers the four places where a request waits for more events. The ids seen, the requests left
// out and the late cells are kept elsewhere, and tests that care about them check them separately.
bool empty_of_half_built(const ListenerState& s) {
    return s.pending.empty() && s.redirect_hops.empty() && s.parked_request_extra_infos.empty() &&
           s.parked_response_extra_infos.empty();
}

// --- assembly --------------------------------------------------------------------------------

TEST(ListenerAssembly, ResponseThenFinishedGivesOnePacketWithBody) {
    auto s = fresh();
    // The fields are the targets, the regex flag, the methods and the resource types. An empty
    // last field leaves the type open, so the "Fetch" request passes.
    s.filters = ListenerFilterConfig{{{"/api/"}}, false, {{"GET"}}, {}}.compile().value();
    feed(s, {rwbs(request("1", "http://h/api/data?x=1")), resp(response("1", "http://h/api/data?x=1", false))});
    // A response alone is not enough: the body can be read only once loading has finished.
    EXPECT_TRUE(s.queue.empty());
    feed(s, {fin("1")});
    ASSERT_EQ(s.queue.size(), 1u);
    const auto& p = s.queue.front();
    EXPECT_EQ(p.target_id, "T1");
    // The packet names the target text that let it in, not the URL it was found in.
    EXPECT_EQ(p.matched_target, "/api/");
    EXPECT_EQ(p.frame_id, "F1");
    EXPECT_EQ(p.url, "http://h/api/data?x=1");
    EXPECT_EQ(p.method, "GET");
    EXPECT_EQ(p.resource_type, "Fetch");
    EXPECT_FALSE(p.is_failed);
    ASSERT_TRUE(p.response);
    EXPECT_EQ(p.response->status, 200);
    EXPECT_EQ(p.response->status_text, "OK");
    EXPECT_EQ(p.response->mime_type, "application/json");
    EXPECT_EQ(p.response->body, "{}");
    EXPECT_FALSE(p.response->base64_encoded);
    EXPECT_FALSE(p.request.post_data);  // a GET has none, and none is asked for
    EXPECT_TRUE(empty_of_half_built(s));
}

// Whatever the order of the two extra infos (hasExtraInfo announces both), the finish and the
// response, the packet appears once everything announced has come, with the real response's
// status.
TEST(ListenerAssembly, AnnouncedExtraInfoInEveryOrder) {
    const auto url = std::string("http://h/x");
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The extra info says 299 while the response event says 200, so a status copied from the wrong
    // one would be seen at once. Each case ends with the event that completes the packet.
    const Case cases[] = {
        {"extra before finish", {rwbs(request("1", url)), rqx(request_extra("1", "c=1")), resp(response("1", url, true)),
                                 rsx(response_extra("1", 299)), fin("1")}},
        {"extra after finish", {rwbs(request("1", url)), rqx(request_extra("1", "c=1")), resp(response("1", url, true)),
                                fin("1"), rsx(response_extra("1", 299))}},
        {"request extra info after finish", {rwbs(request("1", url)), resp(response("1", url, true)),
                                             rsx(response_extra("1", 299)), fin("1"), rqx(request_extra("1", "c=1"))}},
        {"both after finish", {rwbs(request("1", url)), resp(response("1", url, true)), fin("1"),
                               rsx(response_extra("1", 299)), rqx(request_extra("1", "c=1"))}},
        {"extra before response", {rwbs(request("1", url)), rsx(response_extra("1", 299)), resp(response("1", url, true)),
                                   rqx(request_extra("1", "c=1")), fin("1")}},
        {"extra before request", {rsx(response_extra("1", 299)), rqx(request_extra("1", "c=1")), rwbs(request("1", url)),
                                  resp(response("1", url, true)), fin("1")}},
        {"finish before response", {rwbs(request("1", url)), rqx(request_extra("1", "c=1")), rsx(response_extra("1", 299)),
                                    fin("1"), resp(response("1", url, true))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        // All steps but the last are fed first. The queue must still be empty then, which shows
        // that the packet waited for that one missing event.
        std::vector<Step> head(c.steps.begin(), c.steps.end() - 1);
        feed(s, head);
        EXPECT_TRUE(s.queue.empty()) << "emitted before the last event";
        feed(s, {c.steps.back()});
        ASSERT_EQ(s.queue.size(), 1u);
        const auto& r = s.queue.front().response;
        ASSERT_TRUE(r && r->extra_info);
        EXPECT_TRUE(r->is_real());
        EXPECT_EQ(r->status, 200);  // never the extra info's status
        EXPECT_EQ(r->status_text, "OK");
        EXPECT_EQ(r->extra_info->status_code, 299);
        EXPECT_EQ(r->headers.at("Content-Type"), "application/json");  // kept over content-type
        EXPECT_FALSE(r->headers.contains("content-type"));
        // Present in the extra info and not in the response event, so the merge has to add it.
        EXPECT_EQ(r->headers.at("Set-Cookie"), "a=1");
        EXPECT_EQ(r->body, "{}");
        const auto& req = s.queue.front().request;
        ASSERT_TRUE(req.extra_info);
        EXPECT_EQ(req.headers.at("Cookie"), "c=1");
        EXPECT_TRUE(empty_of_half_built(s));
    }
}

// An announced extra info that never comes holds its finished packet back for the grace only,
// counted from the request's last event; the packet then goes out whole, without it, and the
// redirect hops before it with it.
TEST(ListenerAssembly, AnExtraInfoThatNeverComesHoldsThePacketForTheGraceOnly) {
    const std::string r1 = "http://h/r1", fi = "http://h/final";
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool request_extra, response_extra;
    };
    // The two flags say which extra infos the packet is expected to carry when it goes out at
    // last; the rest are the ones that never came.
    const Case cases[] = {
        {"no request extra info", {rwbs(request("1", fi)), resp(response("1", fi, true)), rsx(response_extra("1", 200)), fin("1")},
         false, true},
        {"no response extra info", {rwbs(request("1", fi)), rqx(request_extra("1", "3")), resp(response("1", fi, true)), fin("1")},
         true, false},
        {"neither", {rwbs(request("1", fi)), resp(response("1", fi, true)), fin("1")}, false, false},
        {"neither, after a hop that waits aside",
         {rwbs(request("1", r1)), rwbs(redirect("1", fi, r1, true)), rqx(request_extra("1", "1")),
          resp(response("1", fi, true)), fin("1")},
         false, false},
    };
    // Time is handed to the functions as a value, so the test moves from t0 to t0 + 2 s without
    // sleeping.
    const auto t0 = listener::Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        s.extra_info_grace = 2s;
        feed(s, c.steps);
        // Sets the request's last event to t0, from which the 2 s are counted; without it the
        // steps just fed would leave the time to the real clock.
        listener::note_seen(s, "1", t0);
        EXPECT_TRUE(s.queue.empty());
        EXPECT_EQ(listener::next_quiet_at(s), t0 + 2s);
        listener::emit_overdue(s, t0 + 1s);
        EXPECT_TRUE(s.queue.empty());
        // At t0 + 1 s nothing may go out; at exactly t0 + 2 s the packet is due, so the limit
        // itself counts as overdue.
        listener::emit_overdue(s, t0 + 2s);
        ASSERT_FALSE(s.queue.empty());
        // The final request's packet is the last in the queue: in the case with a redirect, the
        // hop stands before it.
        const auto& p = s.queue.back();
        EXPECT_EQ(p.url, fi);
        EXPECT_FALSE(p.unfinished);
        ASSERT_TRUE(p.response);
        EXPECT_EQ(p.response->status, 200);
        EXPECT_EQ(p.response->body, "{}");
        EXPECT_EQ(p.request.extra_info.has_value(), c.request_extra);
        EXPECT_EQ(p.response->extra_info.has_value(), c.response_extra);
        // The hop to r1 had received its request extra info, marker "1", but not the announced
        // response extra info. It was waiting aside and goes out ahead of the final packet, so the
        // chain stays in order.
        if (s.queue.size() == 2) {
            EXPECT_EQ(s.queue.front().url, r1);
            EXPECT_TRUE(s.queue.front().request.extra_info);
        }
        EXPECT_TRUE(empty_of_half_built(s));
        // With nothing left waiting there is no next moment to wake up for.
        EXPECT_FALSE(listener::next_quiet_at(s));
    }

    // Nor does the end of the capture call such a packet unfinished.
    auto s = fresh();
    feed(s, {rwbs(request("1", fi)), resp(response("1", fi, true)), fin("1")});
    listener::emit_all_unfinished(s);
    ASSERT_EQ(s.queue.size(), 1u);
    // Loading had finished and the body was there. Just the extra infos were missing, and that
    // does not make a packet unfinished.
    EXPECT_FALSE(s.queue.front().unfinished);
    EXPECT_EQ(s.queue.front().response->body, "{}");
}

TEST(ListenerAssembly, EarlyRequestExtraInfoIsMergedWithoutOverwriting) {
    auto s = fresh();
    // The extra info comes before its request is known, so it is parked under the id and merged
    // when the request arrives.
    feed(s, {rqx(request_extra("1", "c=1")), rwbs(request("1", "http://h/")), resp(response("1", "http://h/", false)),
             fin("1")});
    ASSERT_EQ(s.queue.size(), 1u);
    const auto& req = s.queue.front().request;
    ASSERT_TRUE(req.extra_info);
    EXPECT_EQ(req.headers.at("Cookie"), "c=1");
    EXPECT_EQ(req.headers.at("Accept"), "*/*");
    // Header names are compared without regard to case when merging, so "accept" finds "Accept"
    // already there and is not added beside it.
    EXPECT_FALSE(req.headers.contains("accept"));
}

// A redirect hop's response extra info before or after the next request: each hop keeps its
// own, the chain comes out in order, and the final packet keeps its 200.
TEST(ListenerAssembly, RedirectHopsGetTheirOwnExtraInfo) {
    const std::string r1 = "http://h/r1", r2 = "http://h/r2", fi = "http://h/final";
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // All events of a chain share the request id "1", so the order within each kind is what
    // assigns them: the first request extra info belongs to r1, the second to r2, the third to the
    // final address. The markers "1", "2" and "3" make a wrong assignment visible.
    const Case cases[] = {
        {"extra infos before the next request",
         {rwbs(request("1", r1)), rqx(request_extra("1", "1")), rsx(response_extra("1", 302)),
          rwbs(redirect("1", r2, r1, true)), rqx(request_extra("1", "2")), rsx(response_extra("1", 302)),
          rwbs(redirect("1", fi, r2, true)), rqx(request_extra("1", "3")), rsx(response_extra("1", 200)),
          resp(response("1", fi, true)), fin("1")}},
        {"extra infos after the next request",
         {rwbs(request("1", r1)), rwbs(redirect("1", r2, r1, true)), rqx(request_extra("1", "1")),
          rsx(response_extra("1", 302)), rwbs(redirect("1", fi, r2, true)), rqx(request_extra("1", "2")),
          rsx(response_extra("1", 302)), rqx(request_extra("1", "3")), resp(response("1", fi, true)),
          rsx(response_extra("1", 200)), fin("1")}},
        {"all extra infos at the end",
         {rwbs(request("1", r1)), rwbs(redirect("1", r2, r1, true)), rwbs(redirect("1", fi, r2, true)),
          resp(response("1", fi, true)), rqx(request_extra("1", "1")), rsx(response_extra("1", 302)),
          rqx(request_extra("1", "2")), rsx(response_extra("1", 302)), rqx(request_extra("1", "3")),
          rsx(response_extra("1", 200)), fin("1")}},
        {"next hop's extra infos before its request",
         {rwbs(request("1", r1)), rqx(request_extra("1", "1")), rsx(response_extra("1", 302)),
          rqx(request_extra("1", "2")), rsx(response_extra("1", 302)), rwbs(redirect("1", r2, r1, true)),
          rqx(request_extra("1", "3")), rsx(response_extra("1", 200)), rwbs(redirect("1", fi, r2, true)),
          resp(response("1", fi, true)), fin("1")}},
        {"a hop's request extra info after its response extra info and the next request",
         {rwbs(request("1", r1)), rqx(request_extra("1", "1")), rsx(response_extra("1", 302)),
          rwbs(redirect("1", r2, r1, true)), rsx(response_extra("1", 302)), rwbs(redirect("1", fi, r2, true)),
          rqx(request_extra("1", "2")), rqx(request_extra("1", "3")), resp(response("1", fi, true)),
          rsx(response_extra("1", 200)), fin("1")}},
        {"the network stack two hops ahead of the page's events",
         {rwbs(request("1", r1)), rqx(request_extra("1", "1")), rsx(response_extra("1", 302)),
          rqx(request_extra("1", "2")), rsx(response_extra("1", 302)), rqx(request_extra("1", "3")),
          rsx(response_extra("1", 200)), rwbs(redirect("1", r2, r1, true)), rwbs(redirect("1", fi, r2, true)),
          resp(response("1", fi, true)), fin("1")}},
        {"every extra info before the first request",
         {rqx(request_extra("1", "1")), rsx(response_extra("1", 302)), rqx(request_extra("1", "2")),
          rsx(response_extra("1", 302)), rqx(request_extra("1", "3")), rsx(response_extra("1", 200)),
          rwbs(request("1", r1)), rwbs(redirect("1", r2, r1, true)), rwbs(redirect("1", fi, r2, true)),
          resp(response("1", fi, true)), fin("1")}},
        {"the final hop's request extra info after its loading finished",
         {rwbs(request("1", r1)), rqx(request_extra("1", "1")), rsx(response_extra("1", 302)),
          rwbs(redirect("1", r2, r1, true)), rqx(request_extra("1", "2")), rsx(response_extra("1", 302)),
          rwbs(redirect("1", fi, r2, true)), resp(response("1", fi, true)), rsx(response_extra("1", 200)), fin("1"),
          rqx(request_extra("1", "3"))}},
        {"the first hop's request extra info last of its chain's",
         {rwbs(request("1", r1)), rsx(response_extra("1", 302)), rwbs(redirect("1", r2, r1, true)),
          rqx(request_extra("1", "1")), rqx(request_extra("1", "2")), rsx(response_extra("1", 302)),
          rwbs(redirect("1", fi, r2, true)), rqx(request_extra("1", "3")), resp(response("1", fi, true)),
          rsx(response_extra("1", 200)), fin("1")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        feed(s, c.steps);
        // One packet for each hop: two redirects and the final answer.
        ASSERT_EQ(s.queue.size(), 3u);
        const std::string urls[] = {r1, r2, fi};
        const int statuses[] = {302, 302, 200};
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const auto& p = s.queue[i];
            EXPECT_EQ(p.url, urls[i]);
            ASSERT_TRUE(p.response);
            EXPECT_EQ(p.response->status, statuses[i]);
            EXPECT_EQ(p.response->url, urls[i]);
            ASSERT_TRUE(p.response->extra_info);
            // The extra info's own status must fit the hop too: 302, 302, 200. A shift by one hop
            // would give the last redirect a 200.
            EXPECT_EQ(p.response->extra_info->status_code, statuses[i]);
            ASSERT_TRUE(p.request.extra_info);
            // Place 0 must carry marker "1", place 1 marker "2", place 2 marker "3".
            EXPECT_EQ(p.request.headers.at("Cookie"), std::to_string(i + 1));
            // A redirect hop has no loadingFinished of its own, so no body is fetched for it.
            if (i < 2) {
                EXPECT_FALSE(p.response->body);
            }
        }
        EXPECT_EQ(s.queue[2].response->body, "{}");
        EXPECT_TRUE(empty_of_half_built(s));
    }
}

TEST(ListenerAssembly, RedirectHopWithoutExtraInfoIsEmittedAtOnce) {
    auto s = fresh();
    // The hop's event says that no extra info will come, so its packet is complete when the next
    // request arrives. The request for /b is still pending at this point and adds nothing to the
    // queue.
    feed(s, {rwbs(request("1", "http://h/a")), rwbs(redirect("1", "http://h/b", "http://h/a", false))});
    ASSERT_EQ(s.queue.size(), 1u);
    EXPECT_EQ(s.queue.front().response->status, 302);
    EXPECT_EQ(s.queue.front().response->headers.at("Location"), "http://h/b");
}

TEST(ListenerAssembly, FailuresAndTheLateCell) {
    auto s = fresh();
    // Failed after its response, before the announced extra info: emitted with a late cell
    // that the extra info still reaches.
    feed(s, {rwbs(request("1", "http://h/slow")), resp(response("1", "http://h/slow", true)),
             fail_step(failed("1", "net::ERR_ABORTED", true))});
    ASSERT_EQ(s.queue.size(), 1u);
    // A copy, as a caller would hold it. It shares the late cell with the state's own record, so
    // what arrives later can be read through the copy.
    const auto p = s.queue.front();
    EXPECT_TRUE(p.is_failed);
    ASSERT_TRUE(p.fail_info);
    EXPECT_EQ(p.fail_info->error_text, "net::ERR_ABORTED");
    EXPECT_EQ(p.fail_info->canceled, true);
    ASSERT_TRUE(p.response);
    ASSERT_TRUE(p.late_extra_info);
    ASSERT_TRUE(s.late_extra_infos.contains("1"));
    feed(s, {rqx(request_extra("1", "late")), rsx(response_extra("1", 200))});
    // With both extra infos delivered the cell has nothing more to expect, and the state lets go
    // of it.
    EXPECT_FALSE(s.late_extra_infos.contains("1"));
    // Copies the contents out of the shared cell, so the checks below work on one consistent
    // picture.
    const auto late = p.late_extra_info->read([](const LatePacketExtraInfoState& l) { return l; });
    ASSERT_TRUE(late.response_extra_info && late.request_extra_info);
    EXPECT_EQ(late.response_extra_info->status_code, 200);
    EXPECT_FALSE(p.response->extra_info);  // the packet itself does not change

    // Refused before any response.
    feed(s, {rwbs(request("2", "http://127.0.0.1:1/")), fail_step(failed("2", "net::ERR_CONNECTION_REFUSED"))});
    ASSERT_EQ(s.queue.size(), 2u);
    EXPECT_TRUE(s.queue.back().is_failed);
    // The connection was refused, so there is no response object at all, not an empty one.
    EXPECT_FALSE(s.queue.back().response);
    EXPECT_EQ(s.queue.back().fail_info->canceled, false);

    // A failure of a request nobody recorded adds nothing.
    feed(s, {fail_step(failed("3", "net::ERR_FAILED"))});
    // Still the two packets from before: without a recorded request there is no URL or method to
    // make a packet from.
    EXPECT_EQ(s.queue.size(), 2u);
}

// The browser reports a fetch() cancelled when its page does not read an empty body: with the
// whole answer come, the packet is a finished one with that empty body, not a failure.
TEST(ListenerAssembly, ACancelAfterAWholeAnswerWithoutBodyIsNoFailure) {
    // A null length means that the header is not sent at all, which is different from a length of
    // "0".
    struct Case {
        const char* what;
        int status;
        const char* method;
        const char* length;  // the Content-Length sent, or none
        std::uint64_t received;
        bool failed;
    };
    // The rule behind the flags: 204, 205, 304 and answers to HEAD have no body, so the answer is
    // whole with its headers, even when HEAD announces 512 bytes. A plain 200 to GET is whole only
    // if it announces 0. An announced 512 with 0 or 100 bytes received, or no length at all,
    // leaves the cancel a failure.
    const Case cases[] = {
        {"no content", 204, "GET", "0", 0, false},
        {"no content, no length", 204, "DELETE", nullptr, 0, false},
        {"reset content", 205, "POST", nullptr, 0, false},
        {"not modified", 304, "GET", nullptr, 0, false},
        {"head", 200, "HEAD", "512", 0, false},
        {"empty body", 200, "GET", "0", 0, false},
        {"body to come", 200, "GET", "512", 0, true},
        {"body of unknown length", 200, "GET", nullptr, 0, true},
        {"body broken off", 200, "GET", "512", 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = fresh();
        // The default filters take GET and POST only. Naming no methods lets the HEAD and DELETE
        // cases through as well.
        s.filters = ListenerFilterConfig{{}, false, {}, {}}.compile().value();
        auto answer = response("1", "http://h/x", false, c.status);
        if (c.length) answer["response"].as_object()["headers"].as_object()["Content-Length"] = c.length;
        feed(s, {rwbs(request("1", "http://h/x", c.method)), resp(answer)});
        // Only "body broken off" has data: 100 of the announced 512 bytes.
        if (c.received) feed(s, {data("1", c.received, c.received)});
        feed(s, {fail_step(failed("1", "net::ERR_ABORTED", true))});
        ASSERT_EQ(s.queue.size(), 1u);
        const auto& p = s.queue.front();
        EXPECT_EQ(p.is_failed, c.failed);
        ASSERT_TRUE(p.response);
        EXPECT_EQ(p.response->status, c.status);
        // A whole answer without a body gets an empty string, while a failed one gets none. A
        // reader can tell "nothing was sent" from "not known".
        EXPECT_EQ(p.response->body, c.failed ? std::nullopt : std::optional<std::string>(""));
        EXPECT_TRUE(empty_of_half_built(s));
    }
    // Not cancelled: the answer really failed (a corrupt stream, say).
    auto s = fresh();
    // The same 204 that is accepted above when cancelled: here the canceled flag is false, so the
    // error is kept as a failure.
    feed(s, {rwbs(request("1", "http://h/x")), resp(response("1", "http://h/x", false, 204)),
             fail_step(failed("1", "net::ERR_CONTENT_DECODING_FAILED"))});
    ASSERT_EQ(s.queue.size(), 1u);
    EXPECT_TRUE(s.queue.front().is_failed);
}

TEST(ListenerAssembly, FailedPacketsTakenAndDroppedLeaveNoCellBehind) {
    // A page whose requests keep failing, read as it goes: the state stays small, while a packet
    // still held gets its late extra info.
    auto s = fresh();
    feed(s, {rwbs(request("kept", "http://h/kept")), fail_step(failed("kept", "net::ERR_FAILED"))});
    // This copy keeps the packet's late cell in use after the queue is cleared. It stands for a
    // caller who still holds the packet.
    const auto kept = s.queue.front();
    s.queue.clear();
    for (int i = 0; i < 5000; ++i) {
        const std::string id = std::to_string(i);
        feed(s, {rwbs(request(id, "http://127.0.0.1:1/" + id)), fail_step(failed(id, "net::ERR_CONNECTION_REFUSED"))});
        s.queue.clear();  // taken by a wait and let go
    }
    // The bound leaves room for some entries whose packets are gone, yet stays far below the 5001
    // failures fed in.
    EXPECT_LT(s.late_extra_infos.size(), 200u);
    EXPECT_TRUE(s.late_extra_infos.contains("kept"));
    // Two late extra infos: the first has a reader, the copy made above, while the packet of
    // "4999" was dropped with the queue.
    feed(s, {rqx(request_extra("kept", "late")), rqx(request_extra("4999", "late"))});
    EXPECT_TRUE(kept.late_extra_info->read([](const LatePacketExtraInfoState& l) { return l.request_extra_info.has_value(); }));
    // nobody holds the last one: its late extra info is not parked either
    EXPECT_TRUE(empty_of_half_built(s));
}

TEST(ListenerAssembly, DroppedRequestsLeaveNothingBehind) {
    auto s = fresh();  // default filters: GET and POST only
    // A PUT is outside those filters. Its extra infos and response still arrive under the id and
    // must not be taken for early news of a request to come.
    feed(s, {rwbs(request("1", "http://h/put", "PUT")), rqx(request_extra("1", "x")), rsx(response_extra("1", 200)),
             resp(response("1", "http://h/put", true))});
    EXPECT_TRUE(s.pending.empty());
    const auto plan = listener::fetch_plan(s, "1");
    EXPECT_FALSE(plan.body);  // nobody would get the body
    // The finish is the last word on a left-out request, so what was noted under its id is cleared
    // along with it.
    feed(s, {fin("1")});
    EXPECT_TRUE(s.queue.empty());
    EXPECT_TRUE(empty_of_half_built(s));
    EXPECT_TRUE(s.seen_request_ids.empty());

    // Another frame than the scope's.
    auto scoped = fresh();
    // The requests are made in frame F1, so a capture limited to F2 leaves them out although
    // method and address would pass.
    scoped.scope_frame_id = "F2";
    feed(scoped, {rwbs(request("1", "http://h/")), resp(response("1", "http://h/", false)), fin("1")});
    EXPECT_TRUE(scoped.queue.empty());
}

// The new worker's target id equals the request id of its script, "W1" in the cases below. That is
// how the state learns that this request is over, as none of these sequences has a loadingFinished
// for it.
Step worker_attached(const std::string& target_id) {
    return {"Target.attachedToTarget",
            {{"sessionId", "S9"}, {"targetInfo", json::object{{"targetId", target_id}, {"type", "worker"}}}}};
}

TEST(ListenerAssembly, RequestsThatEndedLeaveNothingBehind) {
    // The orders the browser was seen to use; none gives a packet the capture does not make.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // How many packets the sequence should yield: a worker's script gives none, whether or not
        // the filters would have kept it.
        std::size_t packets;
    };
    const std::vector<Case> cases = {
        {"extra infos after the end (the browser's favicon fetch)",
         {rwbs(request("1", "http://h/favicon.ico")), resp(response("1", "http://h/favicon.ico", false)), fin("1"),
          rqx(request_extra("1", "x")), rsx(response_extra("1", 404))},
         1},
        {"extra infos after a failure that had them already",
         {rwbs(request("1", "http://h/a")), rqx(request_extra("1", "x")), resp(response("1", "http://h/a", true)),
          rsx(response_extra("1", 200)), fail_step(failed("1", "net::ERR_FAILED")), rqx(request_extra("1", "y")),
          rsx(response_extra("1", 200))},
         1},
        {"a dedicated worker's script, kept by the filters",
         {rwbs(request("W1", "http://h/w.js")), rqx(request_extra("W1", "x")), rsx(response_extra("W1", 200)),
          worker_attached("W1")},
         0},
        {"a dedicated worker's script, left out by the filters",
         {rwbs(request("W1", "http://h/w.js", "PUT")), rqx(request_extra("W1", "x")), rsx(response_extra("W1", 200)),
          worker_attached("W1"), rsx(response_extra("W1", 200))},
         0},
    };
    // Each sequence has to leave the state as empty as it was at the start. In a long capture even
    // one leftover id for each request would add up.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        feed(s, c.steps);
        EXPECT_EQ(s.queue.size(), c.packets);
        EXPECT_TRUE(empty_of_half_built(s));
        // Ids are remembered only while more may come for them; a request that ended is forgotten
        // here as well.
        EXPECT_TRUE(s.seen_request_ids.empty());
    }

    // An extra info that comes before its request is still kept for it.
    auto s = fresh();
    feed(s, {rwbs(request("1", "http://h/a")), resp(response("1", "http://h/a", false)), fin("1"),
             rqx(request_extra("2", "early")), rwbs(request("2", "http://h/b")), resp(response("2", "http://h/b", false)),
             fin("2")});
    ASSERT_EQ(s.queue.size(), 2u);
    // The marker shows that the extra info for "2", fed before its request, was parked for it
    // while the one for "1" had already ended.
    EXPECT_EQ(s.queue.back().request.headers.at("Cookie"), "early");
}

TEST(ListenerAssembly, PostDataIsAskedForOnlyWhenTheRequestHasSome) {
    auto s = fresh();
    feed(s, {rwbs(request("1", "http://h/p", "POST", {})), rwbs(request("2", "http://h/g"))});
    // The request helper has no way to set fields inside "request", so the mark is put straight
    // into the recorded raw object, where fetch_plan looks for it.
    s.pending.at("1").request.raw.as_object()["hasPostData"] = true;
    EXPECT_TRUE(listener::fetch_plan(s, "1").post_data);
    // A GET without the mark: asking the browser for post data it does not have would be a wasted
    // call.
    EXPECT_FALSE(listener::fetch_plan(s, "2").post_data);
    feed(s, {resp(response("1", "http://h/p", false)), fin("1")});
    ASSERT_EQ(s.queue.size(), 1u);
    // The text "a=1" is what feed() hands over whenever the plan asks for post data.
    EXPECT_EQ(s.queue.front().request.post_data, "a=1");
}

TEST(ListenerAssembly, PostDataComesFromTheRequestEventWhenAllOfItIsBytes) {
    // "user=ann" and "&x" in two parts; a redirect hop ends before any loadingFinished
    json::array parts{json::object{{"bytes", "dXNlcj1hbm4="}}, json::object{{"bytes", "Jng="}}};
    // Written out by hand because the entries belong inside the "request" object, which the
    // helper's extras do not reach.
    json::object req{{"url", "http://h/login"}, {"method", "POST"}, {"hasPostData", true}, {"postDataEntries", parts}};
    json::object event{{"requestId", "1"}, {"frameId", "F1"}, {"type", "Document"}, {"request", req}};
    auto s = fresh();
    // The second event redirects the first one, so the POST ends without a loadingFinished, which
    // is where post data would otherwise be fetched. What the packet knows of it has to come from
    // the event itself.
    feed(s, {rwbs(event), rwbs(request("1", "http://h/account", "GET",
                                       {{"redirectResponse", response_object("http://h/login", 303)}}))});
    ASSERT_EQ(s.queue.size(), 1u);
    // The parts are decoded one by one and joined in order, with nothing put between them.
    EXPECT_EQ(s.queue.front().request.post_data, "user=ann&x");
    // A file's part has no bytes there: the body is asked for once the request has loaded.
    req["postDataEntries"] = json::array{json::object{{"bytes", "YQ=="}}, json::object{}};
    event["request"] = req;
    event["requestId"] = "2";
    feed(s, {rwbs(event)});
    // One part without bytes spoils the whole: the readable part is not offered as if it were all
    // of the body.
    EXPECT_FALSE(s.pending.at("2").request.post_data);
    EXPECT_TRUE(listener::fetch_plan(s, "2").post_data);
}

// A response whose loading has not finished goes out after the grace period of quiet only when
// the page has stopped reading its body: all of its announced length, or the page's buffer
// for an unread body, has come. One that merely pauses waits for its loading to end, a
// navigation that replaces its document, or the end of the page's events; a request still
// without a response never goes out so. What goes out so is marked unfinished.
TEST(ListenerAssembly, UnfinishedResponsesGoOutWhenUnreadAndQuietNavigatedAwayOrAtTheEnd) {
    using listener::Clock;
    const auto t0 = Clock::now();
    // The grace is taken from the code under test, so the checks hold for whatever length it has.
    const auto grace = listener::kUnfinishedGrace;
    auto s = fresh();
    // A small buffer makes the limit easy to hit: 999 bytes are one short of it, and one more byte
    // fills it.
    s.unread_body_buffer = 1000;
    auto with_length = response("3", "http://h/c", false);
    // In lower case here, unlike the "Content-Length" used elsewhere: the announced length has to
    // be found in either spelling.
    with_length["response"].as_object()["headers"].as_object()["content-length"] = "10";
    feed(s, {rwbs(request("1", "http://h/a", "GET", {{"loaderId", "L1"}})), resp(response("1", "http://h/a", false)),
             rwbs(request("2", "http://h/b")), rwbs(request("3", "http://h/c")), resp(std::move(with_length)),
             data("1", 999, 999), data("3", 10, 0)});
    // All three were last heard of at t0, so none is told apart by its time, only by what has
    // arrived.
    for (const char* id : {"1", "2", "3"}) listener::note_seen(s, id, t0);
    // "1" pauses below the buffer, "3" has its body but not its encoded length, "2" no response
    EXPECT_FALSE(listener::next_quiet_at(s));
    // Even an hour of quiet lists nothing, since quiet alone does not make a request due.
    EXPECT_TRUE(listener::quiet_unfinished(s, t0 + 1h).empty());
    // Brings "1" to 1000 bytes, the size of the buffer, and gives "3" the 10 encoded bytes that
    // match its announced length. Now both count as unread.
    feed(s, {data("1", 1, 1), data("3", 0, 10)});
    EXPECT_EQ(listener::next_quiet_at(s), t0 + grace);
    // One millisecond early gives nothing, and the exact moment gives both: the limit belongs to
    // the grace period's end.
    EXPECT_TRUE(listener::quiet_unfinished(s, t0 + grace - 1ms).empty());
    auto quiet = listener::quiet_unfinished(s, t0 + grace);
    // Sorted because the order in which the ids are listed is not what is being tested.
    std::sort(quiet.begin(), quiet.end());
    EXPECT_EQ(quiet, (std::vector<std::string>{"1", "3"}));
    // Each new event starts the quiet period again, so the next deadline moves by the same 2 s.
    listener::note_seen(s, "1", t0 + 2s);  // more data came
    listener::note_seen(s, "3", t0 + 2s);
    EXPECT_EQ(listener::next_quiet_at(s), t0 + 2s + grace);

    // The caller hands over what could be read of the body so far, and the packet goes out with
    // that part, not as a failure.
    listener::on_loading_unfinished(s, "1", FetchedBody{"part", false}, std::nullopt);
    ASSERT_EQ(s.queue.size(), 1u);
    EXPECT_FALSE(s.queue.front().is_failed);
    EXPECT_TRUE(s.queue.front().unfinished);
    EXPECT_EQ(s.queue.front().response->status, 200);
    EXPECT_EQ(s.queue.front().response->body, "part");
    feed(s, {fin("1"), fin("3")});  // a finish after all finds nothing; a finish in time is whole
    ASSERT_EQ(s.queue.size(), 2u);
    EXPECT_FALSE(s.queue.back().unfinished);
    EXPECT_FALSE(listener::next_quiet_at(s));  // "2" has no response

    // Navigations: the main frame's leaves every old load behind but the new document's own,
    // a child frame's only its own.
    s.queue.clear();
    // Three documents side by side: "3" belongs to the old one in F1 (loader L1), "4" to the child
    // frame F2 (L2), and "5" to the new one in F1 (L3). The ids "1" and "3" have ended above, so
    // "3" can be used again.
    feed(s, {rwbs(request("3", "http://h/old", "GET", {{"loaderId", "L1"}})), resp(response("3", "http://h/old", false)),
             rwbs(request("4", "http://h/sub", "GET", {{"frameId", "F2"}, {"loaderId", "L2"}})),
             resp(response("4", "http://h/sub", false)),
             rwbs(request("5", "http://h/new", "GET", {{"loaderId", "L3"}})), resp(response("5", "http://h/new", false))});
    // Wraps a frame description as the parameters of a frameNavigated event. The flag says whether
    // the event came from the page's own session or from a frame's.
    auto left = [&](json::object frame, bool page_session = true) {
        auto ids = listener::left_by_navigation(s, {{"frame", std::move(frame)}}, page_session);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    // F1 has no parent, so it is the main frame and takes the child's load "4" with it, while "5"
    // carries the new loader L3 and stays. Request "2" is not listed either, as it has no
    // response.
    EXPECT_EQ(left({{"id", "F1"}, {"loaderId", "L3"}}), (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(left({{"id", "F2"}, {"parentId", "F1"}, {"loaderId", "L9"}}), std::vector<std::string>{"4"});
    // Nothing is loading in F3, so its navigation leaves nothing behind.
    EXPECT_TRUE(left({{"id", "F3"}, {"parentId", "F1"}, {"loaderId", "L9"}}).empty());
    // the top frame of a frame's own session is no main frame of the page
    EXPECT_EQ(left({{"id", "F2"}, {"loaderId", "L9"}}, false), std::vector<std::string>{"4"});

    // The end of the capture: "3", "4" and "5" have responses and go out marked unfinished, each
    // with whatever is known of it.
    listener::emit_all_unfinished(s);
    EXPECT_EQ(s.queue.size(), 3u);
    EXPECT_TRUE(std::all_of(s.queue.begin(), s.queue.end(), [](const ListenerPacket& p) { return p.unfinished; }));
    EXPECT_EQ(s.pending.size(), 1u);  // "2", still without a response
    EXPECT_TRUE(s.pending.contains("2"));
}

// The browser drops the requests a navigation leaves without a response without a word: they go
// out as failed, cancelled, and their late response extra info reaches the cell. The new
// document's own request, requests of other frames, and requests with a response stay.
TEST(ListenerAssembly, NavigationCancelsRequestsStillWithoutAResponse) {
    auto s = fresh();
    // Set up so that each request has one reason to go or stay: "1" is of the old document, "2" of
    // a child frame, "3" has a response, and "4" belongs to the new document's loader L3.
    feed(s, {rwbs(request("1", "http://h/old", "GET", {{"loaderId", "L1"}, {"type", "Image"}})),
             rwbs(request("2", "http://h/sub", "GET", {{"frameId", "F2"}, {"loaderId", "L2"}})),
             rwbs(request("3", "http://h/answered", "GET", {{"loaderId", "L1"}})),
             resp(response("3", "http://h/answered", false)),
             rwbs(request("4", "http://h/new", "GET", {{"loaderId", "L3"}}))});
    auto navigated = [](json::object frame) { return json::object{{"frame", std::move(frame)}}; };

    // A child frame's navigation touches its own requests alone, so "2" goes out and "1" waits for
    // the main frame.
    listener::cancel_left_by_navigation(s, navigated({{"id", "F2"}, {"parentId", "F1"}, {"loaderId", "L9"}}));
    ASSERT_EQ(s.queue.size(), 1u);
    EXPECT_EQ(s.queue.front().url, "http://h/sub");
    listener::cancel_left_by_navigation(s, navigated({{"id", "F1"}, {"loaderId", "L3"}}));
    ASSERT_EQ(s.queue.size(), 2u);
    const auto& old = s.queue.back();
    EXPECT_EQ(old.url, "http://h/old");
    EXPECT_TRUE(old.is_failed);
    EXPECT_FALSE(old.response);
    EXPECT_EQ(old.resource_type, "Image");
    ASSERT_TRUE(old.fail_info);
    // No loadingFailed event was fed, so the error text and the cancelled mark are filled in here,
    // in the form the browser uses for an aborted request.
    EXPECT_EQ(old.fail_info->error_text, "net::ERR_ABORTED");
    EXPECT_EQ(old.fail_info->canceled, true);
    // A request with a response is left to left_by_navigation and the unfinished path, where its
    // body can still be had; this function passes it over.
    EXPECT_TRUE(s.pending.contains("3") && s.pending.contains("4"));
    EXPECT_EQ(s.pending.size(), 2u);

    feed(s, {rsx(response_extra("1", 200))});  // the server's late answer
    ASSERT_TRUE(old.late_extra_info);
    EXPECT_EQ(old.late_extra_info->read([](const LatePacketExtraInfoState& c) { return c.response_extra_info->status_code; }),
              200);
    // The late answer went into the cell of the packet already sent out. It neither makes another
    // packet nor waits for a request.
    EXPECT_EQ(s.queue.size(), 2u);
}

// A removed frame's requests go out as failed, with or without a response; a frame that only
// moves to another process keeps them.
TEST(ListenerAssembly, RemovedFrameCancelsItsRequests) {
    auto s = fresh();
    // Two requests in the frame to be removed, one of them with a response, and a third in F1 that
    // must not be touched.
    feed(s, {rwbs(request("1", "http://h/a", "GET", {{"frameId", "F2"}})),
             rwbs(request("2", "http://h/b", "GET", {{"frameId", "F2"}})), resp(response("2", "http://h/b", false)),
             rwbs(request("3", "http://h/c"))});
    auto detached = [](const char* reason) { return json::object{{"frameId", "F2"}, {"reason", reason}}; };
    // With the reason "swap" the frame lives on in another process, so its requests may still end
    // in the ordinary way.
    listener::cancel_removed_frame(s, detached("swap"));
    EXPECT_TRUE(s.queue.empty());
    listener::cancel_removed_frame(s, detached("remove"));
    ASSERT_EQ(s.queue.size(), 2u);
    EXPECT_TRUE(std::all_of(s.queue.begin(), s.queue.end(), [](const ListenerPacket& p) { return p.is_failed; }));
    // Request "2" keeps the response it had got, and "1" goes out without one. Both are failures
    // all the same.
    EXPECT_EQ(std::count_if(s.queue.begin(), s.queue.end(), [](const ListenerPacket& p) { return p.response.has_value(); }), 1);
    EXPECT_EQ(s.pending.size(), 1u);
    EXPECT_TRUE(s.pending.contains("3"));
}

// A request the capture left out ends without a word when its document goes (a fetch whose body
// the page never read): what was parked for it goes too, and later extra infos are not parked.
TEST(ListenerAssembly, LeftOutRequestsGoWithTheirDocument) {
    auto navigated = [](json::object frame) {
        return Step{"Page.frameNavigated", json::object{{"frame", std::move(frame)}}};
    };
    auto detached = [](const char* frame) {
        return Step{"Page.frameDetached", json::object{{"frameId", frame}, {"reason", "remove"}}};
    };
    // The last step, "gone", is kept apart from the others because the test applies it by a direct
    // call and not through feed().
    struct Case {
        const char* name;
        std::optional<std::string> scope;
        std::vector<Step> steps;
        Step gone;
    };
    // Two reasons for being left out, the filters and the scope, against three ways for the
    // document to go: the main frame navigates, the request's own frame navigates, or that frame
    // is removed.
    const std::vector<Case> cases = {
        {"left out by the filters, main frame navigates",
         std::nullopt,
         {rqx(request_extra("1", "x")), rwbs(request("1", "http://h/put", "PUT", {{"loaderId", "L1"}})),
          rsx(response_extra("1", 200))},
         navigated({{"id", "F1"}, {"loaderId", "L2"}})},
        {"left out by the filters, its frame navigates",
         std::nullopt,
         {rwbs(request("1", "http://h/put", "PUT", {{"frameId", "F2"}, {"loaderId", "L1"}})),
          rqx(request_extra("1", "x")), rsx(response_extra("1", 200))},
         navigated({{"id", "F2"}, {"parentId", "F1"}, {"loaderId", "L2"}})},
        {"left out by the filters, its frame removed",
         std::nullopt,
         {rwbs(request("1", "http://h/put", "PUT", {{"frameId", "F2"}})), rsx(response_extra("1", 200))},
         detached("F2")},
        {"of another frame than the scope's",
         std::string("F2"),
         {rwbs(request("1", "http://h/a", "GET", {{"loaderId", "L1"}})), rqx(request_extra("1", "x")),
          rsx(response_extra("1", 200))},
         navigated({{"id", "F1"}, {"loaderId", "L2"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        s.scope_frame_id = c.scope;
        feed(s, c.steps);
        // Navigation and removal are handled by different functions, so the method name of the
        // step picks the one to call.
        if (c.gone.method == "Page.frameNavigated") {
            listener::cancel_left_by_navigation(s, c.gone.params);
        } else {
            listener::cancel_removed_frame(s, c.gone.params);
        }
        // An event for an id already forgotten looks much like early news of a new request. It
        // must not be parked, or it would stay there for the rest of the capture.
        feed(s, {rsx(response_extra("1", 200))});  // what the browser still says of it
        EXPECT_TRUE(s.queue.empty());
        EXPECT_TRUE(empty_of_half_built(s));
        // The record of left-out requests has to shrink as well, not just the parked extra infos.
        EXPECT_TRUE(s.left_out.empty());
        EXPECT_TRUE(s.seen_request_ids.empty());
    }

    // The new document's own request, and one of a frame that did not navigate, stay as they were.
    auto s = fresh();
    // Request "1" belongs to loader L2, the document about to be committed in F1, and "2" is in
    // F3, which does not navigate.
    feed(s, {rwbs(request("1", "http://h/put", "PUT", {{"loaderId", "L2"}})),
             rwbs(request("2", "http://h/put", "PUT", {{"frameId", "F3"}, {"loaderId", "L3"}})),
             rsx(response_extra("1", 200)), rsx(response_extra("2", 200))});
    // F2 has no requests here, so this navigation changes nothing.
    listener::cancel_left_by_navigation(s, navigated({{"id", "F2"}, {"parentId", "F1"}, {"loaderId", "L9"}}).params);
    // The false says that the event came from a frame's own session, so F1 does not count as the
    // page's main frame and "2" in F3 is spared. "1" stays because its loader is the new one.
    listener::cancel_left_by_navigation(s, navigated({{"id", "F1"}, {"loaderId", "L2"}}).params, false);
    EXPECT_EQ(s.left_out.size(), 2u);
    EXPECT_EQ(s.parked_response_extra_infos.size(), 2u);
    // Both end in the ordinary way, which clears what the two navigations had rightly left in
    // place.
    feed(s, {fin("1"), fin("2")});
    EXPECT_TRUE(empty_of_half_built(s));
    EXPECT_TRUE(s.left_out.empty());
}

// --- records -----------------------------------------------------------------------------------

TEST(ListenerRecords, ParamsBodyBytesMimeAndHeaderMerge) {
    ListenerRequest req;
    req.url = "http://h/p?a=1&b=x+y&a=2&flag&e=%C3%A9";
    // Of the two values for "a" the later one wins; "+" becomes a space; "flag" without an equals
    // sign gets an empty value; and %C3%A9 turns into the two UTF-8 bytes of one character.
    EXPECT_EQ(req.params(), (std::map<std::string, std::string>{{"a", "2"}, {"b", "x y"}, {"flag", ""}, {"e", "\xc3\xa9"}}));
    req.url = "not a url";
    // An address that cannot be parsed gives an empty map and no error, just like an address
    // without a query.
    EXPECT_TRUE(req.params().empty());
    req.url = "http://h/p";
    EXPECT_TRUE(req.params().empty());

    ListenerResponse r;
    // No body is a normal result: the call succeeds with an empty optional.
    EXPECT_EQ(r.body_bytes().value(), std::nullopt);
    r.body = "aGk=";
    // The text looks like base64, but the flag is what decides. It is returned as it stands until
    // base64_encoded is set, and then gives "hi".
    EXPECT_EQ(r.body_bytes().value(), "aGk=");
    r.base64_encoded = true;
    EXPECT_EQ(r.body_bytes().value(), "hi");
    // Without its padding the text is not valid base64, and the decoder's failure is reported as a
    // serialization error.
    r.body = "aGk";
    auto bad = r.body_bytes();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), QuorvaleError::Kind::Serialization);
    EXPECT_TRUE(bad.error().detail().starts_with("failed to decode listener response body: ")) << bad.error().detail();

    // An empty type falls back on the Content-Type header, whose parameters after the semicolon
    // and surrounding blanks are cut off.
    EXPECT_EQ(listener::normalize_mime_type("", {{"Content-Type", " application/json ; charset=utf-8"}}),
              "application/json");
    // A type that is given wins over the header and is trimmed. With neither, the result is an
    // empty string.
    EXPECT_EQ(listener::normalize_mime_type(" text/html ", {{"content-type", "x/y"}}), "text/html");
    EXPECT_EQ(listener::normalize_mime_type(std::nullopt, {}), "");

    ListenerHeaderMap into{{"Content-Type", "a"}};
    listener::merge_headers(into, {{"content-type", "b"}, {"X-One", "1"}});
    // The existing "Content-Type" keeps both its spelling and its value "a"; only the name that
    // was not there is added.
    EXPECT_EQ(into, (ListenerHeaderMap{{"Content-Type", "a"}, {"X-One", "1"}}));

    // Values that are not strings are written as their JSON text, so a null becomes the word
    // "null" and the header is not dropped.
    EXPECT_EQ(listener::headers_to_map(json::parse(R"({"a":"x","n":5,"t":true,"z":null})")),
              (ListenerHeaderMap{{"a", "x"}, {"n", "5"}, {"t", "true"}, {"z", "null"}}));
    // Anything but a JSON object gives an empty map instead of an error.
    EXPECT_TRUE(listener::headers_to_map(json::parse("[1]")).empty());

    // A stand-in from an extra info alone.
    std::optional<ListenerResponse> none;
    listener::merge_response_extra_info(none, "http://h/req",
                                        ListenerResponseExtraInfo::from_event(response_extra("1", 204)));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->is_real());
    // There is no response event to take a status from, so the extra info's own is used here,
    // unlike in the packets above. It carries no status text, and the MIME type comes from its
    // content-type header.
    EXPECT_EQ(none->status, 204);
    EXPECT_EQ(none->status_text, "");
    EXPECT_EQ(none->url, "http://h/req");
    EXPECT_EQ(none->mime_type, "text/plain");
}

// --- waits -------------------------------------------------------------------------------------

class ListenerWait : public ::testing::Test {
protected:
    // Made without a page, so no task runs behind it. The tests set the state by hand and see how
    // wait() reacts to it.
    Listener listener = Listener::new_with_scope(nullptr, {}, nullptr, std::nullopt);

    // Leaving out the error clears the one from before, so a restart does not keep an old reason.
    void set_running(bool running, std::optional<std::string> error = std::nullopt) {
        listener.shared()->update([&](ListenerState& s) {
            s.running = running;
            s.last_error = error;
        });
    }
    // Packets are named by their place in the queue at the time: queue(3) on an empty queue gives
    // u0, u1 and u2, and the count starts at u0 again once the queue has been emptied.
    void queue(std::size_t n) {
        listener.shared()->update([&](ListenerState& s) {
            for (std::size_t i = 0; i < n; ++i) {
                ListenerPacket p;
                p.url = std::to_string(s.queue.size());
                p.url.insert(0, 1, 'u');  // not "u" + ...: g++ 12 warns (-Wrestrict) about that
                s.queue.push_back(std::move(p));
            }
        });
    }
    std::size_t queued() {
        return listener.shared()->read([](const ListenerState& s) { return s.queue.size(); });
    }
    // Compares kind and full text, since "not running" and "not enough packets" are what a caller
    // tells the outcomes apart by.
    static void expect_error(const Result<std::vector<ListenerPacket>>& r, QuorvaleError::Kind kind,
                             const std::string& detail) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), kind);
        EXPECT_EQ(r.error().detail(), detail);
    }
};

TEST_F(ListenerWait, OutcomesByState) {
    // Never started: refused at once, also with a time-out.
    expect_error(listener.wait(1, 5000, true), QuorvaleError::Kind::BrowserOperation, "listener is not running");
    // Ended (its tab closed) with packets captured before: those come first, then the refusal.
    queue(3);
    // The arguments are the count, the time-out in milliseconds, and whether the full count is
    // required. The listener is not running, but two packets are there, so they are handed out.
    auto left = listener.wait(2, std::nullopt, true);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 2u);
    EXPECT_EQ((*left)[0].url, "u0");
    // One packet is left and two are required. The call refuses at once instead of using its 5 s,
    // because a listener that is not running will capture no more, and the packet stays in the
    // queue.
    expect_error(listener.wait(2, 5000, true), QuorvaleError::Kind::BrowserOperation, "listener is not running");
    EXPECT_EQ(queued(), 1u);
    set_running(false, "boom");
    // The full count is not required now, so the one packet left is returned, and the recorded
    // error is not mentioned yet.
    auto last = listener.wait(2, std::nullopt, false);
    ASSERT_TRUE(last);
    ASSERT_EQ(last->size(), 1u);
    // Only with the queue empty does the refusal come, with the recorded error after the colon.
    expect_error(listener.wait(1, std::nullopt, false), QuorvaleError::Kind::BrowserOperation,
                 "listener is not running: boom");

    set_running(true);
    queue(1);
    auto one = listener.wait(0, 0, true);  // count 0 is 1
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    // Running with an empty queue is a time-out, not a refusal: a packet might still have come.
    expect_error(listener.wait(1, 0, true), QuorvaleError::Kind::Timeout,
                 "listener did not capture enough packets in time");

    queue(2);
    expect_error(listener.wait(3, 0, true), QuorvaleError::Kind::Timeout,
                 "listener did not capture enough packets in time");
    // A time-out takes nothing: the two packets are still there for the next call.
    EXPECT_EQ(queued(), 2u);
    // The same situation without the full count required: the time-out hands over the two that
    // came and empties the queue.
    auto some = listener.wait(3, 0, false);
    ASSERT_TRUE(some);
    ASSERT_EQ(some->size(), 2u);
    EXPECT_EQ((*some)[0].url, "u0");
    EXPECT_EQ((*some)[1].url, "u1");
    EXPECT_EQ(queued(), 0u);

    // Huge time-outs do not overflow the clock.
    queue(1);
    // UINT64_MAX milliseconds added to the current time would pass the clock's range. If the sum
    // wrapped into the past, the wait would look expired before it began.
    EXPECT_TRUE(listener.wait(1, UINT64_MAX, true));
}

TEST_F(ListenerWait, WakesOnPacketsAndOnTheTaskEnding) {
    set_running(true);
    std::thread producer([&] {
        // Gives the main thread time to block. Should it be slower, it finds both packets waiting,
        // and the result is the same.
        std::this_thread::sleep_for(50ms);
        queue(2);
    });
    auto got = listener.wait(2, std::nullopt, true);
    producer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 2u);

    // The task ends with an error while a waiter waits without limit.
    // Each event below comes only once the waiter has blocked, so it is what wakes it.
    auto until_blocked = [&] {
        while (listener.shared()->waiting() == 0) std::this_thread::sleep_for(1ms);
    };
    std::thread ender([&] {
        until_blocked();
        listener::set_listener_stopped(*listener.shared(), 0, "stream failed");
    });
    // The untimed wait ends through the stopped state alone, as no packet is queued, and it
    // reports the error the task ended with.
    auto ended = listener.wait(1, std::nullopt, true);
    ender.join();
    expect_error(ended, QuorvaleError::Kind::BrowserOperation, "listener is not running: stream failed");

    // A stop wakes an untimed waiter with the time-out error.
    set_running(true);
    std::thread stopper([&] {
        until_blocked();
        // The ASSERT runs on the second thread and leaves just the lambda. The main thread still
        // gets its result from the wait.
        ASSERT_TRUE(listener.stop());
    });
    auto stopped = listener.wait(1, std::nullopt, true);
    stopper.join();
    // A deliberate stop reads as too few packets in time, while a task that failed reads as "not
    // running" with its reason. Callers can tell the two apart by the kind.
    expect_error(stopped, QuorvaleError::Kind::Timeout, "listener did not capture enough packets in time");
    EXPECT_FALSE(listener.is_listening().value());
}

}  // namespace
}  // namespace quorvale
