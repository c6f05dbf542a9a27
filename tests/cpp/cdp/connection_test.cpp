// The connection's units against scripted WebSocket endpoints: the one writer under pings from
// the server and commands from many threads, and attach given up at each of its waits.
#include "support.hpp"

#include "platform/cdp/dispatcher.hpp"
#include "platform/cdp/endpoint.hpp"
#include "platform/cdp/frames.hpp"
#include "platform/cdp/page_ops.hpp"
#include "platform/cdp/session_state.hpp"
#include "platform/cdp/transport.hpp"
#include "platform/runtime/interrupt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/storage_ptr.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace qtest {
namespace {

namespace json = boost::json;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// A WebSocket server on 127.0.0.1 whose answers a handler gives, on the server's own thread.
// Beast reads every frame strictly: a frame written into the middle of another, or any other
// malformed frame, ends the conversation with an error, which `error` keeps.
class ScriptedEndpoint {
public:
    using Handler = std::function<void(ScriptedEndpoint&, const json::object&)>;

    explicit ScriptedEndpoint(Handler handler, bool ping_each = false)
        : acceptor_(ioc_),
          handler_(std::move(handler)),
          ping_each_(ping_each) {
        // A small receive window, so that large commands are written in parts.
        const tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(at.protocol());
        acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
        acceptor_.bind(at);
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }
    // The server's thread is woken by shutting its socket down, a call on the descriptor that
    // touches none of the objects the thread is using.
    ~ScriptedEndpoint() {
        {
            std::lock_guard lock(mutex);
            stopping_ = true;
            ::shutdown(peer_ >= 0 ? peer_ : acceptor_.native_handle(), SHUT_RDWR);
        }
        thread_.join();
    }
    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/devtools/browser/scripted";
    }

    // From the handler only.
    void send(const json::object& message) {
        boost::system::error_code ec;
        ws_->text(true);
        ws_->write(boost::asio::buffer(json::serialize(message)), ec);
    }
    void reply(const json::object& msg, json::object result = {}) {
        json::object r{{"id", msg.at("id")}, {"result", std::move(result)}};
        if (auto* s = msg.if_contains("sessionId")) r["sessionId"] = *s;
        send(r);
    }
    // From the handler only: `count` pings with payloads `prefix` + 0, 1, ..., written in large
    // parts: one tiny write each would make as many tiny segments, and the receiving kernel,
    // which counts each segment's overhead, prunes and drops them under load (a stall of many
    // retransmission back-offs, which the client cannot help).
    void ping_many(const std::string& prefix, int count) {
        std::string out;
        boost::system::error_code ec;
        for (int i = 0; i < count && !ec; ++i) {
            const std::string payload = prefix + std::to_string(i);
            out += static_cast<char>(0x89);  // FIN, ping
            out += static_cast<char>(payload.size());
            out += payload;
            if (out.size() >= 64 * 1024 || i + 1 == count) {
                boost::asio::write(ws_->next_layer(), boost::asio::buffer(out), ec);
                out.clear();
            }
            ++pings;
        }
    }
    void ping(const std::string& payload) {
        boost::system::error_code ec;
        ws_->ping(websocket::ping_data(payload), ec);
        ++pings;
    }
    // From the handler only: reads nothing until the test lets go, or the endpoint stops.
    void stall_until(const std::atomic<bool>& go) {
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (stopping_) return;
            }
            if (go) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::atomic<int> pings{0}, pongs{0}, messages{0};
    std::mutex mutex;
    std::string error;  // how the conversation ended, when not by our close
    std::string last_pong;  // (under mutex)
    bool accepted = false;  // a client connected (under mutex)
    bool ended = false;     // and its conversation is over (under mutex)

private:
    void serve() {
        boost::system::error_code ec;
        tcp::socket sock(ioc_);
        acceptor_.accept(sock, ec);
        {
            std::lock_guard lock(mutex);
            if (ec || stopping_) return;
            peer_ = sock.native_handle();
            accepted = true;
        }
        ws_ = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
        ws_->control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
            if (kind != websocket::frame_type::pong) return;
            ++pongs;
            std::lock_guard lock(mutex);
            last_pong.assign(payload.data(), payload.size());
        });
        ws_->accept(ec);
        while (!ec) {
            boost::beast::flat_buffer buf;
            ws_->read(buf, ec);
            if (ec) break;
            ++messages;
            auto msg = json::parse(boost::beast::buffers_to_string(buf.data())).as_object();
            if (ping_each_) ping("p" + std::to_string(pings.load()));
            if (msg.at("method") == "Target.getTargets" && !handler_) {
                reply(msg, {{"targetInfos", json::array()}});
                continue;
            }
            if (handler_) handler_(*this, msg);
            else reply(msg);
        }
        std::lock_guard lock(mutex);
        ended = true;
        if (ec != websocket::error::closed && ec != boost::asio::error::eof && !stopping_) error = ec.message();
    }

    boost::asio::io_context ioc_;
    tcp::acceptor acceptor_;
    Handler handler_;
    bool ping_each_;
    std::unique_ptr<websocket::stream<tcp::socket>> ws_;
    bool stopping_ = false;  // under mutex
    int peer_ = -1;          // the accepted socket's descriptor (under mutex)
    std::thread thread_;
};

