// The request interceptor against a real headless Chromium and the fixture server, which
// records every request that reaches it.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include <signal.h>

#include "support/eventually.hpp"
#include "browser/browser.hpp"
#include "http/fixture_server.hpp"
#include "intercept/intercept.hpp"
#include "page/page.hpp"
#include "target/runner.hpp"
#include "platform/http/client.hpp"
#include "settings_testing.hpp"
#include "support/temp_dir.hpp"
#include "support/test_options.hpp"

namespace quorvale {
namespace {

namespace json = boost::json;
namespace http = platform::http;
using List = std::vector<std::string>;
using namespace std::chrono_literals;

using test::eventually;

// One temporary directory, server, browser and HTTP client serve the whole suite, while SetUp
// clears the server's log and opens a new page for each test. So interception state on a page and
// the log of requests do not carry over from one test to the next, but the browser process does. A
// test that freezes or kills the browser needs one of its own.
class InterceptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new test::TempDir("qv-intercept-test");
        server_ = new testing::FixtureServer();
        // The browser works under the directory made two lines up, so the directory has to exist
        // before the launch and outlive the browser.
        auto b = Browser::launch(test::test_options(tmp_->path()));
        ASSERT_TRUE(b) << b.error().message();
        browser_ = new Browser(std::move(*b));
        // System proxies are off, so the client talks to the fixture server directly whatever the
        // machine's proxy settings are.
        auto c = http::Client::build({.timeout = 10s, .system_proxies = false});
        ASSERT_TRUE(c);
        client_ = new http::Client(std::move(*c));
    }
    static void TearDownTestSuite() {
        // The browser may be null when SetUpTestSuite stopped at a failed launch. The deletes
        // below need no such check, since deleting a null pointer does nothing. The directory goes
        // last, after the browser that used it has been closed.
        if (browser_) (void)browser_->close();
        delete browser_;
        delete client_;
        delete server_;
        delete tmp_;
    }

    void SetUp() override {
        // Clears the log before the page loads anything, so saw() speaks of this test's requests
        // and not of an earlier test's that used the same path.
        ASSERT_TRUE(client_->send({.url = url("/__reset")}));
        auto p = browser_->new_page(std::nullopt);
        ASSERT_TRUE(p) << p.error().message();
        page_.emplace(std::move(*p));
        // The page must stand on the fixture server's origin: start_fetch passes paths such as
        // /api/x, which the page resolves against its own address, and a same-origin answer can be
        // read without CORS headers.
        ASSERT_TRUE(page().goto_(url("/hello.html")));
    }
    void TearDown() override {
        // Empty when SetUp failed before the page was made, or when the test closed the page
        // itself and reset the optional. Stopping first releases what a test left held; close()
        // consumes the page, hence the move.
        if (page_) {
            (void)page().interceptor().stop();
            (void)std::move(*page_).close();
        }
    }

    static std::string url(const std::string& path) { return server_->url(path); }
    const Page& page() const { return *page_; }
    // Returned by value, yet the tests call this anew for each step: what one Interceptor of the
    // page starts, the next one waits on and stops, because they share the page's state.
    Interceptor interceptor() const { return page().interceptor(); }

    // A failed evaluation is recorded without ending the test, and the caller gets a JSON null. An
    // as_int64() or as_string() on that null throws, which gtest reports as a failure too. When
    // the expression yields a promise, the call returns the value it settles to.
    json::value eval(const std::string& expression) const {
        auto r = page().evaluate(expression);
        EXPECT_TRUE(r) << expression << ": " << r.error().message();
        return r ? *r : json::value();
    }

