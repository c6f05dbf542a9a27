#include "support.hpp"

#include "platform/cdp/endpoint.hpp"
#include "platform/cdp/turn.hpp"
#include "support/fake_devtools.hpp"
#include "support/scoped_env.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace qtest {
namespace {

namespace json = boost::json;
using quorvale::platform::Guarded;

// Gone, or a zombie nobody reaps (as under a container's init).
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// No process of the group runs any more (its leader and every helper it started): all gone or
// zombies. Until then one of them may still write into the profile.
bool group_gone(pid_t group) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 1));
        std::string state;
        long ppid = 0, pgrp = 0;
        if (fields >> state >> ppid >> pgrp && pgrp == group && state != "Z" && state != "X") return false;
    }
    return true;
}

int port_of(const std::string& ws_url) {
    auto u = cdp::parse_endpoint(ws_url);
    return u ? std::stoi(u->port) : 0;
}

TEST(Endpoint, AddressForms) {
    struct Case {
        const char* in;
        bool ok;
        bool websocket;
        bool tls;
        const char* host;
        const char* port;
        const char* target;
    };
    const Case cases[] = {
        {"9222", true, false, false, "127.0.0.1", "9222", "/"},
        {"127.0.0.1:9222", true, false, false, "127.0.0.1", "9222", "/"},
        {"localhost:9333/json", true, false, false, "localhost", "9333", "/json"},
        {"http://127.0.0.1:9222", true, false, false, "127.0.0.1", "9222", "/"},
        {"https://example.test", true, false, true, "example.test", "443", "/"},
        {"ws://127.0.0.1:9222/devtools/browser/abc", true, true, false, "127.0.0.1", "9222", "/devtools/browser/abc"},
        {"wss://h.test:8443/x?y=1", true, true, true, "h.test", "8443", "/x?y=1"},
        {"ws://[::1]:9222/devtools/browser/u", true, true, false, "::1", "9222", "/devtools/browser/u"},
        {"", false, false, false, "", "", ""},
        {"99999", false, false, false, "", "", ""},
        {"host", false, false, false, "", "", ""},
        {"host:", false, false, false, "", "", ""},
        {"host:port", false, false, false, "", "", ""},
        {"ws://", false, false, false, "", "", ""},
        {"ftp://h:1", false, false, false, "", "", ""},
        {"http://user@h:1/", false, false, false, "", "", ""},
    };
    for (const auto& c : cases) {
        auto u = cdp::parse_endpoint(c.in);
        ASSERT_EQ(u.has_value(), c.ok) << c.in;
        if (!u) continue;
        EXPECT_EQ(u->websocket, c.websocket) << c.in;
        EXPECT_EQ(u->tls, c.tls) << c.in;
        EXPECT_EQ(u->host, c.host) << c.in;
        EXPECT_EQ(u->port, c.port) << c.in;
        EXPECT_EQ(u->target, c.target) << c.in;
    }
}

TEST(Client, LaunchListAttachEvaluate) {
    Chromium c;
    ASSERT_TRUE(c.start());
    EXPECT_TRUE(c.browser.launched());
    ASSERT_TRUE(c.browser.pid().has_value());
    // A headless start opens no tab: the first page opens the first window.
    auto none = c.runtime->block_on(c.browser.get_targets());
    ASSERT_TRUE(none && *none);
    for (auto& t : **none) EXPECT_NE(t.type, "page") << t.url;
    auto p = c.first_page();
    auto targets = c.runtime->block_on(c.browser.get_targets());
    ASSERT_TRUE(targets && *targets);
    bool page = false;
    for (auto& t : **targets) page |= t.type == "page";
    EXPECT_TRUE(page);
    // The registry was seeded at connect and agrees with the listing.
    for (auto& t : **targets) EXPECT_TRUE(c.browser.connection().target(t.target_id)) << t.target_id;
    ASSERT_TRUE(p.session());
    EXPECT_FALSE(p.session().main_frame_id().empty());
    auto v = c.runtime->block_on(p.evaluate("1+1"));
    ASSERT_TRUE(v && *v) << (v && !*v ? v->error().display() : "");
    EXPECT_EQ(**v, json::value(2));

    // A second look-up of the same target shares the session.
    auto again = c.runtime->block_on(c.browser.page(p.target_id())).value();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->session_id(), p.session_id());

    struct Case {
        const char* expression;
        cdp::Error::Kind kind;
        const char* text;
    };
    const Case failures[] = {
        {"throw new Error('boom')", cdp::Error::Kind::Script, "Error: boom"},
        {"Promise.reject(new Error('rej'))", cdp::Error::Kind::Script, "Error: rej"},
        {"undefined", cdp::Error::Kind::NoValue, "No value found"},
        {"1n", cdp::Error::Kind::NoValue, "No value found"},
    };
    for (const auto& f : failures) {
        auto r = c.runtime->block_on(p.evaluate(f.expression)).value();
        ASSERT_FALSE(r) << f.expression;
        EXPECT_EQ(r.error().kind, f.kind) << f.expression;
        EXPECT_EQ(r.error().display().rfind(f.text, 0), 0u) << f.expression << ": " << r.error().display();
    }
}

// What a script throws comes back as a remote object. Outside an object group nothing would let
// it go before its document does: it is released with the reply. In a group it goes with that.
// Commands whose replies hold remote objects: outside an object group nobody else can release
// them; in a group, its owner does.
struct RemoteObjectCase {
    const char* name;
    const char* method;
    const char* group;  // none when empty
    bool kept;
};
constexpr RemoteObjectCase kRemoteObjectCases[] = {
    {"evaluate", "Runtime.evaluate", "", false},
    {"function call", "Runtime.callFunctionOn", "", false},
    {"evaluate in a group", "Runtime.evaluate", "held", true},
};

TEST(Client, ThrownValuesOutsideAnObjectGroupAreReleased) {
    Chromium c;
    ASSERT_TRUE(c.start());
    auto p = c.first_page();
    const auto session = p.session();
    json::object body_params;
    body_params["expression"] = "document.body";
    auto body = c.runtime->block_on(session.call("Runtime.evaluate", body_params)).value();
    ASSERT_TRUE(body) << body.error().display();
    const std::string body_id(body->at("result").as_object().at("objectId").as_string());

    const auto& cases = kRemoteObjectCases;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        json::object params;
        if (std::string_view(k.method) == "Runtime.evaluate") {
            params["expression"] = "throw new Error('thrown')";
        } else {
            params["functionDeclaration"] = "function() { throw new Error('thrown'); }";
            params["objectId"] = body_id;
        }
        params["returnByValue"] = true;
        if (*k.group) params["objectGroup"] = k.group;
        auto r = c.runtime->block_on(session.call(std::string(k.method), params)).value();
        ASSERT_TRUE(r) << r.error().display();
        const std::string id(r->at("exceptionDetails").as_object().at("exception").as_object().at("objectId").as_string());
        json::object ask;
        ask["objectId"] = id;
        auto props = c.runtime->block_on(session.call("Runtime.getProperties", ask)).value();
        EXPECT_EQ(static_cast<bool>(props), k.kept) << (props ? std::string("still there") : props.error().display());
    }
}