// The request limits: every way an entry goes takes its limit with it, and limits of different
// lengths expire in the order of their instants.
TEST(Dispatcher, LimitsLeaveWithTheirEntriesAndExpireInOrder) {
    using cdp::detail::Dispatcher;
    Dispatcher d(40ms);
    auto open_armed = [&](const char* session, const char* method, std::chrono::milliseconds at_least = {}) {
        auto c = d.open(session, std::string(method), at_least);
        EXPECT_TRUE(d.arm(c->id));
        return c;
    };
    auto answered = open_armed("s", "A");
    auto given_up = open_armed("s", "B");
    auto session_gone = open_armed("t", "C");
    auto held_back = open_armed("s", "D");
    EXPECT_EQ(d.armed(), 4u);
    Dispatcher::settle(d.take(answered->id), cdp::Json{});
    d.abandon(given_up);
    d.fail_session("t", cdp::Error::make(cdp::Error::Kind::SessionEnded, "gone"));
    d.fail_matching("s", [](std::string_view m) { return m == "D"; },
                    [](std::string_view) { return cdp::Error::make(cdp::Error::Kind::Dialog, "held"); });
    EXPECT_EQ(d.armed(), 0u);
    EXPECT_EQ(d.pending(), 0u);
    EXPECT_FALSE(d.expire_due());

    // Armed in this order: a long limit first, then two of the connection's own.
    auto slow = open_armed("s", "Slow", 30s);
    auto first = open_armed("s", "First");
    auto second = open_armed("s", "Second");
    ASSERT_TRUE(eventually([&] {
        (void)d.expire_due();
        return d.pending() == 1;
    }));
    for (const auto& c : {first, second}) {
        std::lock_guard lock(c->mutex);
        ASSERT_TRUE(c->result) << c->method.view();
        ASSERT_FALSE(*c->result);
        EXPECT_EQ(c->result->error().display(), "request " + c->method.str() + " timed out after 40 ms");
    }
    {
        std::lock_guard lock(slow->mutex);
        EXPECT_FALSE(slow->result);
    }
    EXPECT_EQ(d.armed(), 1u);
    d.close(cdp::Error::make(cdp::Error::Kind::Closed, "closed"));
    EXPECT_EQ(d.armed(), 0u);
}

// A reply's memory goes with the value its caller took: not with the entry, which its thread
// keeps for the next command, nor with whichever thread drops the entry last.
TEST(Dispatcher, AReplysMemoryGoesWithWhatItsCallerTook) {
    using cdp::detail::Dispatcher;
    struct Watched final : json::memory_resource {
        explicit Watched(bool* g) : gone(g) {}
        ~Watched() override { *gone = true; }
        void* do_allocate(std::size_t n, std::size_t align) override { return ::operator new(n, std::align_val_t(align)); }
        void do_deallocate(void* p, std::size_t, std::size_t align) override { ::operator delete(p, std::align_val_t(align)); }
        bool do_is_equal(const memory_resource& o) const noexcept override { return this == &o; }
        bool* gone;
    };
    const std::string text = "a text longer than what a string keeps in place";
    Dispatcher d(40ms);
    bool gone = false;
    auto call = d.open("s", "A");
    Dispatcher::settle(d.take(call->id), cdp::Result<cdp::Json>(cdp::Json({{"value", text}}, json::make_shared_resource<Watched>(&gone))));
    EXPECT_FALSE(gone);
    {
        cdp::Result<cdp::Json> taken = [&] {
            std::lock_guard lock(call->mutex);
            return call->take_result();
        }();
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->at("value").as_string(), text);
        EXPECT_FALSE(gone);
    }
    EXPECT_TRUE(gone);
    std::lock_guard lock(call->mutex);
    EXPECT_TRUE(call->result) << "still settled";
}

// Mask keys change from frame to frame, and a forked child's are not its parent's.
TEST(MaskKeys, DifferPerFrameAndAfterAFork) {
    cdp::detail::MaskKeys keys;
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(keys.next());
    EXPECT_GT(seen.size(), 990u);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::uint32_t k[4];
        for (auto& v : k) v = keys.next();
        ssize_t ignored = ::write(fds[1], k, sizeof k);
        (void)ignored;
        ::_exit(0);
    }
    std::uint32_t theirs[4];
    ASSERT_EQ(::read(fds[0], theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    int same = 0;
    for (auto v : theirs) same += keys.next() == v;
    EXPECT_LT(same, 4);
}

// Every frame through one writer: the server pings before each answer, so our pongs go out
// while eight threads write their commands; every answer comes back to its own caller and the
// server reads every frame well formed.
TEST(Writer, PongsAndCommandsFromManyThreadsNeverInterleave) {
    ScriptedEndpoint server(
        [](ScriptedEndpoint& s, const json::object& msg) {
            if (msg.at("method") == "Target.getTargets") return s.reply(msg, {{"targetInfos", json::array()}});
            if (msg.at("method") != "Test.echo") return s.reply(msg);
            s.reply(msg, {{"k", msg.at("params").at("k")}, {"pad", msg.at("params").at("pad")}});
        },
        true);
    auto runtime = rt::Runtime::create(2).value();
    auto conn = runtime->block_on(cdp::Connection::open(runtime, server.url())).value();
    ASSERT_TRUE(conn) << conn.error().display();
    auto pump = start_pump(runtime, *conn);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                const std::int64_t k = t * 100000 + i;
                // Sizes across the frame-length forms, so partial writes happen too.
                const std::size_t pad = (i % 50 == 0) ? 1000000 : (i % 7 == 0) ? 70000 : (i % 3 == 0 ? 200 : 10);
                json::object params{{"k", k}, {"pad", std::string(pad, 'p')}};
                auto r = runtime->block_on(conn->call("", "Test.echo", std::move(params))).value();
                if (!r || r->at("k").to_number<std::int64_t>() != k || r->at("pad").as_string().size() != pad) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // A pong waiting behind a command answers the pings after it too: the last is answered.
    const std::string last_ping = "p" + std::to_string(server.pings.load() - 1);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(server.mutex);
        return server.last_pong == last_ping;
    })) << server.pongs.load() << " pongs for " << server.pings.load() << " pings";
    EXPECT_LE(server.pongs.load(), server.pings.load());
    {
        std::lock_guard lock(server.mutex);
        EXPECT_EQ(server.error, "");
    }
    EXPECT_EQ(conn->pending_count(), 0u);
    conn->close();
    EXPECT_TRUE(eventually([&] { return pump.finished(); }));
}