    // Starts a fetch in the page without waiting for it; its outcome lands in window[name].
    void start_fetch(const std::string& name, const std::string& path, const std::string& init = "{}") const {
        // The closing "; true" makes the script's value a plain boolean. Were it the promise,
        // evaluate would wait for a fetch that is still held, before the test could take and
        // answer it. The name and path are quoted as JSON strings, while init goes in as raw
        // JavaScript.
        eval("window[" + page::json_string(name).value() + "] = fetch(" + page::json_string(path).value() + ", " +
             init +
             ").then(async r => ({status: r.status, statusText: r.statusText, text: await r.text(),"
             " xtest: r.headers.get('X-Test'), type: r.headers.get('Content-Type')}),"
             " e => ({error: String(e)})); true");
    }
    // The outcome of a fetch started with start_fetch (waits for it).
    json::object fetched(const std::string& name) const {
        // Reads the stored promise, so this blocks until the fetch has settled. A rejected fetch
        // comes back as an object with the one key "error"; reading "status" from it throws.
        auto v = eval("window[" + page::json_string(name).value() + "]");
        EXPECT_TRUE(v.is_object()) << json::serialize(v);
        return v.is_object() ? v.as_object() : json::object();
    }
    // The /echo answer is itself a JSON document that describes the request as the server received
    // it: method, path, headers and body.
    static json::object echoed(const json::object& outcome) {
        return json::parse(outcome.at("text").as_string()).as_object();
    }
    // The echo lists headers as [name, value] pairs. The comparison is case-sensitive, and the
    // first match is returned.
    static std::optional<std::string> header(const json::object& echo, std::string_view name) {
        for (const auto& h : echo.at("headers").as_array()) {
            if (h.as_array()[0].as_string() == name) return std::string(h.as_array()[1].as_string());
        }
        return std::nullopt;
    }
    // Paths the server saw since the test began.
    static List seen() {
        auto r = client_->send({.url = url("/__requests")});
        List out;
        if (!r) return out;
        const json::value log = json::parse(r->read_body().value_or("[]"));
        for (const auto& e : log.as_array()) out.emplace_back(e.at("path").as_string());
        return out;
    }
    static bool saw(const std::string& path) {
        auto s = seen();
        return std::find(s.begin(), s.end(), path) != s.end();
    }

    // The wait has three outcomes: an error when the interceptor is not running, an empty optional
    // when the time ran out, and a request. Just the last one returns from here.
    InterceptedRequest take(std::uint64_t ms = 5000) const {
        auto r = interceptor().wait(ms);
        EXPECT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r && *r) << "nothing intercepted";
        // The EXPECTs above do not stop the test, and ASSERT cannot be used in a function that
        // returns a value. The exception ends the test body before an empty optional is
        // dereferenced.
        if (!r || !*r) throw std::runtime_error("no request");
        return std::move(**r);
    }
    // Counts the requests no wait has taken yet. A request handed out by take() is no longer in
    // this queue, though it is still held until it is answered.
    std::size_t queued() const {
        return interceptor().shared()->read([](const InterceptState& s) { return s.queue.size(); });
    }
    // The exact wording matters, because it tells an answer that came too late from one the
    // browser refused, which has the kind PageOperation. A failed ASSERT here leaves the helper,
    // not the calling test.
    static void expect_no_longer_pending(const Result<void>& r, const InterceptedRequest& req) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), QuorvaleError::Kind::BrowserOperation);
        EXPECT_EQ(r.error().detail(), "intercepted request `" + req.request_id() + "` is no longer pending");
    }

    static inline test::TempDir* tmp_ = nullptr;
    static inline testing::FixtureServer* server_ = nullptr;
    static inline Browser* browser_ = nullptr;
    static inline http::Client* client_ = nullptr;
    // Optional because each test makes its own page, and ClosingTheTabEndsTheInterceptor empties
    // it halfway.
    std::optional<Page> page_;
};

TEST_F(InterceptTest, FulfilledRequestNeverReachesTheServer) {
    // Without the regex flag a target is a plain substring of the URL: "/api/" matches /api/x and
    // also /echo/api/h, which later tests use to reach the echo handler.
    ASSERT_TRUE(interceptor().start(List{"/api/"}));
    EXPECT_TRUE(interceptor().is_listening().value());
    start_fetch("f", "/api/x");
    auto req = take();
    EXPECT_EQ(req.url(), url("/api/x"));
    EXPECT_EQ(req.method(), "GET");
    // Chromium 156 reports a fetch() as "XHR" in paused events (its Network events say "Fetch").
    EXPECT_TRUE(req.resource_type() == "Fetch" || req.resource_type() == "XHR") << req.resource_type();
    EXPECT_FALSE(req.headers().empty());
    ASSERT_TRUE(req.fulfill(201, "custom", InterceptHeaderMap{{"Content-Type", "text/plain"}, {"X-Test", "1"}},
                            "Created"));
    auto out = fetched("f");
    EXPECT_EQ(out.at("status").as_int64(), 201);
    EXPECT_EQ(out.at("statusText").as_string(), "Created");
    EXPECT_EQ(out.at("text").as_string(), "custom");
    EXPECT_EQ(out.at("xtest").as_string(), "1");
    // The page got its 201 although the server's log has no such path, so the whole answer came
    // from fulfill().
    EXPECT_FALSE(saw("/api/x"));

    // Every copy answers the same request: only the first answer counts, and nothing is sent.
    InterceptedRequest copy = req;
    expect_no_longer_pending(copy.fulfill(200), req);
    expect_no_longer_pending(req.continue_request(), req);
    expect_no_longer_pending(req.abort(), req);
}