// A remote object whose reply comes after its caller gave up (a time-out, Ctrl-C) is released
// when it comes: nobody else knows its id, and the page would hold it until its document goes.
TEST(Client, RemoteObjectsAnsweredAfterTheirCallerGaveUpAreReleased) {
    Chromium c;
    ASSERT_TRUE(c.start());
    auto p = c.first_page();
    const auto session = p.session();
    auto evaluate = [&](const std::string& expression) {
        auto v = c.runtime->block_on(p.evaluate(expression)).value();
        return v ? json::serialize(*v) : v.error().display();
    };
    const auto& cases = kRemoteObjectCases;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(evaluate("window.el = document.createElement('div'); window.ref = new WeakRef(el); 0"), "0");
        json::object params;
        const char* late = "new Promise(r => setTimeout(() => r(window.el), 300))";
        if (std::string_view(k.method) == "Runtime.evaluate") {
            params["expression"] = late;
        } else {
            json::object body;
            body["expression"] = "document.body";
            auto b = c.runtime->block_on(session.call("Runtime.evaluate", body)).value();
            ASSERT_TRUE(b) << b.error().display();
            params["functionDeclaration"] = std::string("function() { return ") + late + "; }";
            params["objectId"] = b->at("result").as_object().at("objectId");
        }
        params["awaitPromise"] = true;
        if (*k.group) params["objectGroup"] = k.group;
        auto gave_up = c.runtime->block_on(rt::with_timeout(session.call(std::string(k.method), params), 50ms));
        ASSERT_TRUE(gave_up);
        ASSERT_FALSE(*gave_up);
        std::this_thread::sleep_for(500ms);  // the reply has come
        ASSERT_EQ(evaluate("delete window.el; 0"), "0");
        const bool collected = eventually([&] {
            (void)c.runtime->block_on(session.call("HeapProfiler.collectGarbage", json::object{}));
            return evaluate("ref.deref() === undefined") == "true";
        }, 3s);
        EXPECT_EQ(collected, !k.kept);
    }
}

// A search answered after its caller gave up is discarded when its reply comes: the page would
// hold its results until the document goes. Its id lies between those of the searches around it.
TEST(Client, SearchesAnsweredAfterTheirCallerGaveUpAreDiscarded) {
    Chromium c;
    ASSERT_TRUE(c.start());
    auto p = c.first_page();
    const auto session = p.session();
    ASSERT_TRUE(c.runtime->block_on(p.evaluate("document.body.innerHTML = '<p>a</p><p>b</p>'; 0")).value());
    json::object query;
    query["query"] = "//p";
    auto search = [&]() -> std::pair<std::string, long> {
        auto r = c.runtime->block_on(session.call("DOM.performSearch", query)).value();
        if (!r) return {r.error().display(), -1};
        const std::string id(r->at("searchId").as_string());
        return {id, std::stol(id.substr(id.rfind('.') + 1))};
    };
    const auto [first, from] = search();
    ASSERT_GE(from, 0) << first;
    // The renderer is busy for a while: the search is answered well after the caller's time-out.
    json::object busy;
    busy["expression"] = "{ const end = Date.now() + 400; while (Date.now() < end) {} }";
    session.send_detached("Runtime.evaluate", busy);
    auto gave_up = c.runtime->block_on(rt::with_timeout(session.call("DOM.performSearch", query), 50ms));
    ASSERT_TRUE(gave_up);
    ASSERT_FALSE(*gave_up);
    const auto [last, to] = search();  // after the busy script and the late reply
    ASSERT_GT(to, from + 1) << last;
    const std::string prefix = first.substr(0, first.rfind('.') + 1);
    std::this_thread::sleep_for(100ms);  // the discard of the late one has gone out
    for (long n = from; n <= to; ++n) {
        json::object ask;
        ask["searchId"] = prefix + std::to_string(n);
        ask["fromIndex"] = 0;
        ask["toIndex"] = 1;
        auto held = c.runtime->block_on(session.call("DOM.getSearchResults", ask)).value();
        EXPECT_EQ(static_cast<bool>(held), n == from || n == to) << "search " << n;
    }
}

TEST(Client, ErrorsOfTheBrowserAndOfTheClient) {
    Chromium c;
    ASSERT_TRUE(c.start());
    auto unknown = c.runtime->block_on(c.browser.call("Foo.bar")).value();
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "Error -32601: 'Foo.bar' wasn't found");

    auto missing = c.runtime->block_on(c.browser.page("NO-SUCH-TARGET")).value();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, cdp::Error::Kind::NotFound);
    EXPECT_EQ(missing.error().display(), "Requested value not found.");

    auto close = c.runtime->block_on(c.browser.close_target("NO-SUCH-TARGET")).value();
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error().display(), "Error -32602: No target with given id found");

    auto nav = c.runtime->block_on(c.first_page().navigate("http://127.0.0.1:1/")).value();
    ASSERT_FALSE(nav);
    EXPECT_EQ(nav.error().display(), "net::ERR_UNSAFE_PORT");
}

TEST(Client, ConnectsThroughEveryEndpointForm) {
    Chromium c;
    ASSERT_TRUE(c.start());
    const std::string ws = c.browser.connection().ws_url();
    (void)c.first_page();  // something for the attached handles to find
    const int port = port_of(ws);
    ASSERT_GT(port, 0);
    for (const std::string& address : {std::to_string(port), "127.0.0.1:" + std::to_string(port),
                                       "http://127.0.0.1:" + std::to_string(port), ws}) {
        auto b = c.runtime->block_on(cdp::BrowserHandle::connect(c.runtime, address)).value();
        ASSERT_TRUE(b) << address << ": " << b.error().display();
        EXPECT_FALSE(b->launched());
        EXPECT_FALSE(b->connection().targets().empty()) << address;
    }
    // Releasing an attached handle leaves the browser running.
    EXPECT_FALSE(process_gone(static_cast<pid_t>(*c.browser.pid())));
    auto refused = c.runtime->block_on(cdp::BrowserHandle::connect(c.runtime, "127.0.0.1:1")).value();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, cdp::Error::Kind::Connect);
}