// A peer that pings without reading our side gets one pong for the pings it sent meanwhile, not
// one each: 300 000 pings leave the client's memory where it was (kept one each, some 40 MB).
TEST(Writer, PingsOfAPeerThatReadsNothingQueueOnePong) {
    std::atomic<bool> go{false};
    constexpr int kPings = 300000;
    const std::string pad(100, 'x');
    ScriptedEndpoint server([&](ScriptedEndpoint& s, const json::object& msg) {
        if (msg.at("method") == "Target.getTargets") return s.reply(msg, {{"targetInfos", json::array()}});
        if (msg.at("method") != "Test.flood") return s.reply(msg);
        s.reply(msg);
        s.ping_many(pad, kPings);
        s.send({{"method", "Test.flooded"}, {"params", json::object()}});
        s.stall_until(go);
    });
    auto rss_kb = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return 0L;
    };
    auto runtime = rt::Runtime::create(2).value();
    auto conn = runtime->block_on(cdp::Connection::open(runtime, server.url())).value();
    ASSERT_TRUE(conn) << conn.error().display();
    auto pump = start_pump(runtime, *conn);
    auto flooded = conn->subscribe("", {"Test.flooded"});
    const long before = rss_kb();
    ASSERT_TRUE(runtime->block_on(rt::with_timeout(conn->call("", "Test.flood"), 10s)).value());
    ASSERT_TRUE(runtime->block_on(flooded.next(rt::Deadline::after(60s))).value()) << "the pings never ended";
    const long grown = rss_kb() - before;
    EXPECT_LT(grown, 16 * 1024) << grown << " kB more after the pings";
    go = true;
    const std::string last = pad + std::to_string(kPings - 1);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(server.mutex);
        return server.last_pong == last;
    })) << "the last ping is never answered";
    conn->close();
    EXPECT_TRUE(eventually([&] { return pump.finished(); }));
}

// The receive loop's wait, given the socket back by a caller that read it, wakes for what came
// meanwhile and was left unread, though nothing more comes. The kernel does not announce a
// socket watched again whose readiness its set still lists from before: only a wait that looks
// at the set as it starts sees it.
TEST(Reader, TheLoopWakesForWhatCameWhileACallerHeldTheSocket) {
    ScriptedEndpoint server([](ScriptedEndpoint& s, const json::object& msg) { s.reply(msg); });
    auto runtime = rt::Runtime::create(1).value();
    const auto io = runtime->io_executor();
    const auto url = cdp::parse_endpoint(server.url()).value();
    std::atomic<cdp::detail::DirectReader*> reader{nullptr};
    std::promise<std::string> woke;  // "" once the wait ended with the second reply there
    boost::asio::co_spawn(io, [&]() -> rt::Task<void> {
        auto t = co_await cdp::detail::connect_transport(io, url);
        if (!t) {
            woke.set_value("connect: " + t.error().display());
            co_return;
        }
        auto* d = (*t)->direct();
        // Reads a message as the loop does: from the buffer, the socket, then the loop's wait.
        auto next = [&]() -> rt::Task<bool> {
            for (;;) {
                if (d->buffered()) co_return true;
                const auto got = d->fill();
                if (got == cdp::detail::DirectReader::Fill::Data) continue;
                if (got == cdp::detail::DirectReader::Fill::Ended || !co_await d->loop_wait()) co_return false;
            }
        };
        std::string failed;
        (*t)->send(R"({"id":1,"method":"Test.one"})", 0);
        if (!co_await next()) failed = "no first reply";
        // A caller takes the socket, its reply comes, and it leaves the socket unread.
        d->loop_watches(false);
        (*t)->send(R"({"id":2,"method":"Test.two"})", 0);
        pollfd p{d->socket()->fd(), POLLIN, 0};
        if (failed.empty() && ::poll(&p, 1, 5000) != 1) failed = "no second reply";
        d->loop_watches(true);
        reader = d;
        if (failed.empty() && !co_await d->loop_wait()) failed = "closed";
        reader = nullptr;
        if (failed.empty() && !co_await next()) failed = "the second reply is not read";
        (*t)->close();
        woke.set_value(failed);
    }, boost::asio::detached);
    auto ended = woke.get_future();
    if (ended.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the loop's wait slept with a reply in the socket";
        if (auto* d = reader.load()) d->nudge();
    }
    EXPECT_EQ(ended.get(), "");
}