TEST_F(InterceptTest, ContinueWithChangedHeadersPostDataUrlAndMethod) {
    ASSERT_TRUE(interceptor().start(List{"/api/"}));

    start_fetch("h", "/echo/api/h", "{headers: {'X-Page': 'p'}}");
    auto req = take();
    auto headers = req.headers();
    headers["X-Added"] = "yes";
    // The arguments are URL, method, headers and post data, and nullopt leaves that part as the
    // page sent it. The map starts as a copy of the request's own headers, so X-Page is still in
    // it beside the added X-Added.
    ASSERT_TRUE(req.continue_request(std::nullopt, std::nullopt, headers));
    auto echo = echoed(fetched("h"));
    EXPECT_EQ(header(echo, "X-Added"), "yes");
    EXPECT_EQ(header(echo, "X-Page"), "p");

    start_fetch("p", "/echo/api/p", "{method: 'POST', body: 'original'}");
    req = take();
    EXPECT_EQ(req.method(), "POST");
    ASSERT_TRUE(req.continue_request(std::nullopt, std::nullopt, std::nullopt, "replaced \xc3\xa9"));
    echo = echoed(fetched("p"));
    EXPECT_EQ(echo.at("method").as_string(), "POST");
    // Traced by bytes: c3 a9 goes out, the log reads it as the characters U+00C3 and U+00A9, and
    // their UTF-8 forms are c3 83 and c2 a9. Two bytes sent become four compared.
    EXPECT_EQ(echo.at("body").as_string(), "replaced \xc3\x83\xc2\xa9");  // the UTF-8 bytes, logged as latin-1

    start_fetch("u", "/api/old");
    req = take();
    // The page asked for /api/old with GET, and the server sees just /echo/new with PUT. The fetch
    // still resolves with the echo, as the page is not told of the change.
    ASSERT_TRUE(req.continue_request(url("/echo/new"), "PUT"));
    echo = echoed(fetched("u"));
    EXPECT_EQ(echo.at("path").as_string(), "/echo/new");
    EXPECT_EQ(echo.at("method").as_string(), "PUT");
    EXPECT_FALSE(saw("/api/old"));
}

TEST_F(InterceptTest, AbortAndFailRejectTheFetch) {
    ASSERT_TRUE(interceptor().start(List{"/api/"}));
    start_fetch("a", "/api/a");
    auto a = take();
    ASSERT_TRUE(a.abort());
    // The key "error" comes from the rejection handler in start_fetch; an answered fetch has
    // "status" instead.
    EXPECT_TRUE(fetched("a").contains("error"));
    expect_no_longer_pending(a.abort(), a);
    // The first answer settles the request for good: after an abort, another kind of answer is
    // refused in the same way as a second abort.
    expect_no_longer_pending(a.fulfill(200), a);

    start_fetch("b", "/api/b");
    auto b = take();
    ASSERT_TRUE(b.fail(NetworkErrorReason::ConnectionRefused));
    EXPECT_TRUE(fetched("b").contains("error"));
    expect_no_longer_pending(b.continue_request(), b);
    EXPECT_FALSE(saw("/api/a"));
    EXPECT_FALSE(saw("/api/b"));
}

TEST_F(InterceptTest, AnswerRefusedByTheBrowserLeavesTheRequestAnswerable) {
    ASSERT_TRUE(interceptor().start(List{"/api/"}));
    start_fetch("r", "/echo/api/r");
    auto req = take();
    // HTTP status codes have three digits, so the browser turns 99 down with a protocol error.
    auto refused = req.fulfill(99);  // not checked here, refused by the browser
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), QuorvaleError::Kind::PageOperation);
    EXPECT_EQ(refused.error().detail(),
              "page operation InterceptedRequest::fulfill() failed: Error -32602: Invalid http status code or phrase");
    // A refused answer must leave the request pending. If it were struck off before the browser
    // had agreed, this second answer would fail and the page's fetch would hang.
    auto again = req.fulfill(203);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(fetched("r").at("status").as_int64(), 203);
}