TEST(Client, ConcurrentCommandsEachGetTheirOwnAnswer) {
    Chromium c;
    ASSERT_TRUE(c.start());
    auto page = c.first_page();
    ASSERT_TRUE(page.session());
    std::atomic<int> wrong{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const int k = t * 1000 + i;
                auto r = i % 4 == 3 ? c.runtime->block_on([](cdp::BrowserHandle& b, int k) -> rt::Task<bool> {
                    auto list = co_await b.get_targets();
                    co_return list && !list->empty() && k >= 0;
                }(c.browser, k))
                                    : c.runtime->block_on([](cdp::PageHandle p, int k) -> rt::Task<bool> {
                                          auto v = co_await p.evaluate(std::to_string(k) + " * 2");
                                          co_return v && *v == json::value(2 * k);
                                      }(page, k));
                if (!r || !*r) ++wrong;
                ++done;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 320);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(c.browser.connection().pending_count(), 0u);
}

// Eight threads on one connection, two on each of four pages, take turns at reading it for a
// while with mixed calls: each answer is its own; a console event sent before an evaluation's
// answer is in its queue when the answer comes; a command given up on at its deadline leaves
// nothing behind and its late answer answers nothing else. QUORVALE_SOAK_SECONDS runs longer.
TEST(Client, EightThreadsOfMixedCallsGetTheirOwnAnswers) {
    Chromium c;
    ASSERT_TRUE(c.start());
    std::vector<cdp::PageHandle> pages;
    for (int i = 0; i < 4; ++i) {
        pages.push_back(c.first_page());
        ASSERT_TRUE(pages.back().session());
    }
    const char* soak = std::getenv("QUORVALE_SOAK_SECONDS");
    const auto length = std::chrono::seconds(soak ? std::max(1, std::atoi(soak)) : 5);
    const auto until = std::chrono::steady_clock::now() + length;
    std::atomic<int> wrong{0}, calls{0}, timed_out{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const auto& page = pages[t % 4];
            auto logs = page.subscribe({"Runtime.consoleAPICalled"});
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                const long k = t * 1000000L + i;
                bool ok = true;
                switch (i % 5) {
                    case 0:
                    case 1: {
                        auto v = c.runtime->block_on(page.evaluate(std::to_string(k) + " * 2")).value();
                        ok = v && *v == json::value(2 * k);
                        break;
                    }
                    case 2: {
                        // The event comes before the answer: it is in the queue once the answer is.
                        const std::string tag = "t" + std::to_string(k);
                        auto v = c.runtime->block_on(page.evaluate("console.log('" + tag + "'), 1")).value();
                        ok = v && *v == json::value(1);
                        bool logged = false;
                        while (auto e = logs.try_next())
                            logged = logged || json::serialize(e->params()).find("\"" + tag + "\"") != std::string::npos;
                        ok = ok && logged;
                        break;
                    }
                    case 3: {
                        auto list = c.runtime->block_on(c.browser.get_targets()).value();
                        ok = list && std::any_of(list->begin(), list->end(),
                                                 [&](const cdp::TargetInfo& i) { return i.target_id == page.target_id(); });
                        break;
                    }
                    default: {
                        auto late = c.runtime->block_on(rt::with_timeout(
                            page.evaluate("new Promise(r => setTimeout(() => r(" + std::to_string(k) + "), 30))"), 2ms));
                        ok = late.has_value();
                        if (late && !*late) ++timed_out;
                        if (late && *late) ok = **late && ***late == json::value(k);
                        break;
                    }
                }
                if (!ok) ++wrong;
                ++calls;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << calls.load() << " calls";
    EXPECT_GT(calls.load(), 8 * 5);
    EXPECT_GT(timed_out.load(), 0);
    EXPECT_TRUE(eventually([&] { return c.browser.connection().pending_count() == 0; }));
}

// A thread that reads its own replies keeps the socket watched from one command to the next,
// but not while it waits for anything else: another thread's traffic on the connection does not
// wake it then. What it keeps is of one connection: once that has closed, the next one (on the
// same descriptor, maybe) is read as well.
TEST(Client, AThreadKeepsTheSocketWatchedOnlyWhileItReadsIt) {
    auto switches = [] {
        std::ifstream status("/proc/thread-self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
        return -1L;
    };
    auto c = std::make_unique<Chromium>();
    ASSERT_TRUE(c->start());
    auto page = c->first_page();
    ASSERT_TRUE(page.session());
    std::atomic<bool> asleep{false};
    std::atomic<long> woken{-1};
    std::thread sleeper([&] {
        for (int i = 0; i < 5; ++i) {
            auto v = c->runtime->block_on(page.evaluate("40 + 2")).value();
            EXPECT_TRUE(v && *v == json::value(42));
        }
        const long before = switches();
        asleep = true;
        (void)c->runtime->block_on(rt::sleep_for(600ms));
        woken = switches() - before;
    });
    while (!asleep) std::this_thread::yield();
    int answered = 0;
    for (const auto until = std::chrono::steady_clock::now() + 400ms; std::chrono::steady_clock::now() < until;)
        if (auto v = c->runtime->block_on(page.evaluate("2")).value(); v && *v == json::value(2)) ++answered;
    sleeper.join();
    EXPECT_GT(answered, 40);
    EXPECT_LT(woken.load(), 10) << "while " << answered << " replies came";

    // This thread read that connection last; it is closed and the next one opened elsewhere.
    std::thread([&] {
        c.reset();
        c = std::make_unique<Chromium>();
        if (c->start()) page = c->first_page();
    }).join();
    ASSERT_TRUE(page.session());
    auto v = c->runtime->block_on(rt::with_timeout(page.evaluate("40 + 2"), 5s)).value();
    ASSERT_TRUE(v) << "no answer";
    ASSERT_TRUE(*v) << v->error().display();
    EXPECT_EQ(**v, json::value(42));
}

// The socket a thread keeps watched is let go of by that thread when it next sleeps, which may
// be after its connection has been closed and dropped on another thread that it does not wait
// for, or before that. (Under the thread sanitizer a watch that does not hold the socket races
// its close.)
TEST(Client, AKeptWatchIsLetGoOfSafelyWhenTheConnectionGoesOnAnotherThread) {
    for (const bool after_close : {false, true}) {
        SCOPED_TRACE(after_close ? "let go after the connection went" : "let go while it goes");
        auto c = std::make_unique<Chromium>();
        ASSERT_TRUE(c->start());
        auto page = c->first_page();
        ASSERT_TRUE(page.session());
        std::atomic<bool> kept{false};
        // Relaxed on purpose: the reader learns that the connection went without being ordered
        // after its end.
        std::atomic<bool> gone{false};
        std::thread reader([&, runtime = c->runtime, page = page]() mutable {
            for (int i = 0; i < 3; ++i) {
                auto v = runtime->block_on(page.evaluate("40 + 2")).value();
                EXPECT_TRUE(v && *v == json::value(42));
            }
            page = cdp::PageHandle();
            runtime.reset();
            kept = true;
            if (after_close)
                while (!gone.load(std::memory_order_relaxed)) std::this_thread::yield();
            // The thread's first sleep lets go of the watch, on whichever runtime.
            auto other = rt::Runtime::create(1).value();
            EXPECT_TRUE(other->block_on(rt::sleep_for(20ms)).has_value());
        });
        while (!kept) std::this_thread::yield();
        // The connection's runtime goes with the last of it.
        std::weak_ptr<rt::Runtime> runtime = c->runtime;
        page = cdp::PageHandle();
        c.reset();
        EXPECT_TRUE(eventually([&] { return runtime.expired(); }));
        gone.store(true, std::memory_order_relaxed);
        reader.join();
    }
}

// A connection let go of without a close ends at the other side, also while the thread that
// read it last keeps its socket watched.
TEST(Client, AConnectionDroppedWhileAThreadWatchesItsSocketEnds) {
    quorvale::test::FakeDevTools fake([](quorvale::test::FakeDevTools& f, const json::object& command) {
        if (command.at("method") == "Target.getTargets") return f.reply(command, {{"targetInfos", json::array()}});
        f.reply(command);
    });
    auto runtime = rt::Runtime::create().value();
    cdp::ConnectOptions options;
    options.request_timeout = 1000ms;  // the sweeper of request limits holds the connection until then
    auto opened = runtime->block_on(cdp::Connection::open(runtime, fake.url(), options)).value();
    ASSERT_TRUE(opened) << opened.error().display();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(runtime->block_on(opened->call_root("Browser.getVersion")).value());
    *opened = cdp::Connection();
    EXPECT_TRUE(eventually([&] { return fake.peer_gone(); }));
}

// Commands larger than the socket takes at once, also from several threads between small
// ones, reach the browser intact.
TEST(Client, LargeCommandsArriveIntact) {
    Chromium c;
    ASSERT_TRUE(c.start());
    auto page = c.first_page();
    ASSERT_TRUE(page.session());
    const std::size_t sizes[] = {0, 100, 70000, 3u << 20};
    auto length_of = [&](std::size_t n, char fill) {
        return c.runtime->block_on([](cdp::PageHandle p, std::string text) -> rt::Task<std::int64_t> {
            auto v = co_await p.evaluate("'" + text + "'.length");
            co_return v && v->is_int64() ? v->as_int64() : -1;
        }(page, std::string(n, fill)));
    };
    for (auto n : sizes) EXPECT_EQ(length_of(n, 'a').value(), static_cast<std::int64_t>(n)) << n;

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                const std::size_t n = i % 2 ? (1u << 20) + 1000 * t + i : 10 * t + i;
                if (length_of(n, static_cast<char>('a' + t)).value_or(-2) != static_cast<std::int64_t>(n)) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);

    // one over the 100 MiB the browser reads would close the connection: it fails unsent
    auto refused = c.runtime->block_on([](cdp::PageHandle p, std::string text) -> rt::Task<bool> {
        auto v = co_await p.evaluate("'" + text + "'.length");
        co_return !v && v.error().kind == cdp::Error::Kind::Invalid;
    }(page, std::string(100u << 20, 'h')));
    EXPECT_TRUE(refused.value());
    EXPECT_EQ(length_of(5, 'z').value(), 5);
    EXPECT_EQ(c.browser.connection().pending_count(), 0u);
}

TEST(Client, AbandonedAndTimedOutCommandsLeaveNothingBehind) {
    auto runtime = rt::Runtime::create().value();
    TempDir profile;
    cdp::ConnectOptions options;
    options.request_timeout = 2000ms;
    auto b = runtime->block_on(cdp::BrowserHandle::launch(runtime, chromium_config(profile.path()), options)).value();
    ASSERT_TRUE(b) << b.error().display();
    auto errors = std::make_shared<Guarded<std::vector<std::string>>>();
    auto pump = start_pump(runtime, b->connection(), errors);
    std::optional<cdp::PageHandle> page = blank_page(runtime, *b);
    ASSERT_TRUE(page->session());

    // Abandoned by the caller's own time-out: the entry goes; its late reply (5) is dropped
    // and does not answer the next command (7).
    auto abandoned = runtime->block_on(
        rt::with_timeout(page->evaluate("new Promise(r => setTimeout(() => r(5), 150))"), 50ms));
    ASSERT_TRUE(abandoned);
    EXPECT_FALSE(*abandoned);
    EXPECT_EQ(b->connection().pending_count(), 0u);
    auto next = runtime->block_on(page->evaluate("new Promise(r => setTimeout(() => r(7), 300))")).value();
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(*next, json::value(7));

    // The client's own limit for an unanswered command.
    auto never = runtime->block_on(page->evaluate("new Promise(() => {})")).value();
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().kind, cdp::Error::Kind::Timeout);
    EXPECT_EQ(never.error().display(), "request Runtime.evaluate timed out after 2000 ms");
    EXPECT_EQ(b->connection().pending_count(), 0u);

    // A command with a longer limit of its own outlives the connection's limit, and one sent
    // after it still meets the connection's limit on time.
    std::optional<cdp::Result<json::object>> longer;
    std::thread slow([&] {
        json::object params;
        params["expression"] = "new Promise(r => setTimeout(() => r(1), 8000))";
        params["awaitPromise"] = true;
        params["returnByValue"] = true;
        longer = runtime->block_on(page->session().call_with_limit("Runtime.evaluate", params, 20000ms)).value();
    });
    while (b->connection().pending_count() == 0) std::this_thread::sleep_for(1ms);
    const auto sent = std::chrono::steady_clock::now();
    auto limited = runtime->block_on(page->evaluate("new Promise(() => {})")).value();
    const auto waited = std::chrono::steady_clock::now() - sent;
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().display(), "request Runtime.evaluate timed out after 2000 ms");
    EXPECT_LT(waited, 6000ms);  // not held until the longer command's answer at 8 s
    slow.join();
    ASSERT_TRUE(longer && *longer) << (longer ? longer->error().display() : "no answer");
    EXPECT_EQ((**longer).at("result").at("value"), json::value(1));
    EXPECT_EQ(b->connection().pending_count(), 0u);
    auto after = runtime->block_on(page->evaluate("6 * 7")).value();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, json::value(42));
    EXPECT_TRUE(errors->get().empty());
    pump.abort();
}