// A command abandoned because its thread was interrupted goes as one that timed out: its entry
// is removed, its late reply dropped, and the connection serves the next command.
TEST(Dispatch, InterruptedCommandIsAbandonedAndTheConnectionGoesOn) {
    std::optional<json::object> held;
    ScriptedEndpoint server([&](ScriptedEndpoint& s, const json::object& msg) {
        if (msg.at("method") == "Target.getTargets") return s.reply(msg, {{"targetInfos", json::array()}});
        if (msg.at("method") == "Test.hold") {
            held = msg;
            return;
        }
        if (held) s.reply(*held, {{"late", true}});
        s.reply(msg, {{"echo", true}});
    });
    auto runtime = rt::Runtime::create(2).value();
    auto conn = runtime->block_on(cdp::Connection::open(runtime, server.url())).value();
    ASSERT_TRUE(conn) << conn.error().display();
    auto pump = start_pump(runtime, *conn);
    {
        int runs = 0;
        rt::InterruptScope scope([](void* n) { return ++*static_cast<int*>(n) >= 2; }, &runs);
        auto held_call = runtime->block_on(conn->call("", "Test.hold", json::object{}));
        ASSERT_FALSE(held_call);
        EXPECT_EQ(held_call.error().code, rt::RuntimeError::Code::Interrupted);
    }
    EXPECT_EQ(conn->pending_count(), 0u);
    auto next = runtime->block_on(conn->call("", "Test.echo", json::object{})).value();
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_TRUE(next->contains("echo"));
    EXPECT_EQ(conn->pending_count(), 0u);
    conn->close();
    EXPECT_TRUE(eventually([&] { return pump.finished(); }));
}

// Whoever reads, a caller blocked on its command or the receive loop, messages are handled in
// arrival order: the registry update of every message is in before any later reply completes,
// events reach their subscribers in order, a caller's deadline or interrupt ends it while it
// reads and leaves the connection to the next, and the loop serves events while no caller waits.
// Without a receive loop the callers read alone.
TEST(Reader, MessagesAreHandledInArrivalOrderWhoeverReads) {
    auto runtime = rt::Runtime::create(2).value();
    for (const bool pumped : {false, true}) {
        SCOPED_TRACE(pumped ? "with the receive loop" : "without a receive loop");
        std::optional<json::object> held_first, held_never;
        auto created = [](ScriptedEndpoint& s, const std::string& id) {
            json::object info{{"targetId", id}, {"type", "page"}, {"title", ""}, {"url", ""}, {"attached", false}};
            s.send({{"method", "Target.targetCreated"}, {"params", {{"targetInfo", info}}}});
        };
        ScriptedEndpoint server([&](ScriptedEndpoint& s, const json::object& msg) {
            const std::string method(msg.at("method").as_string());
            if (method == "Target.getTargets") return s.reply(msg, {{"targetInfos", json::array()}});
            if (method == "Test.burst") {
                const auto& p = msg.at("params").as_object();
                const auto n = p.at("n").to_number<int>();
                for (int k = 0; k < n; ++k) created(s, std::string(p.at("prefix").as_string()) + std::to_string(k));
                return s.reply(msg, {{"sent", n}});
            }
            if (method == "Test.first") {
                held_first = msg;
                return;
            }
            if (method == "Test.second") {
                // The second caller's reply, then the first's, each after an event.
                created(s, "x");
                s.reply(msg);
                created(s, "y");
                if (held_first) s.reply(*held_first);
                held_first.reset();
                return;
            }
            if (method == "Test.never") {
                held_never = msg;
                return;
            }
            // A reply given up on comes late, before the next one.
            if (held_never) s.reply(*held_never, {{"late", true}});
            held_never.reset();
            s.reply(msg, {{"echo", true}});
        });
        auto conn = runtime->block_on(cdp::Connection::open(runtime, server.url())).value();
        ASSERT_TRUE(conn) << conn.error().display();
        rt::TaskHandle pump;
        if (pumped) pump = start_pump(runtime, *conn);
        auto events = conn->subscribe("", {"Target.targetCreated"});
        auto next_ids = [&](int n) {
            std::vector<std::string> ids;
            for (int k = 0; k < n; ++k) {
                auto e = runtime->block_on(events.next(rt::Deadline::after(10s))).value();
                if (!e) break;
                ids.push_back(std::string(e->params().at("targetInfo").at("targetId").as_string()));
            }
            return ids;
        };
        auto expected_ids = [](const std::string& prefix, int n) {
            std::vector<std::string> ids;
            for (int k = 0; k < n; ++k) ids.push_back(prefix + std::to_string(k));
            return ids;
        };
        // A lost hand-over would leave a caller waiting: bounded, it fails instead.
        auto call = [&](const char* method, json::object params = {}) -> cdp::Result<json::object> {
            auto r = runtime->block_on(rt::with_timeout(conn->call("", method, std::move(params)), 10s)).value();
            if (!r) return cdp::fail(cdp::Error::Kind::Timeout, std::string(method) + " got no answer");
            return std::move(*r);
        };
        auto echo = [&] {
            auto r = call("Test.echo");
            EXPECT_TRUE(r && r->contains("echo")) << (r ? json::serialize(*r) : r.error().display());
        };

        // A reply after a few events, and after a burst of them.
        for (const int n : {3, 500}) {
            const std::string prefix = "burst" + std::to_string(n) + "-";
            auto r = call("Test.burst", {{"n", n}, {"prefix", prefix}});
            ASSERT_TRUE(r) << r.error().display();
            for (const auto& id : expected_ids(prefix, n)) EXPECT_TRUE(conn->target(id)) << id;
            EXPECT_EQ(next_ids(n), expected_ids(prefix, n));
        }

        // Two callers: the second's reply comes first; each finds the events before its reply.
        std::optional<cdp::Result<json::object>> first;
        std::atomic<bool> x_seen_by_first{false};
        std::thread other([&] {
            first = call("Test.first");
            x_seen_by_first = conn->target("x") && conn->target("y");
        });
        ASSERT_TRUE(eventually([&] { return conn->pending_count() == 1; }));
        auto second = call("Test.second");
        ASSERT_TRUE(second) << second.error().display();
        EXPECT_TRUE(conn->target("x"));
        other.join();
        ASSERT_TRUE(first && *first) << (first ? first->error().display() : "no answer");
        EXPECT_TRUE(x_seen_by_first.load());
        EXPECT_EQ(next_ids(2), (std::vector<std::string>{"x", "y"}));

        // A caller whose deadline ends while it waits for its reply; then one interrupted so.
        const auto t0 = std::chrono::steady_clock::now();
        auto timed = runtime->block_on(rt::with_timeout(conn->call("", "Test.never", json::object{}), 100ms)).value();
        EXPECT_FALSE(timed);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        EXPECT_EQ(conn->pending_count(), 0u);
        echo();
        {
            int runs = 0;
            rt::InterruptScope scope([](void* n) { return ++*static_cast<int*>(n) >= 2; }, &runs);
            const auto t1 = std::chrono::steady_clock::now();
            auto interrupted = runtime->block_on(conn->call("", "Test.never", json::object{}));
            ASSERT_FALSE(interrupted);
            EXPECT_EQ(interrupted.error().code, rt::RuntimeError::Code::Interrupted);
            EXPECT_LT(std::chrono::steady_clock::now() - t1, 10s);
        }
        EXPECT_EQ(conn->pending_count(), 0u);
        echo();

        // Nobody blocked on a command: the loop hands the events out as they come.
        if (pumped) {
            auto task = runtime->spawn([](cdp::Connection c, json::object params) -> rt::Task<void> {
                (void)co_await c.call(std::string(), std::string("Test.burst"), std::move(params));
            }(*conn, json::object{{"n", 3}, {"prefix", "idle-"}}));
            EXPECT_EQ(next_ids(3), expected_ids("idle-", 3));
            ASSERT_TRUE(eventually([&] { return task.finished(); }));
        }
        EXPECT_EQ(conn->pending_count(), 0u);

        // Closed from another thread while a caller reads: the caller fails at once.
        std::thread closer([&] {
            eventually([&] { return conn->pending_count() == 1; });
            conn->close();
        });
        const auto t2 = std::chrono::steady_clock::now();
        auto closed = call("Test.never");
        closer.join();
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().kind, cdp::Error::Kind::Closed) << closed.error().display();
        EXPECT_LT(std::chrono::steady_clock::now() - t2, 10s);
        if (pumped) {
            EXPECT_TRUE(eventually([&] { return pump.finished(); }));
        }
    }
}