TEST_F(InterceptTest, RequestsMissingTheFiltersFlowOnUntouched) {
    ASSERT_TRUE(interceptor().start(List{"/api/"}));
    ASSERT_TRUE(page().goto_(url("/intercept/assets.html")));
    // A natural width of 1 shows that the image was loaded and decoded, and the red heading below
    // shows that the stylesheet was applied.
    EXPECT_EQ(eval("document.getElementById('pixel').naturalWidth").as_int64(), 1);
    EXPECT_EQ(eval("getComputedStyle(document.querySelector('h1')).color").as_string(), "rgb(255, 0, 0)");
    // An empty optional, not an error: the interceptor is running and has queued nothing. The same
    // call on a stopped one fails.
    EXPECT_EQ(interceptor().wait(0).value(), std::nullopt);

    // A given but empty method list intercepts nothing.
    ASSERT_TRUE(interceptor().start(std::nullopt, false, List{}));
    start_fetch("m", "/echo/api/m");
    EXPECT_EQ(fetched("m").at("status").as_int64(), 200);
    EXPECT_EQ(interceptor().wait(0).value(), std::nullopt);

    // Methods and types compare case-insensitively: only the page's image is held.
    ASSERT_TRUE(interceptor().start(std::nullopt, false, List{"get"}, List{"image"}));
    // The navigation is started by script instead of goto_, since the page cannot finish loading
    // while its image is held. The document and the stylesheet are GET requests too, but not of
    // the type "image", so the first request taken is the image.
    eval("location.href = " + page::json_string(url("/intercept/assets.html?again")).value() + "; true");
    auto image = take();
    EXPECT_EQ(image.resource_type(), "Image");
    EXPECT_NE(image.url().find("ct=image/gif"), std::string::npos);
    ASSERT_TRUE(image.continue_request());
    // The load can end only after the continue above has let the image through.
    ASSERT_TRUE(page().wait_for_doc_loaded(10000).value());
    EXPECT_EQ(eval("document.getElementById('pixel').naturalWidth").as_int64(), 1);
    EXPECT_EQ(interceptor().wait(0).value(), std::nullopt);

    // A regex start: an invalid pattern fails and leaves the running filters in force.
    ASSERT_TRUE(interceptor().start(List{"/echo/\\d+$"}, true));
    auto bad = interceptor().start(List{"("}, true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().detail(), "invalid intercept regex `(`: missing ): (");
    // Matches the earlier pattern /echo/\d+$, so being able to take it shows that the failed start
    // has not replaced or dropped that filter.
    start_fetch("n", "/echo/12");
    ASSERT_TRUE(take().continue_request());
    EXPECT_EQ(fetched("n").at("status").as_int64(), 200);
}