TEST(Client, BrowserKilledMidCommandFailsEverythingAtOnce) {
    Chromium c;
    ASSERT_TRUE(c.start());
    auto page = c.first_page();
    auto events = page.subscribe({"Page.lifecycleEvent"});
    const pid_t pid = static_cast<pid_t>(*c.browser.pid());
    std::thread killer([&] {
        eventually([&] { return c.browser.connection().pending_count() == 1; });
        ::kill(pid, SIGKILL);
    });
    auto r = c.runtime->block_on(rt::with_timeout(page.evaluate("new Promise(() => {})"), 20s)).value();
    killer.join();
    ASSERT_TRUE(r) << "timed out instead of failing";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, cdp::Error::Kind::Closed);
    EXPECT_EQ(r->error().display(), "connection closed");
    // Streams end, later calls fail at once, the event loop task ends.
    auto end = c.runtime->block_on(rt::with_timeout(events.next(), 20s)).value();
    ASSERT_TRUE(end);
    while (*end) end = c.runtime->block_on(rt::with_timeout(events.next(), 20s)).value();
    EXPECT_EQ(end->error(), rt::QueueEnd::Closed);
    auto later = c.runtime->block_on(c.browser.call("Target.getTargets")).value();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().display(), "connection closed");
    EXPECT_TRUE(eventually([&] { return c.pump.finished(); }));
    EXPECT_TRUE(c.runtime->block_on(c.browser.wait_exit(rt::Deadline::after(10s))).value());
}