// A caller that its thread pauses for the interrupt check (which runs signal handlers) holds
// nothing up: while the check runs, another thread's commands are answered, and so are the
// check's own on the same thread, also one whose reply comes with the paused caller's; the
// caller then has its reply as before.
TEST(Reader, ACallerPausedForItsInterruptCheckHoldsUpNobody) {
    auto runtime = rt::Runtime::create(2).value();
    for (const bool pumped : {false, true}) {
        SCOPED_TRACE(pumped ? "with the receive loop" : "without a receive loop");
        std::optional<json::object> held;
        ScriptedEndpoint server([&](ScriptedEndpoint& s, const json::object& msg) {
            const std::string method(msg.at("method").as_string());
            if (method == "Target.getTargets") return s.reply(msg, {{"targetInfos", json::array()}});
            if (method == "Test.hold") {
                held = msg;
                return;
            }
            if (method == "Test.release" && held) {
                s.reply(*held, {{"held", true}});
                held.reset();
            }
            s.reply(msg, {{"echo", true}});
        });
        auto conn = runtime->block_on(cdp::Connection::open(runtime, server.url())).value();
        ASSERT_TRUE(conn) << conn.error().display();
        rt::TaskHandle pump;
        if (pumped) pump = start_pump(runtime, *conn);
        // Bounded: a caller held up fails instead.
        auto call = [&](const char* method) -> std::string {
            auto r = runtime->block_on(rt::with_timeout(conn->call("", method, json::object{}), 5s));
            if (!r) return r.error().message;
            if (!*r) return "no answer";
            return **r ? json::serialize(***r) : (*r)->error().display();
        };
        struct Check {
            std::function<void()> body;
            int runs = 0;
            static bool run(void* self) {
                auto* c = static_cast<Check*>(self);
                if (c->runs++ == 0) c->body();
                return false;
            }
        } check;
        std::string own, released;
        std::vector<std::string> others;
        check.body = [&] {
            own = call("Test.echo");
            std::thread other([&] {
                for (int k = 0; k < 3; ++k) others.push_back(call("Test.echo"));
            });
            other.join();
            released = call("Test.release");
        };
        std::string paused;
        {
            rt::InterruptScope scope(&Check::run, &check);
            paused = call("Test.hold");
        }
        EXPECT_GE(check.runs, 1);
        EXPECT_EQ(own, R"({"echo":true})");
        EXPECT_EQ(others, std::vector<std::string>(3, R"({"echo":true})"));
        EXPECT_EQ(released, R"({"echo":true})");
        EXPECT_EQ(paused, R"({"held":true})");
        EXPECT_EQ(call("Test.echo"), R"({"echo":true})");
        EXPECT_EQ(conn->pending_count(), 0u);
        conn->close();
        if (pumped) {
            EXPECT_TRUE(eventually([&] { return pump.finished(); }));
        }
    }
}