// The browser pauses only what the targets can match; what it pauses the filters still decide.
TEST_F(InterceptTest, TheBrowserPausesOnlyRequestsTheTargetsCanMatch) {
    // A subscription of the test's own sees each pause the browser reports, whether the filters
    // keep the request or release it. It is made before the start so that no pause is missed.
    auto paused = page().cdp_page().session().subscribe({"Fetch.requestPaused"});
    // Drains the events that have come since the last call. The deadline is already due, so an
    // empty stream ends the loop at once.
    auto paused_urls = [&] {
        List urls;
        while (auto e = page().runtime()->block_on(paused.next(platform::runtime::Deadline::after(0ms))).value())
            urls.emplace_back(e->params().at("request").at("url").as_string());
        return urls;
    };
    ASSERT_TRUE(interceptor().start(List{"/never-requested/"}));
    ASSERT_TRUE(page().goto_(url("/intercept/assets.html")));
    start_fetch("plain", "/echo/plain");
    EXPECT_EQ(fetched("plain").at("status").as_int64(), 200);
    // A navigation with its assets and a fetch went by without one pause: the target had been
    // given to the browser as a pattern, and not merely compared after pausing.
    EXPECT_EQ(paused_urls(), List{});

    // A method the filters refuse is paused and released; the pattern sees the query and the
    // hop a redirect leads to, and its wildcard characters are taken as they are.
    ASSERT_TRUE(interceptor().start(List{"/echo/api/", "?q=*"}, false, List{"POST"}));
    start_fetch("get", "/echo/api/get");
    EXPECT_EQ(fetched("get").at("status").as_int64(), 200);
    // In the first URL the slashes of the "to" parameter are written %2F, so "/echo/api/" does not
    // occur in it and that hop is not paused. A 307 keeps method and body, so the second hop is a
    // POST to /echo/api/post, which both the target and the method filter accept.
    start_fetch("post", "/redirect/307?to=%2Fecho%2Fapi%2Fpost", "{method: 'POST', body: 'x'}");
    auto post = take();
    EXPECT_EQ(post.url(), url("/echo/api/post"));
    ASSERT_TRUE(post.fulfill(201));
    EXPECT_EQ(fetched("post").at("status").as_int64(), 201);
    // The fragment is not part of what is reported as paused: the list below has the URL without
    // "#frag".
    start_fetch("query", "/echo/x?q=*#frag", "{method: 'POST'}");
    ASSERT_TRUE(take().fulfill(202));
    EXPECT_EQ(fetched("query").at("status").as_int64(), 202);
    // Taken as a wildcard, the star in "?q=*" would match "?q=1" as well, and this URL would show
    // up in the list of pauses.
    start_fetch("star", "/echo/x?q=1", "{method: 'POST'}");
    EXPECT_EQ(fetched("star").at("status").as_int64(), 200);
    // The GET is listed although no wait ever saw it: the pattern matched its URL, and the method
    // filter then released it.
    EXPECT_EQ(paused_urls(), (List{url("/echo/api/get"), url("/echo/api/post"), url("/echo/x?q=*")}));
}

TEST_F(InterceptTest, StopReleasesTakenAndQueuedRequests) {
    ASSERT_TRUE(interceptor().start(List{"/api/"}));
    start_fetch("taken", "/echo/api/taken");
    start_fetch("queued", "/echo/api/queued");
    auto taken = take();
    // The second pause arrives on its own time, so the test waits for it. One request is then in a
    // caller's hands and one in the queue, the two places stop() has to release from.
    ASSERT_TRUE(eventually([&] { return queued() == 1; }));

    ASSERT_TRUE(interceptor().stop());
    EXPECT_FALSE(interceptor().is_listening().value());
    // The status 200 comes from the server: stop() lets held requests continue and does not fail
    // them.
    EXPECT_EQ(fetched("taken").at("status").as_int64(), 200);
    EXPECT_EQ(fetched("queued").at("status").as_int64(), 200);
    // The handle outlives the stop, but its request has been released, so a late answer gets the
    // usual refusal.
    expect_no_longer_pending(taken.fulfill(200), taken);
    auto w = interceptor().wait(0);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().detail(), "interceptor is not running");

    // Fetch is off: the page navigates and fetches as before.
    ASSERT_TRUE(page().goto_(url("/intercept/assets.html")));
    start_fetch("after", "/echo/api/after");
    EXPECT_EQ(fetched("after").at("status").as_int64(), 200);
    // Stopping again is harmless.
    EXPECT_TRUE(interceptor().stop());
}

TEST_F(InterceptTest, StopAmidABurstLeavesNoRequestHeld) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(interceptor().start(List{"/api/"}));
        // Of the 30 fetches the 15 with odd n match "/api/" and the 15 with even n do not. They
        // are not waited for, so the stop below may meet some that are paused, some queued and
        // some not yet sent.
        eval("window.burst = Promise.all(Array.from({length: 30}, (_, n) =>"
             " fetch('/echo/' + (n % 2 ? 'api/' : 'web/') + n).then(r => r.status))); true");
        ASSERT_TRUE(interceptor().stop());
        // Promise.all settles when all 30 fetches have. One request left held would keep this
        // evaluation from returning.
        const auto statuses = eval("window.burst");
        ASSERT_TRUE(statuses.is_array());
        for (const auto& s : statuses.as_array()) EXPECT_EQ(s.as_int64(), 200);
    }
}