TEST(Client, ReleaseEndsTheProcess) {
    auto runtime = rt::Runtime::create().value();
    TempDir profile;
    pid_t pid;
    {
        auto b = runtime->block_on(cdp::BrowserHandle::launch(runtime, chromium_config(profile.path()))).value();
        ASSERT_TRUE(b) << b.error().display();
        pid = static_cast<pid_t>(*b->pid());
        EXPECT_FALSE(process_gone(pid));
    }
    // Every process of the browser has ended by then, not only the one it started.
    EXPECT_TRUE(group_gone(pid));

    // Released on a worker thread: the ending is handed to another thread, never awaited there.
    TempDir second;
    auto on_worker = runtime->block_on([](std::shared_ptr<rt::Runtime> r, std::filesystem::path dir) -> rt::Task<int> {
        auto b = co_await cdp::BrowserHandle::launch(r, chromium_config(dir));
        if (!b) ADD_FAILURE() << b.error().display();
        co_return b ? static_cast<int>(*b->pid()) : -1;
    }(runtime, second.path())).value();
    ASSERT_GT(on_worker, 0);
    // Its helpers outlive it for a moment and write into the profile; that goes after them.
    EXPECT_TRUE(eventually([&] { return group_gone(on_worker); }));
}

// Launches a browser whose directories are in `base`, notes its process id there and lets its
// last owners go on a worker right before the process exits.
void exit_once_a_browser_is_let_go_on_a_worker(const std::filesystem::path& base) {
    auto runtime = rt::Runtime::create(2).value();
    auto config = chromium_config(base / "profile");
    config.remove_after_exit = {base / "profile", base / "downloads"};
    auto b = runtime->block_on(cdp::BrowserHandle::launch(runtime, config));
    if (!b || !*b) std::exit(2);
    std::ofstream(base / "pid") << *(*b)->pid() << std::flush;
    static std::atomic<bool> dropped{false};
    // The last owners, as a browser's state holds them: its runtime, then its handle.
    struct Last {
        std::shared_ptr<rt::Runtime> runtime;
        cdp::BrowserHandle handle;
        Last(std::shared_ptr<rt::Runtime> r, cdp::BrowserHandle h) : runtime(std::move(r)), handle(std::move(h)) {}
        Last(Last&&) = default;
        ~Last() {
            if (!runtime) return;
            runtime.reset();
            handle = cdp::BrowserHandle();
            dropped.store(true);
        }
    };
    runtime->spawn([](Last) -> rt::Task<void> { co_return; }(Last(runtime, std::move(**b))));
    runtime.reset();
    while (!dropped.load()) std::this_thread::sleep_for(1ms);
    std::exit(0);
}

// A browser let go on a worker is ended on another thread; an exit of the process right then
// waits for that, so that neither the browser nor its directories outlive the process.
TEST(Client, AnExitRightAfterABrowserIsLetGoOnAWorkerLeavesNothingBehind) {
    // The exit runs in a process started afresh (nothing inherited from earlier tests), which
    // runs this body again: there it takes the directory made here.
    std::optional<TempDir> made;
    std::filesystem::path base;
    if (const char* given = std::getenv("QV_EXIT_TEST_DIR")) {
        base = given;
    } else {
        made.emplace();
        base = made->path();
    }
    quorvale::test::ScopedEnv env("QV_EXIT_TEST_DIR", base.c_str());
    std::filesystem::create_directories(base / "downloads");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_once_a_browser_is_let_go_on_a_worker(base), testing::ExitedWithCode(0), "");
    int pid = -1;
    std::ifstream(base / "pid") >> pid;
    ASSERT_GT(pid, 0);
    // At once: nothing is left for the watchdog to do.
    EXPECT_TRUE(group_gone(pid));
    EXPECT_FALSE(std::filesystem::exists(base / "profile"));
    EXPECT_FALSE(std::filesystem::exists(base / "downloads"));
}

TEST(Client, BrowserOutlivesNoDeadParent) {
    TempDir profile;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A parent that dies without releasing anything.
        ::close(fds[0]);
        auto runtime = rt::Runtime::create(1).value();
        auto b = runtime->block_on(cdp::BrowserHandle::launch(runtime, chromium_config(profile.path())));
        int pid = b && *b ? static_cast<int>(*(*b)->pid()) : -1;
        [[maybe_unused]] auto n = ::write(fds[1], &pid, sizeof pid);
        ::_exit(0);
    }
    ::close(fds[1]);
    int pid = -1;
    ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(fds[0]);
    int status;
    ::waitpid(child, &status, 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return group_gone(pid); }, 15000ms));
}