// A dialog reported after its page's session left the tree (the session's end runs on a caller's
// thread, racing the receive loop) is recorded for its reporter alone.
TEST(SessionState, DialogReportedAfterItsSessionLeft) {
    cdp::detail::SessionState state;
    auto page = state.join("S1", "T1", std::make_shared<cdp::FrameRegistry>(), false);
    state.leave("S1");
    auto held = state.on_event(page, "Page.javascriptDialogOpening",
                               json::object{{"frameId", "F1"}, {"type", "alert"}, {"message", "hi"}});
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].session_id, "S1");
    auto dialog = state.dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->message, "hi");
    EXPECT_FALSE(dialog->in_frame_session);
}

// What a click reads of the session's documents around its press: the main-world contexts that
// ended, and whether the main frame was leaving its document.
TEST(FrameRegistry, EndedContextsAndAMainFrameLeavingItsDocument) {
    using Events = std::vector<std::pair<const char*, json::object>>;
    const auto created = [](std::int64_t id, const char* frame, bool main_world = true) {
        return json::object{{"context", json::object{{"id", id}, {"auxData", json::object{{"frameId", frame}, {"isDefault", main_world}}}}}};
    };
    const auto navigated = [](const char* frame, const char* parent = nullptr) {
        json::object f{{"id", frame}, {"loaderId", "L"}, {"url", "http://h/"}};
        if (parent) f["parentId"] = parent;
        return json::object{{"frame", f}};
    };
    const auto starts = [](const char* frame, const char* type) {
        return json::object{{"frameId", frame}, {"navigationType", type}, {"loaderId", "L2"}};
    };
    struct Case {
        const char* name;
        Events events;
        std::uint64_t ended;
        bool leaving;
    };
    const std::vector<Case> cases = {
        {"a document replaced", {{"Runtime.executionContextCreated", created(2, "M")}, {"Runtime.executionContextDestroyed", json::object{{"executionContextId", 1}}}}, 1, false},
        {"a context replaced without its end", {{"Runtime.executionContextCreated", created(2, "M")}}, 1, false},
        {"an isolated world ends", {{"Runtime.executionContextCreated", created(9, "M", false)}, {"Runtime.executionContextDestroyed", json::object{{"executionContextId", 9}}}}, 0, false},
        {"a frame removed", {{"Page.frameDetached", json::object{{"frameId", "C"}}}}, 1, false},
        {"all cleared", {{"Runtime.executionContextsCleared", json::object{}}}, 1, false},
        {"a navigation under way", {{"Page.frameStartedNavigating", starts("M", "differentDocument")}}, 0, true},
        {"committed", {{"Page.frameStartedNavigating", starts("M", "differentDocument")}, {"Page.frameNavigated", navigated("M")}}, 0, false},
        {"ended without a document", {{"Page.frameStartedNavigating", starts("M", "reload")}, {"Page.frameStoppedLoading", json::object{{"frameId", "M"}}}}, 0, false},
        {"within the document", {{"Page.frameStartedNavigating", starts("M", "sameDocument")}}, 0, false},
        {"a child frame's", {{"Page.frameStartedNavigating", starts("C", "differentDocument")}, {"Page.frameStoppedLoading", json::object{{"frameId", "C"}}}}, 0, false},
        {"a child commits while the main frame leaves", {{"Page.frameStartedNavigating", starts("M", "differentDocument")}, {"Page.frameNavigated", navigated("C", "M")}}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cdp::FrameRegistry frames;
        frames.apply_event("Page.frameNavigated", navigated("M"));
        frames.apply_event("Page.frameNavigated", navigated("C", "M"));
        frames.apply_event("Runtime.executionContextCreated", created(1, "M"));
        frames.apply_event("Runtime.executionContextCreated", created(3, "C"));
        for (const auto& [method, params] : c.events) frames.apply_event(method, params);
        EXPECT_EQ(frames.contexts_ended(), c.ended);
        EXPECT_EQ(frames.main_frame_leaving(), c.leaving);
    }
}

// Which frames the registry shows, and how, once their documents changed: a load that ended
// without a document, a move to another renderer, the main frame leaving its document and the
// browser bringing it back.
TEST(FrameRegistry, FramesWithoutContextOrShownNowhere) {
    using Events = std::vector<std::pair<const char*, json::object>>;
    const auto created = [](std::int64_t id, const char* frame) {
        return json::object{{"context", json::object{{"id", id}, {"auxData", json::object{{"frameId", frame}, {"isDefault", true}}}}}};
    };
    const auto navigated = [](const char* frame, const char* parent = nullptr, const char* type = "Navigation") {
        json::object f{{"id", frame}, {"loaderId", "L"}, {"url", "http://h/"}};
        if (parent) f["parentId"] = parent;
        return json::object{{"frame", f}, {"type", type}};
    };
    const auto of_c = [] { return json::object{{"frameId", "C"}}; };
    const auto detached = [](const char* reason) { return json::object{{"frameId", "C"}, {"reason", reason}}; };
    const std::pair<const char*, json::object> left_main{"Page.frameNavigated", navigated("M")};
    const std::pair<const char*, json::object> cleared{"Runtime.executionContextsCleared", json::object{}};
    const std::pair<const char*, json::object> came_back{"Page.frameNavigated", navigated("M", nullptr, "BackForwardCacheRestore")};
    struct Case {
        const char* name;
        Events events;
        bool known;
        std::optional<std::int64_t> context;
        bool idle;
        bool elsewhere;
    };
    const std::vector<Case> cases = {
        {"as it was", {}, true, 3, false, false},
        {"between two documents", {{"Page.frameStartedLoading", of_c()}, {"Runtime.executionContextDestroyed", json::object{{"executionContextId", 3}}}}, true, std::nullopt, false, false},
        {"its load stopped without a document", {{"Page.frameStartedLoading", of_c()}, {"Runtime.executionContextDestroyed", json::object{{"executionContextId", 3}}}, {"Page.frameStoppedLoading", of_c()}}, true, std::nullopt, true, false},
        {"moved to another renderer", {{"Page.frameDetached", detached("swap")}}, false, std::nullopt, false, true},
        {"removed", {{"Page.frameDetached", detached("remove")}}, false, std::nullopt, false, false},
        {"moved, then its parent removed", {{"Page.frameDetached", detached("swap")}, {"Page.frameDetached", json::object{{"frameId", "M"}}}}, false, std::nullopt, false, false},
        {"moved and back", {{"Page.frameDetached", detached("swap")}, {"Page.frameAttached", json::object{{"frameId", "C"}, {"parentFrameId", "M"}}}}, true, std::nullopt, true, false},
        {"the main frame left the document", {cleared, left_main}, false, std::nullopt, false, false},
        {"the main frame left while it had moved", {{"Page.frameDetached", detached("swap")}, cleared, left_main}, false, std::nullopt, false, false},
        {"the document brought back", {cleared, left_main, cleared, came_back, {"Runtime.executionContextCreated", created(5, "C")}}, true, 5, false, false},
        {"its frame's context back before it", {cleared, left_main, cleared, {"Runtime.executionContextCreated", created(5, "C")}, came_back}, true, 5, false, false},
        {"another document, not the one left", {cleared, left_main, cleared, left_main, {"Runtime.executionContextCreated", created(5, "D")}}, false, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cdp::FrameRegistry frames;
        frames.apply_event("Page.frameNavigated", navigated("M"));
        frames.apply_event("Page.frameNavigated", navigated("C", "M"));
        frames.apply_event("Runtime.executionContextCreated", created(1, "M"));
        frames.apply_event("Runtime.executionContextCreated", created(3, "C"));
        for (const auto& [method, params] : c.events) frames.apply_event(method, params);
        EXPECT_EQ(frames.has_frame("C"), c.known);
        EXPECT_EQ(frames.context_id("C"), c.context);
        EXPECT_EQ(frames.idle_without_context("C"), c.idle);
        EXPECT_EQ(frames.runs_elsewhere("C"), c.elsewhere);
        if (c.known) {
            EXPECT_EQ(frames.parent_id("C"), std::optional<std::string>("M"));
        }
    }
}

// open() given up at any point of its start, the handshake's end included, leaves no connection
// behind: the endpoint sees the conversation end, and nothing hangs.
TEST(Open, GivenUpAtAnyPointLeavesNothingOpen) {
    auto runtime = rt::Runtime::create(2).value();
    // Ever later, until attempts have time to open.
    int opened = 0;
    for (int step = 0; opened < 5 && step < 1000; ++step) {
        SCOPED_TRACE(step);
        ScriptedEndpoint server(nullptr);
        auto ran = runtime->block_on(rt::with_timeout(cdp::Connection::open(runtime, server.url()),
                                                      std::chrono::microseconds(step * 50)));
        ASSERT_TRUE(ran);
        if (*ran) {
            auto& conn = **ran;
            ASSERT_TRUE(conn) << conn.error().display();
            ++opened;
            conn->close();
        }
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(server.mutex);
            return !server.accepted || server.ended;
        }));
    }
    EXPECT_EQ(opened, 5);
}