TEST_F(InterceptTest, RestartReplacesTheFiltersAndReleasesWhatTheFirstStartHeld) {
    ASSERT_TRUE(interceptor().start(List{"/echo/a"}));
    // The epoch is read before the second start: an unchanged value afterwards means the same task
    // went on with new filters.
    const auto epoch = interceptor().shared()->read([](const InterceptState& s) { return s.epoch; });
    start_fetch("a1", "/echo/a1");
    start_fetch("a2", "/echo/a2");
    auto a1 = take();
    ASSERT_TRUE(eventually([&] { return queued() == 1; }));

    ASSERT_TRUE(interceptor().start(List{"/echo/b"}));
    // No new task; the browser is given the new pattern.
    EXPECT_EQ(interceptor().shared()->read([](const InterceptState& s) { return s.epoch; }), epoch);
    // Neither the taken a1 nor the queued a2 matches the new target "/echo/b", so both have to be
    // let go at the restart or their fetches would stay open.
    EXPECT_EQ(fetched("a1").at("status").as_int64(), 200);
    EXPECT_EQ(fetched("a2").at("status").as_int64(), 200);
    expect_no_longer_pending(a1.abort(), a1);

    // Same kind of URL as a1, now outside the filters: it completes with nobody answering it.
    start_fetch("a3", "/echo/a3");
    EXPECT_EQ(fetched("a3").at("status").as_int64(), 200);
    start_fetch("b1", "/echo/b1");
    auto b1 = take();
    EXPECT_EQ(b1.url(), url("/echo/b1"));
    ASSERT_TRUE(b1.fulfill(204));
    EXPECT_EQ(fetched("b1").at("status").as_int64(), 204);
}

TEST_F(InterceptTest, StartsAtOnceMakeOneTaskAndQueueEachRequestOnce) {
    std::vector<std::thread> starters;
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i) {
        // The four threads race for the first start. Each of them must be told that it succeeded,
        // whichever one made the task.
        starters.emplace_back([&] {
            if (interceptor().start(List{"/api/"})) started += 1;
        });
    }
    for (auto& t : starters) t.join();
    ASSERT_EQ(started.load(), 4);
    // An epoch of 1 means that one task was made. A second one would queue or release the same
    // request again, which the empty wait at the end would show.
    EXPECT_EQ(interceptor().shared()->read([](const InterceptState& s) { return s.epoch; }), 1u);
    start_fetch("once", "/echo/api/once");
    auto req = take();
    ASSERT_TRUE(req.continue_request());
    EXPECT_EQ(fetched("once").at("status").as_int64(), 200);
    EXPECT_EQ(interceptor().wait(0).value(), std::nullopt);
}

TEST_F(InterceptTest, RequestThePageCancelledReportsAndTheLaterOnesLoad) {
    ASSERT_TRUE(interceptor().start(List{"/api/"}));
    eval("window.cancel = new AbortController(); true");
    // The signal ties the fetch to the controller, so the page can give it up while the
    // interceptor still holds it.
    start_fetch("c", "/echo/api/c", "{signal: cancel.signal}");
    auto req = take();
    eval("cancel.abort(); true");
    EXPECT_NE(fetched("c").at("error").as_string().find("AbortError"), std::string::npos);
    ASSERT_TRUE(page().goto_(url("/intercept/assets.html")));
    EXPECT_EQ(eval("document.getElementById('pixel').naturalWidth").as_int64(), 1);

    // The browser dropped it with its page: answered as one answered already, not in the
    // browser's words.
    auto late = req.continue_request();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), QuorvaleError::Kind::BrowserOperation);
    EXPECT_EQ(late.error().detail(), "intercepted request `" + req.request_id() + "` is no longer pending");

    start_fetch("next", "/echo/api/next");
    // Interception has outlived both the cancelled request and the navigation: the next fetch is
    // held and answered as usual.
    ASSERT_TRUE(take().continue_request());
    EXPECT_EQ(fetched("next").at("status").as_int64(), 200);
    EXPECT_FALSE(saw("/echo/api/c"));
}