TEST(Client, PageSessionsEventsAndTheirEnd) {
    Chromium c;
    ASSERT_TRUE(c.start());
    auto created = c.runtime->block_on(c.browser.create_target("about:blank")).value();
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_TRUE(c.browser.connection().target(*created));
    auto page = c.runtime->block_on(c.browser.page(*created)).value();
    ASSERT_TRUE(page) << page.error().display();

    // One queue for two methods, in arrival order, only events after subscribing.
    auto events = page->subscribe({"Page.frameNavigated", "Page.lifecycleEvent"});
    auto nav = c.runtime->block_on(page->navigate("data:text/html,<p>hello</p>")).value();
    ASSERT_TRUE(nav) << nav.error().display();
    bool navigated = false, loaded = false;
    while (!loaded) {
        auto e = c.runtime->block_on(events.next(rt::Deadline::after(10s))).value();
        ASSERT_TRUE(e) << "no load event";
        if (e->method == "Page.frameNavigated") navigated = true;
        if (e->method == "Page.lifecycleEvent" && e->params().at("name") == "load") {
            EXPECT_TRUE(navigated) << "load before frameNavigated";
            loaded = true;
        }
        EXPECT_EQ(e->session_id, page->session_id());
    }

    // A 20 MB reply fits in one message.
    auto big = c.runtime->block_on(page->evaluate("'x'.repeat(20 * 1024 * 1024)")).value();
    ASSERT_TRUE(big) << big.error().display();
    EXPECT_EQ(big->as_string().size(), 20u * 1024 * 1024);

    // Closing the target ends the session: streams end, calls fail, look-ups miss.
    auto closed = c.runtime->block_on(page->close()).value();
    ASSERT_TRUE(closed) << closed.error().display();
    std::optional<rt::QueueEnd> end;
    while (!end) {
        auto e = c.runtime->block_on(events.next(rt::Deadline::after(10s))).value();
        if (!e) end = e.error();
    }
    EXPECT_EQ(*end, rt::QueueEnd::Closed);
    EXPECT_TRUE(page->session().ended());
    auto call = c.runtime->block_on(page->evaluate("1")).value();
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().display(), "session detached");
    ASSERT_TRUE(eventually([&] { return !c.browser.connection().target(*created); }));
    auto gone = c.runtime->block_on(c.browser.page(*created)).value();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "Requested value not found.");
}

// A tab's turn asked for again by the thread that holds it (a signal handler run while its
// holder waits) is refused at once, not waited for: the holder goes on only once the handler is
// done. Given, it goes to whoever asks next, on any thread.
TEST(Client, ATurnHeldByItsOwnThreadIsRefusedAtOnce) {
    Chromium c;
    ASSERT_TRUE(c.start());
    auto page = c.first_page();
    ASSERT_TRUE(page.session());
    cdp::SessionTurn held(page.session(), cdp::kPointerTurn);
    ASSERT_TRUE(held.take());
    cdp::SessionTurn again(page.session(), cdp::kPointerTurn);
    EXPECT_FALSE(again.take(rt::Deadline::after(2s)));
    EXPECT_FALSE(again.waited()) << "it waited for its own thread";
    bool other_took = false;
    std::thread other([&] {
        cdp::SessionTurn turn(page.session(), cdp::kPointerTurn);
        other_took = turn.take(rt::Deadline::after(10s));
    });
    held.give();
    other.join();
    EXPECT_TRUE(other_took);
    EXPECT_TRUE(again.take(rt::Deadline::after(10s)));
}

// A WebSocket endpoint speaking just enough of the protocol, which sends a malformed frame
// when asked to; over TLS when given a certificate and its key. With `version_url`, an HTTP
// GET /json/version on the same port answers that as the webSocketDebuggerUrl ("{port}" in it
// replaced by the endpoint's port).
class FakeEndpoint {
public:
    struct Tls {
        std::filesystem::path cert, key;
    };
    explicit FakeEndpoint(std::optional<Tls> tls = std::nullopt, std::string version_url = {})
        : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}), tls_(std::move(tls)),
          version_url_(std::move(version_url)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeEndpoint() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopped_.notify_all();
        // Wakes an accept still waiting (a close alone does not).
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        boost::system::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    std::string url() const {
        return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
               "/devtools/browser/fake";
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // The target of the WebSocket upgrade, once one came.
    std::string upgraded_target() const {
        std::lock_guard lock(mutex_);
        return upgraded_target_;
    }

private:
    void serve() {
        namespace ssl = boost::asio::ssl;
        ssl::context ctx(ssl::context::tls_server);
        boost::system::error_code ec;
        if (tls_) {
            ctx.use_certificate_chain_file(tls_->cert.string(), ec);
            if (!ec) ctx.use_private_key_file(tls_->key.string(), ssl::context::pem, ec);
            if (ec) return;
        }
        for (;;) {
            boost::asio::ip::tcp::socket sock(ioc_);
            acceptor_.accept(sock, ec);
            if (ec) return;
            if (!tls_) {
                boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
                if (answer(ws)) return;
                continue;
            }
            boost::beast::websocket::stream<ssl::stream<boost::asio::ip::tcp::socket>> ws(std::move(sock), ctx);
            ws.next_layer().handshake(ssl::stream_base::server, ec);
            if (ec) continue;
            if (answer(ws)) return;
        }
    }

    // One connection: a /json/version request (false) or the WebSocket (true, once it ends).
    template <class Ws>
    bool answer(Ws& ws) {
        namespace http = boost::beast::http;
        boost::system::error_code ec;
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(ws.next_layer(), buf, req, ec);
        if (ec) return false;
        if (req.target() == "/json/version" && !version_url_.empty()) {
            http::response<http::string_body> res{http::status::ok, 11};
            res.set(http::field::content_type, "application/json");
            std::string url = version_url_;
            if (const auto at = url.find("{port}"); at != std::string::npos)
                url.replace(at, 6, std::to_string(acceptor_.local_endpoint().port()));
            res.body() = json::serialize(json::object{{"webSocketDebuggerUrl", url}});
            res.prepare_payload();
            http::write(ws.next_layer(), res, ec);
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            upgraded_target_ = std::string(req.target());
        }
        ws.accept(req, ec);
        if (!ec) converse(ws);
        return true;
    }

    template <class Ws>
    void converse(Ws& ws) {
        boost::system::error_code ec;
        for (; !ec;) {
            boost::beast::flat_buffer buf;
            ws.read(buf, ec);
            if (ec) break;
            auto msg = json::parse(boost::beast::buffers_to_string(buf.data())).as_object();
            const std::string method(msg.at("method").as_string());
            json::object result;
            if (method == "Target.getTargets") result["targetInfos"] = json::array();
            if (method == "Test.echo") {
                result["size"] = buf.size();
                result["s"] = msg.at("params").at("s");
            }
            if (method == "Test.nest") {
                // A reply whose result nests `depth` objects, written by hand (the writer recurses).
                const auto depth = msg.at("params").at("depth").to_number<std::size_t>();
                std::string text = "{\"id\":" + json::serialize(msg.at("id")) + ",\"result\":{\"deep\":";
                for (std::size_t i = 0; i < depth; ++i) text += "{\"c\":";
                text += "1";
                text.append(depth, '}');
                text += "}}";
                ws.text(true);
                ws.write(boost::asio::buffer(text), ec);
                continue;
            }
            if (method == "Test.stall") {
                // A text frame whose header claims the most a message may hold, with a little of
                // it after; the rest never comes.
                std::string raw = {char(0x81), char(127)};
                for (int shift = 56; shift >= 0; shift -= 8) raw.push_back(char((std::uint64_t(1) << 30) >> shift));
                raw.append(4096, 'x');
                boost::asio::write(ws.next_layer(), boost::asio::buffer(raw), ec);
                continue;
            }
            if (method == "Test.close_and_hold") {
                // A close frame (1001), and the socket kept open until the endpoint goes.
                const char close_frame[] = {char(0x88), char(0x02), char(0x03), char(0xE9)};
                boost::asio::write(ws.next_layer(), boost::asio::buffer(close_frame), ec);
                std::unique_lock lock(mutex_);
                stopped_.wait_for(lock, std::chrono::seconds(60), [&] { return stopping_; });
                return;
            }
            if (method == "Test.garbage") {
                ws.text(true);
                ws.write(boost::asio::buffer(std::string("{\"secret\": not json")), ec);
                ws.write(boost::asio::buffer(std::string("[1,2]")), ec);
                ws.write(boost::asio::buffer(std::string(R"({"method":"Test.ping","params":{"n":1}})")), ec);
            }
            json::object reply{{"id", msg.at("id")}, {"result", result}};
            ws.text(true);
            ws.write(boost::asio::buffer(json::serialize(reply)), ec);
        }
    }

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::optional<Tls> tls_;
    std::string version_url_;
    mutable std::mutex mutex_;
    std::string upgraded_target_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::thread thread_;
};

TEST(Client, MalformedFramesAreLoopErrorsAndTheLoopGoesOn) {
    FakeEndpoint fake;
    auto runtime = rt::Runtime::create(2).value();
    auto conn = runtime->block_on(cdp::Connection::open(runtime, fake.url())).value();
    ASSERT_TRUE(conn) << conn.error().display();
    auto errors = std::make_shared<Guarded<std::vector<std::string>>>();
    auto pump = start_pump(runtime, *conn, errors);
    auto pings = conn->subscribe("", {"Test.ping"});
    auto r = runtime->block_on(conn->call("", "Test.garbage")).value();
    ASSERT_TRUE(r) << r.error().display();
    auto ping = runtime->block_on(pings.next(rt::Deadline::after(10s))).value();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->params().at("n"), json::value(1));
    auto seen = errors->get();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].find("19 bytes"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[0].find("secret"), std::string::npos) << "the body must not be shown";
    EXPECT_NE(seen[1].find("not a JSON object"), std::string::npos) << seen[1];
    conn->close();
    EXPECT_TRUE(eventually([&] { return pump.finished(); }));
}