// A capture the browser refuses for want of a frame is asked again after the page's next frames,
// a bounded number of times; any other refusal fails the capture at once.
TEST(Screenshot, NoFrameYetIsAskedAgainAfterTheNextFrames) {
    struct Case {
        int refusals;
        const char* message;
        bool ok;
        int captures;
    };
    const Case cases[] = {
        {0, "", true, 1},
        {2, "Unable to capture screenshot", true, 3},
        {20, "Unable to capture screenshot", false, 10},
        {1, "Other refusal", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.refusals) + " " + c.message);
        std::mutex mutex;
        std::vector<std::string> seen;  // the page session's methods, in order
        int refused = 0;
        ScriptedEndpoint server([&](ScriptedEndpoint& s, const json::object& msg) {
            const std::string method(msg.at("method").as_string());
            std::lock_guard lock(mutex);
            if (msg.contains("sessionId")) seen.push_back(method);
            if (method == "Target.getTargets") {
                json::object t{{"targetId", "T1"}, {"type", "page"}, {"title", ""}, {"url", "about:blank"}, {"attached", false}};
                return s.reply(msg, {{"targetInfos", json::array{t}}});
            }
            if (method == "Target.attachToTarget") return s.reply(msg, {{"sessionId", "S1"}});
            if (method == "Runtime.evaluate") return s.reply(msg, {{"result", {{"type", "boolean"}, {"value", true}}}});
            if (method == "Page.captureScreenshot") {
                if (refused < c.refusals) {
                    ++refused;
                    json::object e{{"id", msg.at("id")},
                                   {"error", {{"code", -32000}, {"message", c.message}}},
                                   {"sessionId", msg.at("sessionId")}};
                    return s.send(e);
                }
                return s.reply(msg, {{"data", "cG5n"}});  // "png"
            }
            s.reply(msg);
        });
        auto runtime = rt::Runtime::create(2).value();
        auto conn = runtime->block_on(cdp::Connection::open(runtime, server.url())).value();
        ASSERT_TRUE(conn) << conn.error().display();
        auto pump = start_pump(runtime, *conn);
        auto session = runtime->block_on(conn->attach("T1")).value();
        ASSERT_TRUE(session) << session.error().display();
        {
            std::lock_guard lock(mutex);
            seen.clear();
        }
        auto shot = runtime->block_on(cdp::capture_screenshot(cdp::PageHandle(*session), {})).value();
        EXPECT_EQ(shot.has_value(), c.ok);
        if (shot) EXPECT_EQ(*shot, "png");
        else EXPECT_EQ(shot.error().message, c.message);
        std::vector<std::string> expected;
        for (int i = 0; i < c.captures; ++i) {
            if (i > 0) expected.push_back("Runtime.evaluate");
            expected.push_back("Page.captureScreenshot");
        }
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, expected);
        conn->close();
    }
}