// Two interceptors on one page both release every request: the second release of each
// request fails. The failing task ends with the error, switches Fetch off, and the page's
// later requests are not held.
TEST_F(InterceptTest, FailedReleaseEndsTheTaskAndSwitchesFetchOff) {
    // The first is the page's own interceptor. The second is built from the same runtime and CDP
    // page but has a state and a task of its own, so each gets the pause events.
    Interceptor first = interceptor();
    Interceptor second(page().runtime(), page().cdp_page());
    // An empty method list accepts no request, so each of the two releases whatever is paused,
    // without a wait being involved.
    ASSERT_TRUE(first.start(std::nullopt, false, List{}));
    ASSERT_TRUE(second.start(std::nullopt, false, List{}));
    start_fetch("x", "/echo/x");
    EXPECT_EQ(fetched("x").at("status").as_int64(), 200);

    // On a running interceptor wait(0) gives an empty optional, which is a value. An error means
    // that its task has ended.
    auto ended = [](const Interceptor& i) { return !i.wait(0).has_value(); };
    ASSERT_TRUE(eventually([&] { return ended(first) || ended(second); }));
    const Interceptor& failed = ended(first) ? first : second;
    // Without a time limit, yet it returns at once: a task that has ended refuses the wait instead
    // of blocking.
    auto w = failed.wait(std::nullopt);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), QuorvaleError::Kind::BrowserOperation);
    // The browser's words depend on how far the other release got.
    EXPECT_TRUE(w.error().detail().starts_with(
        "interceptor is not running: page operation failed: page operation Interceptor::on_request_paused() failed: "
        "Error -32"))
        << w.error().detail();
    EXPECT_FALSE(failed.is_listening().value());

    // Loads and fetches complete with no one answering them. Had the failing task left Fetch on,
    // they could stay paused.
    ASSERT_TRUE(page().goto_(url("/intercept/assets.html")));
    start_fetch("y", "/echo/y");
    EXPECT_EQ(fetched("y").at("status").as_int64(), 200);

    // The ended one starts afresh: it subscribes and enables again.
    (void)(ended(first) ? second : first).stop();
    ASSERT_TRUE(failed.start(List{"/api/"}));
    start_fetch("z", "/echo/api/z");
    auto z = failed.wait(5000);
    ASSERT_TRUE(z && *z);
    ASSERT_TRUE((*z)->fulfill(202));
    EXPECT_EQ(fetched("z").at("status").as_int64(), 202);
    EXPECT_TRUE(failed.stop());
}

TEST_F(InterceptTest, WaitsBeforeStartOnAnEmptyQueueAndWhileStopped) {
    auto before = interceptor().wait(0);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().kind(), QuorvaleError::Kind::BrowserOperation);
    EXPECT_EQ(before.error().detail(), "interceptor is not running");

    // Only requests nobody makes: a late request of the page itself (its icon) must not count.
    ASSERT_TRUE(interceptor().start(List{"/never-requested/"}));
    // The bound is loose on purpose of slow machines: it tells a wait that returned from one that
    // hung, and does not measure the 50 ms.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(interceptor().wait(0).value(), std::nullopt);
    EXPECT_EQ(interceptor().wait(50).value(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    std::optional<Result<std::optional<InterceptedRequest>>> outcome;
    std::thread waiter([&] { outcome = interceptor().wait(std::nullopt); });
    // A stop before the waiter begins reads "not running": stop only once it has blocked.
    while (interceptor().shared()->waiting() == 0) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(interceptor().stop());
    waiter.join();
    ASSERT_TRUE(outcome && !*outcome);
    // A waiter that was blocked when the stop came gets this message; one that starts afterwards
    // gets "interceptor is not running".
    EXPECT_EQ(outcome->error().detail(), "interceptor stopped while waiting");
}

TEST_F(InterceptTest, ClosingTheTabEndsTheInterceptor) {
    // A copy taken before the page goes: the waiter thread and the last check use it after page_
    // has been emptied.
    Interceptor i = interceptor();
    ASSERT_TRUE(i.start(List{"/api/"}));
    std::optional<Result<std::optional<InterceptedRequest>>> outcome;
    std::thread waiter([&] { outcome = i.wait(std::nullopt); });
    // Gives the waiter time to block. Should it begin only after the close, it meets an ended
    // interceptor and gets the same message, so the result does not hang on the timing.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::move(*page_).close());
    // TearDown would otherwise stop and close a page that has been moved from.
    page_.reset();
    waiter.join();
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().detail(), "interceptor is not running");
    EXPECT_FALSE(i.is_listening().value());
}