// Frame trees and DOM descriptions nest deeply: such replies arrive; one too deep to decode
// fails its own command at once, and the loop goes on.
// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// A frame header claiming a huge length takes memory only as its payload arrives: one that is
// never sent must not be made room for.
TEST(Client, AClaimedFrameLengthTakesNoMemoryUntilItsPayloadComes) {
    FakeEndpoint fake;
    auto runtime = rt::Runtime::create(2).value();
    auto conn = runtime->block_on(cdp::Connection::open(runtime, fake.url())).value();
    ASSERT_TRUE(conn) << conn.error().display();
    auto pump = start_pump(runtime, *conn);
    const std::size_t before = resident_bytes();
    // The caller reads the connection while it waits, header and payload included.
    auto stalled = runtime->block_on(rt::with_timeout(conn->call("", "Test.stall"), 500ms)).value();
    EXPECT_FALSE(stalled);
    EXPECT_LT(resident_bytes(), before + (std::size_t(64) << 20));
    conn->close();
    EXPECT_TRUE(eventually([&] { return pump.finished(); }));
}

TEST(Client, DeepRepliesArriveAndTooDeepOnesFailTheirCommand) {
    FakeEndpoint fake;
    auto runtime = rt::Runtime::create(2).value();
    auto conn = runtime->block_on(cdp::Connection::open(runtime, fake.url())).value();
    ASSERT_TRUE(conn) << conn.error().display();
    auto errors = std::make_shared<Guarded<std::vector<std::string>>>();
    auto pump = start_pump(runtime, *conn, errors);
    auto nest = [&](std::size_t depth) {
        json::object params;
        params["depth"] = depth;
        return runtime->block_on(rt::with_timeout(conn->call("", "Test.nest", std::move(params)), 10s)).value();
    };
    for (std::size_t depth : {40, 1000, 5000}) {
        auto r = nest(depth);
        ASSERT_TRUE(r) << depth;
        ASSERT_TRUE(*r) << depth << ": " << r->error().display();
        const json::value* v = &(**r).at("deep");
        std::size_t seen = 0;
        while (v->is_object()) {
            v = &v->as_object().at("c");
            ++seen;
        }
        EXPECT_EQ(seen, depth);
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = nest(50000);
    ASSERT_TRUE(r) << "the command must fail at once, not time out";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, cdp::Error::Kind::Decode);
    EXPECT_NE(r->error().message.find("undecodable message of"), std::string::npos) << r->error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(errors->get().empty()) << "a failed reply is its command's error, not a loop error";
    auto after = nest(3);
    ASSERT_TRUE(after && *after) << "the connection goes on";
    conn->close();
    EXPECT_TRUE(eventually([&] { return pump.finished(); }));
}

// Frame lengths at the limits of the 7-bit, 16-bit and 64-bit length forms, as a strict
// WebSocket server reads them.
TEST(Client, FrameLengthsAtEveryLimit) {
    FakeEndpoint fake;
    auto runtime = rt::Runtime::create(2).value();
    auto conn = runtime->block_on(cdp::Connection::open(runtime, fake.url())).value();
    ASSERT_TRUE(conn) << conn.error().display();
    auto pump = start_pump(runtime, *conn);
    std::set<std::int64_t> sizes;
    auto echo = [&](std::size_t n) {
        json::object params;
        params["s"] = std::string(n, 'x');
        auto r = runtime->block_on(conn->call("", "Test.echo", std::move(params))).value();
        ASSERT_TRUE(r) << n << ": " << r.error().display();
        EXPECT_EQ(r->at("s").as_string().size(), n);
        sizes.insert(r->at("size").to_number<std::int64_t>());
    };
    for (std::size_t n = 60; n <= 100; ++n) echo(n);
    for (std::size_t n = 65470; n <= 65510; ++n) echo(n);
    for (std::int64_t limit : {125, 126, 127, 65535, 65536, 65537}) EXPECT_TRUE(sizes.contains(limit)) << limit;
    conn->close();
    EXPECT_TRUE(eventually([&] { return pump.finished(); }));
}