// A browser of one tab that withholds the reply to one method once, until told to give it.
struct WithholdingBrowser {
    std::mutex mutex;
    std::string hold;                   // the method whose next reply is kept back
    std::vector<json::object> held;     // kept-back requests
    std::vector<std::string> detached;  // sessions the client detached
    std::map<std::string, std::vector<std::string>> steps;  // methods seen per session
    int sessions = 0;

    ScriptedEndpoint::Handler handler() {
        return [this](ScriptedEndpoint& s, const json::object& msg) {
            const std::string method(msg.at("method").as_string());
            std::string session;
            if (auto* v = msg.if_contains("sessionId")) session = v->as_string();
            std::lock_guard lock(mutex);
            if (method == "Test.release") {
                for (auto& h : held) answer(s, h);
                held.clear();
                return s.reply(msg);
            }
            if (!session.empty()) steps[session].push_back(method);
            if (method == hold) {
                hold.clear();
                held.push_back(msg);
                return;
            }
            answer(s, msg);
        };
    }

    void answer(ScriptedEndpoint& s, const json::object& msg) {
        const std::string method(msg.at("method").as_string());
        if (method == "Target.getTargets") {
            json::object t{{"targetId", "T1"}, {"type", "page"}, {"title", ""}, {"url", "about:blank"}, {"attached", false}};
            return s.reply(msg, {{"targetInfos", json::array{t}}});
        }
        if (method == "Target.attachToTarget") return s.reply(msg, {{"sessionId", "S" + std::to_string(++sessions)}});
        if (method == "Target.detachFromTarget") {
            detached.emplace_back(msg.at("params").at("sessionId").as_string());
            return s.reply(msg);
        }
        if (method == "Page.getFrameTree")
            return s.reply(msg, {{"frameTree", {{"frame", {{"id", "F1"}, {"loaderId", "L1"}, {"url", "about:blank"}}}}}});
        s.reply(msg);
    }
};

// Attach given up at each of its waits leaves nothing behind, at the client or the browser,
// and the next attach builds a whole new session.
TEST(Attach, GivenUpAtEachWaitLeavesNothingAndTheNextIsComplete) {
    const std::vector<std::string> full = {"Inspector.enable", "Page.enable", "Page.setLifecycleEventsEnabled", "Runtime.enable",
                                           "Network.enable", "DOM.enable",                     "Target.setAutoAttach",
                                           "Page.getFrameTree"};
    std::vector<std::string> waits = {"Target.attachToTarget"};
    waits.insert(waits.end(), full.begin(), full.end());
    for (const auto& at : waits) {
        SCOPED_TRACE(at);
        WithholdingBrowser browser;
        ScriptedEndpoint server(browser.handler());
        auto runtime = rt::Runtime::create(2).value();
        auto conn = runtime->block_on(cdp::Connection::open(runtime, server.url())).value();
        ASSERT_TRUE(conn) << conn.error().display();
        auto pump = start_pump(runtime, *conn);
        {
            std::lock_guard lock(browser.mutex);
            browser.hold = at;
        }
        auto given_up = runtime->block_on(rt::with_timeout(conn->attach("T1"), 300ms)).value();
        EXPECT_FALSE(given_up) << "the attach should have waited";
        EXPECT_EQ(conn->pending_count(), 0u);
        // The withheld reply comes late now; a session it names is detached at once.
        ASSERT_TRUE(runtime->block_on(conn->call("", "Test.release")).value());
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(browser.mutex);
            return browser.detached == std::vector<std::string>{"S1"};
        }));

        auto next = runtime->block_on(conn->attach("T1")).value();
        ASSERT_TRUE(next) << next.error().display();
        EXPECT_EQ(next->id(), "S2");
        EXPECT_EQ(next->main_frame_id(), "F1");
        EXPECT_TRUE(next->setup_lifecycle_events());
        {
            std::lock_guard lock(browser.mutex);
            EXPECT_EQ(browser.steps["S2"], full);
        }
        // Published only now: a third attach finds it and sends nothing.
        auto again = runtime->block_on(conn->attach("T1")).value();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->id(), "S2");
        EXPECT_EQ(browser.sessions, 2);
        conn->close();
        EXPECT_TRUE(eventually([&] { return pump.finished(); }));
    }
}

}  // namespace
}  // namespace qtest