TEST_F(InterceptTest, TwoThreadsAnswerParallelFetchesEachWithItsOwnBody) {
    constexpr int kFetches = 20;
    ASSERT_TRUE(interceptor().start(List{"/api/n/"}));
    eval("window.all = Promise.all(Array.from({length: " + std::to_string(kFetches) +
         "}, (_, n) => fetch('/api/n/' + n).then(r => r.text()))); true");
    std::atomic<int> answered{0};
    std::atomic<bool> failed{false};
    auto answer = [&] {
        while (answered.load() < kFetches && !failed.load()) {
            // The wait is limited to 200 ms so that a thread looks at the counter again: the other
            // thread may have taken the last request, and an unlimited wait would then not end.
            auto r = interceptor().wait(200);
            if (!r) {
                failed = true;
                return;
            }
            if (!*r) continue;
            const auto& u = (*r)->url();
            std::string body(1, 'F');
            // Appends the URL's text after its last slash: for .../api/n/7 the body becomes "F7".
            body.append(u, u.rfind('/') + 1);
            if (!(*r)->fulfill(200, std::move(body))) failed = true;
            answered += 1;
        }
    };
    std::thread a(answer), b(answer);
    a.join();
    b.join();
    ASSERT_FALSE(failed.load());
    const auto all = eval("window.all");
    ASSERT_EQ(all.as_array().size(), static_cast<std::size_t>(kFetches));
    // Promise.all keeps the order of its input, so place n must hold "F" followed by n. An answer
    // given to the wrong request would show up here as a swapped body.
    for (int n = 0; n < kFetches; ++n) EXPECT_EQ(all.as_array()[n].as_string(), std::string(1, 'F').append(std::to_string(n)));
}

// Switching interception off in the page's cross-site frames and in the page itself is one
// operation: a browser that stopped answering (SIGSTOP) ends it within one command time-out,
// not one for each frame. The call cannot be interrupted meanwhile, so each one would count.
TEST_F(InterceptTest, StopOnABrowserThatStoppedAnsweringEndsWithinOneCommandTimeOut) {
    // A browser of its own, because it is about to be frozen, and the suite's browser is shared by
    // the other tests.
    test::TempDir tmp("qv-intercept-frozen");
    auto launched = Browser::launch(test::test_options(tmp.path()));
    ASSERT_TRUE(launched) << launched.error().message();
    Browser frozen = std::move(*launched);
    auto p = frozen.new_page(std::nullopt);
    ASSERT_TRUE(p) << p.error().message();
    // Another host than the page's makes the two frames cross-site, so each gets a session of its
    // own. The "%3F2" decodes to "?2", which gives the second frame a different address.
    const std::string inner = server_->other_url("/hello.html");
    ASSERT_TRUE(p->goto_(url("/intercept/frames.html?src=" + inner + "&src=" + inner + "%3F2")));
    ASSERT_TRUE(eventually([&] { return p->cdp_page().session().frame_sessions().size() == 2; }));
    // Interception is switched on while the browser still answers and before the shorter time-out
    // applies, so just the stop is measured.
    ASSERT_TRUE(p->interceptor().start(List{"/api/"}, false, std::nullopt, std::nullopt));

    const pid_t pid = static_cast<pid_t>(*frozen.state()->browser_pid);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // The outcome is stored and checked after SIGCONT. A failing ASSERT between the two signals
    // would return and leave the browser process stopped.
    Result<void> stopped;
    std::chrono::steady_clock::duration took{};
    {
        // The 2 seconds hold for this block alone. The second stop and the close run under the
        // usual time-out again.
        settings::testing::ScopedOverride quick([](SettingsSnapshot& s) { s.cdp_timeout_secs = 2.0; });
        const auto start = std::chrono::steady_clock::now();
        stopped = p->interceptor().stop();
        took = std::chrono::steady_clock::now() - start;
    }
    ::kill(pid, SIGCONT);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), QuorvaleError::Kind::Timeout) << stopped.error().message();
    EXPECT_EQ(stopped.error().detail(), "Interceptor::stop() timed out after 2000 ms");
    // 2 s and the step slack; a frame that got a command time-out of its own makes it 30 s more.
    EXPECT_LT(took, 15s);

    // Running again, the browser takes the stop and the page goes on.
    ASSERT_TRUE(p->interceptor().stop());
    (void)frozen.close();
}

}  // namespace
}  // namespace quorvale