// Over wss:// commands go through the TLS layer, small and large ones, from two threads.
// A self-signed certificate for 127.0.0.1 in `dir`.
FakeEndpoint::Tls self_signed(const std::filesystem::path& dir) {
    FakeEndpoint::Tls tls{dir / "cert.pem", dir / "key.pem"};
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                             " -addext subjectAltName=IP:127.0.0.1 -keyout " + tls.key.string() + " -out " +
                             tls.cert.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(make.c_str()), 0);
    return tls;
}

TEST(Client, SecureWebSocketCarriesCommands) {
    quorvale::test::TempDir dir("quorvale-cdp-tls");
    const auto tls = self_signed(dir.path());
    quorvale::test::ScopedEnv trust("SSL_CERT_FILE", tls.cert.c_str());
    FakeEndpoint fake(tls);
    auto runtime = rt::Runtime::create(2).value();
    auto conn = runtime->block_on(cdp::Connection::open(runtime, fake.url())).value();
    ASSERT_TRUE(conn) << conn.error().display();
    auto pump = start_pump(runtime, *conn);
    std::atomic<int> wrong{0};
    auto echo = [&](std::size_t n) {
        json::object params;
        params["s"] = std::string(n, 'y');
        auto r = runtime->block_on(conn->call("", "Test.echo", std::move(params))).value();
        if (!r || r->at("s").as_string().size() != n) ++wrong;
    };
    std::thread other([&] {
        for (std::size_t n : {10u, 200000u, 70000u}) echo(n);
    });
    for (std::size_t n : {0u, 1u << 20, 300u}) echo(n);
    other.join();
    EXPECT_EQ(wrong.load(), 0);
    conn->close();
    EXPECT_TRUE(eventually([&] { return pump.finished(); }));
}

// A peer's close frame ends the connection at once, over TLS too and while the peer keeps the
// socket open: no reply can come after it.
TEST(Client, APeersCloseFrameEndsTheConnectionAtOnce) {
    quorvale::test::TempDir dir("quorvale-cdp-close");
    const auto tls = self_signed(dir.path());
    quorvale::test::ScopedEnv trust("SSL_CERT_FILE", tls.cert.c_str());
    for (bool secure : {false, true}) {
        FakeEndpoint fake(secure ? std::optional(tls) : std::nullopt);
        auto runtime = rt::Runtime::create(2).value();
        auto conn = runtime->block_on(cdp::Connection::open(runtime, fake.url())).value();
        ASSERT_TRUE(conn) << conn.error().display();
        auto pump = start_pump(runtime, *conn);
        auto r = runtime->block_on(rt::with_timeout(conn->call("", "Test.close_and_hold"), 20s)).value();
        ASSERT_TRUE(r) << (secure ? "wss" : "ws") << ": still waiting";
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().display(), "connection closed");
        EXPECT_TRUE(eventually([&] { return pump.finished(); }));
    }
}

// Sockets this process holds.
int open_sockets() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:");
    }
    return n;
}

// A closed wss:// connection lets go of its socket whether or not its runtime's loop still runs
// (the endpoint, in this process, closes its end once it sees ours go).
TEST(Client, AClosedSecureConnectionLetsGoOfItsSocketWhenItsLoopHasStopped) {
    quorvale::test::TempDir dir("quorvale-cdp-stopped");
    const auto tls = self_signed(dir.path());
    quorvale::test::ScopedEnv trust("SSL_CERT_FILE", tls.cert.c_str());
    for (bool stop_first : {true, false}) {
        const char* what = stop_first ? "stopped, then closed" : "closed, then stopped";
        FakeEndpoint fake(tls);
        auto runtime = rt::Runtime::create(2).value();
        const int before = open_sockets();
        auto conn = runtime->block_on(cdp::Connection::open(runtime, fake.url())).value();
        ASSERT_TRUE(conn) << what << ": " << conn.error().display();
        auto pump = start_pump(runtime, *conn);
        auto r = runtime->block_on(conn->call("", "Target.getTargets")).value();
        ASSERT_TRUE(r) << what << ": " << r.error().display();
        if (stop_first) runtime->shutdown("stopped");
        conn->close();
        if (!stop_first) runtime->shutdown("stopped");
        EXPECT_TRUE(eventually([&] { return open_sockets() == before; })) << what << ": " << open_sockets() - before;
    }
}

// The WebSocket URL an http(s) address names is opened at that address, as securely: the
// browser builds it from the Host it was asked under and always says ws://, so through a
// forwarder or a TLS proxy its host, port and scheme are not where it can be reached.
TEST(Client, DiscoveredWebSocketOpensWhereTheAddressWasReached) {
    quorvale::test::TempDir dir("quorvale-cdp-discover");
    const auto tls = self_signed(dir.path());
    quorvale::test::ScopedEnv trust("SSL_CERT_FILE", tls.cert.c_str());
    struct Case {
        const char* what;
        bool secure;
        std::string reply;   // webSocketDebuggerUrl
        std::string scheme;  // of the address given
    };
    const Case cases[] = {
        {"another port (a forwarder)", false, "ws://localhost:1/devtools/browser/abc", ""},
        {"another host", false, "ws://192.0.2.1:9222/devtools/browser/abc", "http://"},
        {"ws:// behind TLS", true, "ws://127.0.0.1:{port}/devtools/browser/abc", "https://"},
        {"another host behind TLS", true, "wss://192.0.2.1/devtools/browser/abc", "https://"},
    };
    for (const auto& c : cases) {
        FakeEndpoint fake(c.secure ? std::optional(tls) : std::nullopt, c.reply);
        auto runtime = rt::Runtime::create(2).value();
        auto conn = runtime->block_on(cdp::Connection::open(runtime, c.scheme + fake.address())).value();
        ASSERT_TRUE(conn) << c.what << ": " << conn.error().display();
        EXPECT_EQ(conn->ws_url(), std::string(c.secure ? "wss://" : "ws://") + fake.address() + "/devtools/browser/abc")
            << c.what;
        EXPECT_EQ(fake.upgraded_target(), "/devtools/browser/abc") << c.what;
        conn->close();
    }
}

}  // namespace
}  // namespace qtest
