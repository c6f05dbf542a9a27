#include "platform/cdp/connection.hpp"

#include "platform/cdp/endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <variant>

namespace quorvale::platform::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint64_t kReadMessageMax = std::uint64_t(1) << 30;

using PlainWs = websocket::stream<beast::tcp_stream>;

// One command on its way out: a JSON text, or on a plain socket its finished WebSocket frame.
struct Outgoing {
    std::uint64_t id;
    std::string bytes;
    std::size_t offset = 0;  // bytes already written
};

// A client-to-server text frame: FIN, masked with a fresh random key as clients must.
std::string masked_text_frame(std::string_view payload) {
    unsigned char key[4];
    if (RAND_bytes(key, sizeof key) != 1) {
        const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::memcpy(key, &t, sizeof key);
    }
    const std::size_t len = payload.size();
    std::string out;
    out.reserve(len + 14);
    out.push_back(static_cast<char>(0x81));
    if (len < 126) {
        out.push_back(static_cast<char>(0x80 | len));
    } else if (len <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(len >> 8));
        out.push_back(static_cast<char>(len & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((std::uint64_t(len) >> shift) & 0xFF));
    }
    out.append(reinterpret_cast<const char*>(key), sizeof key);
    const std::size_t start = out.size();
    out.append(payload);
    char* data = out.data() + start;
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 3]);
    return out;
}
using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

std::string string_of(const json::value* v) {
    if (v && v->is_string()) return std::string(v->as_string());
    return {};
}

Error reply_error(const json::value& e) {
    int code = 0;
    std::string message;
    std::optional<std::string> data;
    if (e.is_object()) {
        const auto& o = e.as_object();
        if (auto* c = o.if_contains("code")) {
            if (c->is_int64()) code = static_cast<int>(c->as_int64());
            else if (c->is_uint64()) code = static_cast<int>(c->as_uint64());
            else if (c->is_double()) code = static_cast<int>(c->as_double());
        }
        message = string_of(o.if_contains("message"));
        if (auto* d = o.if_contains("data")) data = d->is_string() ? std::string(d->as_string()) : json::serialize(*d);
    } else {
        message = json::serialize(e);
    }
    return Error::protocol(code, std::move(message), std::move(data));
}

Task<Result<tcp::resolver::results_type>> resolve(const EndpointUrl& u) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(u.host, u.port, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::Kind::Connect, "cannot resolve " + u.host + ": " + ec.message());
    co_return results;
}

std::shared_ptr<asio::ssl::context> client_tls_context() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

template <class Stream>
Task<Result<void>> tls_handshake(Stream& s, const EndpointUrl& u) {
    if (!SSL_set_tlsext_host_name(s.native_handle(), u.host.c_str()))
        co_return fail(Error::Kind::Connect, "TLS: cannot set server name");
    s.set_verify_callback(asio::ssl::host_name_verification(u.host));
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::Kind::Connect, "TLS handshake with " + u.host_header + " failed: " + ec.message());
    co_return Result<void>{};
}

template <class Stream>
Task<Result<std::string>> http_get(Stream& s, const EndpointUrl& u, std::string target) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, u.host_header);
    req.set(http::field::accept, "application/json");
    auto [wec, wn] = co_await http::async_write(s, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return fail(Error::Kind::Connect, "GET " + target + " failed: " + wec.message());
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    auto [rec, rn] = co_await http::async_read(s, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail(Error::Kind::Connect, "GET " + target + " failed: " + rec.message());
    auto& res = parser.get();
    if (res.result() != http::status::ok)
        co_return fail(Error::Kind::Connect, "GET " + target + " answered HTTP " + std::to_string(res.result_int()));
    co_return std::move(res.body());
}

}  // namespace

// ---------------------------------------------------------------- small types

const Json& Event::params() const {
    static const Json empty;
    return params_ptr ? *params_ptr : empty;
}

std::optional<TargetInfo> TargetInfo::from_json(const Json& o) {
    TargetInfo t;
    t.target_id = string_of(o.if_contains("targetId"));
    if (t.target_id.empty()) return std::nullopt;
    t.type = string_of(o.if_contains("type"));
    t.title = string_of(o.if_contains("title"));
    t.url = string_of(o.if_contains("url"));
    if (auto* a = o.if_contains("attached"); a && a->is_bool()) t.attached = a->as_bool();
    if (auto* v = o.if_contains("openerId"); v && v->is_string()) t.opener_id = std::string(v->as_string());
    if (auto* v = o.if_contains("browserContextId"); v && v->is_string())
        t.browser_context_id = std::string(v->as_string());
    return t;
}

// ---------------------------------------------------------------- connection state

struct Session::Core {
    std::weak_ptr<Connection::Impl> conn;
    std::string id;
    std::string target_id;
    std::atomic<bool> ended{false};
    std::string main_frame_id;  // written before the session is handed out
    std::shared_ptr<FrameRegistry> frames = std::make_shared<FrameRegistry>();

    // The DOM document, kept by the receive loop (getDocument replies, documentUpdated).
    std::mutex doc_mutex;
    bool doc_valid = false;
    std::int64_t doc_root = 0;
    std::uint64_t doc_epoch = 0;
    runtime::AsyncMutex doc_flight;  // one getDocument at a time
};

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
    struct Pending {
        std::string session;
        std::string method;
        runtime::detail::Waiter waiter;
        std::optional<Result<Json>> result;  // written only by whoever erased the entry
    };
    struct Limit {
        runtime::Deadline::Clock::time_point at;
        std::uint64_t id;
    };

    Impl(std::shared_ptr<runtime::Runtime> r, ConnectOptions o)
        : rt(std::move(r)), strand(rt->io_executor()), options(o) {}
    ~Impl() {
        if (direct_fd >= 0) ::close(direct_fd);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    std::shared_ptr<runtime::Runtime> rt;
    runtime::Executor strand;
    ConnectOptions options;
    std::string url;

    // Stream objects: used on the strand only.
    std::shared_ptr<asio::ssl::context> tls_ctx;
    std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
    beast::flat_buffer rbuf;
    bool reading = false;

    // A duplicate of a plain socket's descriptor for writes from the calling thread; kept
    // until the Impl goes, so it never names another file while a caller may still use it.
    int direct_fd = -1;

    mutable std::mutex mutex;  // everything below
    bool closed = false;
    std::uint64_t next_id = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending;
    std::deque<Outgoing> outbox;
    bool writing = false;  // one writer at a time: the calling thread or the write loop
    std::deque<Limit> limits;
    bool sweeping = false;
    asio::steady_timer* sweep_timer = nullptr;  // the sweeper's, used on the strand only
    std::unordered_map<std::string, std::unordered_map<std::string, std::vector<EventStream::Sender>>> subs;
    std::unordered_map<std::string, std::vector<std::shared_ptr<SessionObserver>>> observers;
    std::unordered_map<std::string, TargetInfo> targets;
    std::unordered_map<std::string, std::shared_ptr<Session::Core>> sessions;  // by session id
    std::unordered_map<std::string, std::string> session_of_target;
    runtime::AsyncMutex attach_mutex;

    template <class F>
    auto with_ws(F&& f) {
        if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return f(**p);
        return f(*std::get<std::unique_ptr<TlsWs>>(ws));
    }

    // -- sending

    // Without a pending entry: the reply is dropped when it comes.
    void send_detached(const std::string& session, std::string method, Json params) {
        (void)send(session, std::move(method), std::move(params), false);
    }

    Result<std::pair<std::uint64_t, std::shared_ptr<Pending>>> send(const std::string& session, std::string method,
                                                                     Json params, bool track = true) {
        auto p = std::make_shared<Pending>();
        p->session = session;
        p->method = std::move(method);
        bool start_writer = false;
        std::optional<Outgoing> direct;
        std::uint64_t id;
        {
            std::lock_guard lock(mutex);
            if (closed) return fail(Error::Kind::Closed, kConnectionClosed);
            if (!session.empty()) {
                auto it = sessions.find(session);
                if (it != sessions.end() && it->second->ended) return fail(Error::Kind::SessionEnded, kSessionDetached);
            }
            id = next_id++;
            json::object msg;
            msg.reserve(4);
            msg.emplace("id", id);
            msg.emplace("method", p->method);
            msg.emplace("params", std::move(params));
            if (!session.empty()) msg.emplace("sessionId", session);
            std::string text = json::serialize(msg);
            Outgoing out{id, direct_fd >= 0 ? masked_text_frame(text) : std::move(text)};
            if (track) pending.emplace(id, p);
            if (writing) {
                outbox.push_back(std::move(out));
            } else if (direct_fd >= 0) {
                writing = true;
                direct.emplace(std::move(out));
            } else {
                outbox.push_back(std::move(out));
                start_writer = writing = true;
            }
        }
        if (direct) write_direct(std::move(*direct));
        if (start_writer) asio::co_spawn(strand, write_loop(shared_from_this()), asio::detached);
        return std::pair{id, std::move(p)};
    }

    // On the calling thread while the writer is idle: no hand-off to a worker before the
    // command is on the wire. What the socket does not take at once goes to the write loop.
    void write_direct(Outgoing out) {
        int err = 0;
        while (out.offset < out.bytes.size()) {
            const ssize_t n = ::send(direct_fd, out.bytes.data() + out.offset, out.bytes.size() - out.offset,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                out.offset += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                err = n < 0 ? errno : EPIPE;
                break;
            }
        }
        if (err != 0 && err != EAGAIN && err != EWOULDBLOCK) {
            writer_failed();
            return;
        }
        const bool complete = out.offset == out.bytes.size();
        if (complete) arm_limit(out.id);
        {
            std::lock_guard lock(mutex);
            if (!complete && !closed) outbox.push_front(std::move(out));
            if (outbox.empty() || closed) {
                writing = false;
                return;
            }
        }
        asio::co_spawn(strand, write_loop(shared_from_this()), asio::detached);
    }

    static Task<Result<Json>> await_reply(std::shared_ptr<Impl> self, std::uint64_t id, std::shared_ptr<Pending> p) {
        struct Abandon {
            Impl* self;
            std::uint64_t id;
            ~Abandon() {
                std::lock_guard lock(self->mutex);
                self->pending.erase(id);
            }
        } abandon{self.get(), id};
        co_await p->waiter.wait();
        co_return std::move(*p->result);
    }

    // The next batch to write; none (and the writer marked idle) when there is nothing left.
    std::optional<std::deque<Outgoing>> take_batch() {
        std::lock_guard lock(mutex);
        if (outbox.empty() || closed) {
            writing = false;
            return std::nullopt;
        }
        std::deque<Outgoing> batch;
        batch.swap(outbox);
        return batch;
    }

    void writer_failed() {
        {
            std::lock_guard lock(mutex);
            writing = false;
        }
        shutdown();
    }

    // Loops in these coroutines leave by break, never by co_return (g++ 12 mis-destroys loop
    // locals on such exits).
    static Task<void> write_loop(std::shared_ptr<Impl> self) {
        bool failed = false;
        while (!failed) {
            auto batch = self->take_batch();
            if (!batch) break;
            for (std::size_t i = 0; i < batch->size(); ++i) {
                const Outgoing& out = (*batch)[i];
                const auto rest = asio::buffer(out.bytes.data() + out.offset, out.bytes.size() - out.offset);
                error_code ec;
                if (self->direct_fd >= 0) {
                    // Already framed: straight to the socket, past the WebSocket layer and its
                    // stream's one-write-at-a-time bookkeeping (which its own control frames use).
                    auto& socket = std::get<std::unique_ptr<PlainWs>>(self->ws)->next_layer().socket();
                    auto [wec, n] = co_await asio::async_write(socket, rest, asio::as_tuple(asio::use_awaitable));
                    ec = wec;
                } else {
                    auto [wec, n] = co_await self->with_ws([&](auto& s) {
                        s.text(true);
                        return s.async_write(rest, asio::as_tuple(asio::use_awaitable));
                    });
                    ec = wec;
                }
                if (ec) {
                    failed = true;
                    break;
                }
                self->arm_limit(out.id);
            }
        }
        if (failed) self->writer_failed();
    }

    // The client's own request limit starts once the command is on the wire.
    void arm_limit(std::uint64_t id) {
        bool start = false;
        {
            std::lock_guard lock(mutex);
            if (!pending.contains(id)) return;
            while (!limits.empty() && !pending.contains(limits.front().id)) limits.pop_front();
            limits.push_back({runtime::Deadline::after(options.request_timeout).time_point().value_or(
                                  runtime::Deadline::Clock::time_point::max()),
                              id});
            if (!sweeping) start = sweeping = true;
        }
        if (start) asio::co_spawn(strand, sweep_loop(shared_from_this()), asio::detached);
    }

    // The earliest limit still pending; none (and the sweeper marked idle) when there is none.
    std::optional<runtime::Deadline::Clock::time_point> next_limit() {
        std::lock_guard lock(mutex);
        while (!limits.empty() && !pending.contains(limits.front().id)) limits.pop_front();
        if (limits.empty() || closed) {
            sweeping = false;
            return std::nullopt;
        }
        return limits.front().at;
    }

    void expire_limits() {
        std::vector<std::shared_ptr<Pending>> expired;
        const auto now = runtime::Deadline::Clock::now();
        {
            std::lock_guard lock(mutex);
            while (!limits.empty() && limits.front().at <= now) {
                auto it = pending.find(limits.front().id);
                if (it != pending.end()) {
                    expired.push_back(std::move(it->second));
                    pending.erase(it);
                }
                limits.pop_front();
            }
        }
        for (auto& p : expired) {
            p->result = fail(Error::Kind::Timeout, "request " + p->method + " timed out after " +
                                                       std::to_string(options.request_timeout.count()) + " ms");
            p->waiter.wake();
        }
    }

    static Task<void> sweep_loop(std::shared_ptr<Impl> self) {
        asio::steady_timer timer(self->strand);
        self->sweep_timer = &timer;
        for (;;) {
            auto at = self->next_limit();
            if (!at) break;
            timer.expires_at(*at);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            self->expire_limits();
        }
        self->sweep_timer = nullptr;
    }

    // -- closing

    void shutdown() {
        std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> calls;
        decltype(subs) streams;
        decltype(sessions) ended;
        decltype(observers) watching;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            calls.swap(pending);
            streams.swap(subs);
            watching.swap(observers);
            ended.swap(sessions);
            session_of_target.clear();
            outbox.clear();
            limits.clear();
        }
        for (auto& [id, p] : calls) {
            p->result = fail(Error::Kind::Closed, kConnectionClosed);
            p->waiter.wake();
        }
        for (auto& [sid, methods] : streams)
            for (auto& [m, senders] : methods)
                for (auto& s : senders) s.close();
        for (auto& [sid, core] : ended) {
            core->ended = true;
            core->frames->close();
        }
        for (auto& [sid, list] : watching)
            for (auto& o : list) o->on_end();
        asio::post(strand, [self = shared_from_this()] {
            if (self->sweep_timer) self->sweep_timer->cancel();
            if (std::holds_alternative<std::monostate>(self->ws)) return;
            self->with_ws([](auto& s) {
                error_code ec;
                beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
                beast::get_lowest_layer(s).socket().close(ec);
            });
        });
    }

    void end_session(const std::string& session_id) {
        std::shared_ptr<Session::Core> core;
        std::vector<std::shared_ptr<Pending>> calls;
        std::vector<EventStream::Sender> streams;
        std::vector<std::shared_ptr<SessionObserver>> watching;
        {
            std::lock_guard lock(mutex);
            if (auto o = observers.find(session_id); o != observers.end()) {
                watching = std::move(o->second);
                observers.erase(o);
            }
            auto it = sessions.find(session_id);
            if (it != sessions.end()) {
                core = std::move(it->second);
                core->ended = true;  // under the lock: observe() and subscribe() check it there
                sessions.erase(it);
                auto t = session_of_target.find(core->target_id);
                if (t != session_of_target.end() && t->second == session_id) session_of_target.erase(t);
            }
            for (auto it2 = pending.begin(); it2 != pending.end();) {
                if (it2->second->session == session_id) {
                    calls.push_back(std::move(it2->second));
                    it2 = pending.erase(it2);
                } else {
                    ++it2;
                }
            }
            if (auto s = subs.find(session_id); s != subs.end()) {
                for (auto& [m, senders] : s->second)
                    for (auto& snd : senders) streams.push_back(snd);
                subs.erase(s);
            }
        }
        if (core) {
            core->ended = true;
            core->frames->close();
        }
        for (auto& p : calls) {
            p->result = fail(Error::Kind::SessionEnded, kSessionDetached);
            p->waiter.wake();
        }
        for (auto& s : streams) s.close();
        for (auto& o : watching) o->on_end();
    }

    std::shared_ptr<Session::Core> session_core(const std::string& session_id) {
        std::lock_guard lock(mutex);
        auto it = sessions.find(session_id);
        return it == sessions.end() ? nullptr : it->second;
    }

    // -- receiving

    void apply_targets(const json::value* infos) {
        if (!infos || !infos->is_array()) return;
        std::unordered_map<std::string, TargetInfo> fresh;
        for (auto& v : infos->as_array())
            if (v.is_object())
                if (auto t = TargetInfo::from_json(v.as_object())) fresh.emplace(t->target_id, std::move(*t));
        std::lock_guard lock(mutex);
        // The listing has no tab or worker targets; keep what events told us of those.
        for (auto it = targets.begin(); it != targets.end();) {
            if (!fresh.contains(it->first) && (it->second.type == "page" || it->second.type == "browser_ui"))
                it = targets.erase(it);
            else
                ++it;
        }
        for (auto& [id, t] : fresh) targets[id] = std::move(t);
    }

    std::shared_ptr<FrameRegistry> frames_of(const std::string& session) {
        std::lock_guard lock(mutex);
        auto it = sessions.find(session);
        return it == sessions.end() ? nullptr : it->second->frames;
    }

    void on_reply(const Pending& p, const Json& result) {
        if (!p.session.empty()) {
            if (p.method == "Page.getFrameTree")
                if (auto f = frames_of(p.session)) f->apply_frame_tree(result);
            if (p.method == "DOM.getDocument")
                if (auto core = session_core(p.session)) {
                    std::int64_t root = 0;
                    if (auto* r = result.if_contains("root"); r && r->is_object())
                        if (auto* id = r->as_object().if_contains("nodeId"); id && id->is_int64()) root = id->as_int64();
                    std::lock_guard lock(core->doc_mutex);
                    core->doc_valid = root != 0;
                    core->doc_root = root;
                }
            return;
        }
        if (p.method == "Target.getTargets") {
            apply_targets(result.if_contains("targetInfos"));
        } else if (p.method == "Target.createTarget") {
            auto id = string_of(result.if_contains("targetId"));
            if (id.empty()) return;
            std::lock_guard lock(mutex);
            if (!targets.contains(id)) {
                TargetInfo t;
                t.target_id = id;
                t.type = "page";
                targets.emplace(id, std::move(t));
            }
        }
    }

    void on_event(const std::string& session, std::string_view method, const Json& params) {
        if (session.empty()) {
            if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
                if (auto* ti = params.if_contains("targetInfo"); ti && ti->is_object())
                    if (auto t = TargetInfo::from_json(ti->as_object())) {
                        std::lock_guard lock(mutex);
                        targets[t->target_id] = std::move(*t);
                    }
            } else if (method == "Target.targetDestroyed") {
                auto id = string_of(params.if_contains("targetId"));
                std::string sid;
                {
                    std::lock_guard lock(mutex);
                    targets.erase(id);
                    if (auto it = session_of_target.find(id); it != session_of_target.end()) sid = it->second;
                }
                if (!sid.empty()) end_session(sid);
            } else if (method == "Target.detachedFromTarget") {
                auto sid = string_of(params.if_contains("sessionId"));
                if (!sid.empty()) end_session(sid);
            }
        } else if (method == "Inspector.detached" || method == "Inspector.targetCrashed") {
            end_session(session);
        } else if (method.starts_with("Page.frame") || method.starts_with("Runtime.executionContext") ||
                   method == "Page.navigatedWithinDocument") {
            if (auto f = frames_of(session)) f->apply_event(method, params);
        } else if (method == "DOM.documentUpdated") {
            if (auto core = session_core(session)) {
                std::lock_guard lock(core->doc_mutex);
                core->doc_valid = false;
                core->doc_epoch += 1;
            }
        }
    }

    // Observers first, in registration order.
    void observe_event(const Event& ev) {
        std::vector<std::shared_ptr<SessionObserver>> live;
        {
            std::lock_guard lock(mutex);
            auto it = observers.find(ev.session_id);
            if (it == observers.end()) return;
            live = it->second;
        }
        for (auto& o : live) o->on_event(ev);
    }

    void deliver(std::string session, std::string_view method, Json params) {
        std::vector<EventStream::Sender> targets_of_event;
        bool watched = false;
        {
            std::lock_guard lock(mutex);
            watched = observers.contains(session);
            auto s = subs.find(session);
            if (s != subs.end()) {
                auto m = s->second.find(std::string(method));
                if (m != s->second.end()) {
                    auto& list = m->second;
                    std::erase_if(list, [](const EventStream::Sender& x) { return x.expired(); });
                    targets_of_event = list;
                    if (list.empty()) {
                        s->second.erase(m);
                        if (s->second.empty()) subs.erase(s);
                    }
                }
            }
        }
        if (targets_of_event.empty() && !watched) return;
        Event ev{std::move(session), std::string(method), std::make_shared<const Json>(std::move(params))};
        if (watched) observe_event(ev);
        for (auto& snd : targets_of_event) snd.push(ev);
    }

    // One decoded message. A loop error for a message that is no protocol message.
    std::optional<Error> dispatch(json::value v, std::size_t size) {
        if (!v.is_object()) return Error::make(Error::Kind::Decode, "message of " + std::to_string(size) + " bytes is not a JSON object");
        auto& msg = v.as_object();
        if (auto* idv = msg.if_contains("id")) {
            std::uint64_t id = 0;
            if (idv->is_uint64()) id = idv->as_uint64();
            else if (idv->is_int64() && idv->as_int64() >= 0) id = static_cast<std::uint64_t>(idv->as_int64());
            else return Error::make(Error::Kind::Decode, "reply of " + std::to_string(size) + " bytes has no valid id");
            std::shared_ptr<Pending> p;
            {
                std::lock_guard lock(mutex);
                auto it = pending.find(id);
                if (it == pending.end()) return std::nullopt;  // abandoned: dropped
                p = std::move(it->second);
                pending.erase(it);
            }
            if (auto* e = msg.if_contains("error")) {
                p->result = std::unexpected(reply_error(*e));
            } else {
                Json result;
                if (auto* r = msg.if_contains("result"); r && r->is_object()) result = std::move(r->as_object());
                on_reply(*p, result);
                p->result = std::move(result);
            }
            p->waiter.wake();
            return std::nullopt;
        }
        auto* mv = msg.if_contains("method");
        if (!mv || !mv->is_string())
            return Error::make(Error::Kind::Decode, "message of " + std::to_string(size) + " bytes has neither id nor method");
        std::string session = string_of(msg.if_contains("sessionId"));
        Json params;
        if (auto* pv = msg.if_contains("params"); pv && pv->is_object()) params = std::move(pv->as_object());
        std::string_view method = mv->as_string();
        on_event(session, method, params);
        deliver(std::move(session), method, std::move(params));
        return std::nullopt;
    }

    // Reads one message (on the strand). nullopt: the connection ended.
    Task<std::optional<std::variant<json::value, Error>>> read_one() {
        rbuf.clear();
        auto [ec, n] = co_await with_ws(
            [&](auto& s) { return s.async_read(rbuf, asio::as_tuple(asio::use_awaitable)); });
        if (ec) co_return std::nullopt;
        const auto data = rbuf.cdata();
        std::string_view text(static_cast<const char*>(data.data()), data.size());
        error_code jec;
        json::value v = json::parse(text, jec);
        if (jec)
            co_return Error::make(Error::Kind::Decode, "undecodable message of " + std::to_string(text.size()) +
                                                           " bytes: " + jec.message());
        co_return std::move(v);
    }

    static Task<std::optional<Error>> read_loop(std::shared_ptr<Impl> self) {
        struct Closer {
            Impl* self;
            bool done = false;
            ~Closer() {
                if (!done) self->shutdown();  // cancelled
            }
        } closer{self.get()};
        std::optional<Error> result;
        for (;;) {
            auto item = co_await self->read_one();
            if (!item) {
                self->shutdown();
                break;
            }
            if (std::holds_alternative<Error>(*item)) {
                result = std::get<Error>(std::move(*item));
                break;
            }
            const std::size_t size = self->rbuf.size();
            result = self->dispatch(std::get<json::value>(std::move(*item)), size);
            if (result) break;
        }
        closer.done = true;
        co_return result;
    }
};

// ---------------------------------------------------------------- discovery and open

namespace {

template <class T>
Task<void> fill_and_wake(Task<T> task, std::shared_ptr<runtime::detail::Slot<T>> slot, runtime::detail::Waiter done) {
    co_await runtime::detail::fill_slot(std::move(task), slot);
    done.wake();
}

// Runs `task` on the connection's strand and awaits it. Not linked to the caller's
// cancellation (Asio's cross-executor forwarding can outlive its target); cancelling the
// caller closes the connection instead, which ends the task.
template <class T>
Task<T> on_strand(std::shared_ptr<Connection::Impl> impl, Task<T> task) {
    auto slot = std::make_shared<runtime::detail::Slot<T>>();
    runtime::detail::Waiter done;
    asio::co_spawn(impl->strand, fill_and_wake(std::move(task), slot, done), asio::detached);
    try {
        co_await done.wait();
    } catch (...) {
        impl->shutdown();
        throw;
    }
    if (slot->error) std::rethrow_exception(slot->error);
    co_return slot->take();
}

}  // namespace

Task<Result<std::string>> Connection::discover(std::string endpoint) {
    auto u = parse_endpoint(endpoint);
    if (!u) co_return fail(Error::Kind::Invalid, "invalid DevTools endpoint address: " + endpoint);
    if (u->websocket) co_return endpoint;
    auto results = co_await resolve(*u);
    if (!results) co_return std::unexpected(results.error());
    const std::string target = "/json/version";
    auto ex = co_await asio::this_coro::executor;
    Result<std::string> body;
    if (u->tls) {
        auto ctx = client_tls_context();
        asio::ssl::stream<beast::tcp_stream> s(ex, *ctx);
        auto [ec, ep] = co_await beast::get_lowest_layer(s).async_connect(*results, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(Error::Kind::Connect, "cannot connect to " + u->host_header + ": " + ec.message());
        if (auto h = co_await tls_handshake(s, *u); !h) co_return std::unexpected(h.error());
        body = co_await http_get(s, *u, target);
    } else {
        beast::tcp_stream s(ex);
        auto [ec, ep] = co_await s.async_connect(*results, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(Error::Kind::Connect, "cannot connect to " + u->host_header + ": " + ec.message());
        body = co_await http_get(s, *u, target);
    }
    if (!body) co_return std::unexpected(body.error());
    error_code jec;
    auto v = json::parse(*body, jec);
    if (jec || !v.is_object()) co_return fail(Error::Kind::Connect, "invalid /json/version reply from " + u->host_header);
    auto ws = string_of(v.as_object().if_contains("webSocketDebuggerUrl"));
    if (ws.empty()) co_return fail(Error::Kind::Connect, "no webSocketDebuggerUrl in /json/version of " + u->host_header);
    co_return ws;
}

namespace {

template <class Ws>
Task<Result<void>> ws_handshake(Ws& ws, const EndpointUrl& u) {
    ws.read_message_max(kReadMessageMax);
    ws.auto_fragment(false);
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    auto [ec] = co_await ws.async_handshake(u.host_header, u.target, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::Kind::Connect, "WebSocket handshake with " + u.host_header + " failed: " + ec.message());
    co_return Result<void>{};
}

// Everything of open() that touches the stream, on the connection's strand.
Task<Result<void>> connect_on_strand(std::shared_ptr<Connection::Impl> impl, EndpointUrl u) {
    auto results = co_await resolve(u);
    if (!results) co_return std::unexpected(results.error());
    if (u.tls) {
        impl->tls_ctx = client_tls_context();
        auto ws = std::make_unique<TlsWs>(impl->strand, *impl->tls_ctx);
        auto [ec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(*results, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(Error::Kind::Connect, "cannot connect to " + u.host_header + ": " + ec.message());
        if (auto h = co_await tls_handshake(ws->next_layer(), u); !h) co_return h;
        beast::get_lowest_layer(*ws).expires_never();
        if (auto h = co_await ws_handshake(*ws, u); !h) co_return h;
        impl->ws = std::move(ws);
    } else {
        auto ws = std::make_unique<PlainWs>(impl->strand);
        auto [ec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(*results, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(Error::Kind::Connect, "cannot connect to " + u.host_header + ": " + ec.message());
        beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
        beast::get_lowest_layer(*ws).expires_never();
        if (auto h = co_await ws_handshake(*ws, u); !h) co_return h;
        impl->ws = std::move(ws);
    }
    // Only a plain socket takes frames written past the WebSocket layer; TLS keeps its writer.
    if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl->ws)) {
        const int fd = ::dup(beast::get_lowest_layer(**plain).socket().native_handle());
        if (fd >= 0) {
            std::lock_guard lock(impl->mutex);
            impl->direct_fd = fd;
        }
    }
    // Start-up commands; their replies are read inline (nobody pumps yet).
    auto discover_targets = impl->send("", "Target.setDiscoverTargets", Json{{"discover", true}});
    if (!discover_targets) co_return std::unexpected(discover_targets.error());
    auto list = impl->send("", "Target.getTargets", Json{});
    if (!list) co_return std::unexpected(list.error());
    auto done = [&] {
        std::lock_guard lock(impl->mutex);
        return !impl->pending.contains(discover_targets->first) && !impl->pending.contains(list->first);
    };
    bool lost = false;
    while (!done()) {
        auto item = co_await impl->read_one();
        if (!item) {
            lost = true;
            break;
        }
        if (std::holds_alternative<Error>(*item)) continue;  // not ours to report yet
        impl->dispatch(std::get<json::value>(std::move(*item)), impl->rbuf.size());
    }
    if (lost) {
        impl->shutdown();
        co_return fail(Error::Kind::Connect, "connection closed during start-up");
    }
    for (auto* p : {&discover_targets->second, &list->second})
        if ((*p)->result && !*(*p)->result) co_return std::unexpected((*p)->result->error());
    co_return Result<void>{};
}

}  // namespace

Task<Result<Connection>> Connection::open(std::shared_ptr<runtime::Runtime> rt, std::string endpoint,
                                          ConnectOptions options) {
    if (!rt) co_return fail(Error::Kind::Invalid, "no runtime");
    auto ws_url = co_await discover(endpoint);
    if (!ws_url) co_return std::unexpected(ws_url.error());
    auto u = parse_endpoint(*ws_url);
    if (!u || !u->websocket) co_return fail(Error::Kind::Connect, "invalid WebSocket URL: " + *ws_url);
    auto impl = std::make_shared<Impl>(rt, options);
    impl->url = *ws_url;
    auto r = co_await on_strand(impl, connect_on_strand(impl, *u));
    if (!r) {
        impl->shutdown();
        co_return std::unexpected(r.error());
    }
    co_return Connection(std::move(impl));
}

// ---------------------------------------------------------------- connection API

Task<Result<Json>> Connection::call(std::string session_id, std::string method, Json params) const {
    if (!impl_) co_return fail(Error::Kind::Closed, kConnectionClosed);
    auto sent = impl_->send(session_id, std::move(method), std::move(params));
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await Impl::await_reply(impl_, sent->first, std::move(sent->second));
}

EventStream Connection::subscribe(std::string session_id, std::vector<std::string> methods) const {
    EventStream q;
    if (!impl_) {
        q.close();
        return q;
    }
    std::lock_guard lock(impl_->mutex);
    bool ended = impl_->closed;
    if (!ended && !session_id.empty()) {
        auto it = impl_->sessions.find(session_id);
        ended = it != impl_->sessions.end() && it->second->ended;
    }
    if (ended) {
        q.close();
        return q;
    }
    auto& by_method = impl_->subs[session_id];
    for (auto& m : methods) {
        auto& list = by_method[m];
        auto snd = q.sender();
        if (std::none_of(list.begin(), list.end(), [&](auto& x) { return x.same_queue(snd); })) list.push_back(snd);
    }
    return q;
}

Task<std::optional<Error>> Connection::pump() const {
    if (!impl_) co_return std::nullopt;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) co_return std::nullopt;
    }
    co_return co_await on_strand(impl_, Impl::read_loop(impl_));
}

void Connection::close() const {
    if (impl_) impl_->shutdown();
}

bool Connection::closed() const {
    if (!impl_) return true;
    std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

const std::string& Connection::ws_url() const {
    static const std::string none;
    return impl_ ? impl_->url : none;
}

std::shared_ptr<runtime::Runtime> Connection::runtime() const { return impl_ ? impl_->rt : nullptr; }

std::vector<TargetInfo> Connection::targets() const {
    std::vector<TargetInfo> out;
    if (!impl_) return out;
    std::lock_guard lock(impl_->mutex);
    out.reserve(impl_->targets.size());
    for (auto& [id, t] : impl_->targets) out.push_back(t);
    return out;
}

std::optional<TargetInfo> Connection::target(const std::string& target_id) const {
    if (!impl_) return std::nullopt;
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->targets.find(target_id);
    if (it == impl_->targets.end()) return std::nullopt;
    return it->second;
}

std::size_t Connection::pending_count() const {
    if (!impl_) return 0;
    std::lock_guard lock(impl_->mutex);
    return impl_->pending.size();
}

std::size_t Connection::subscription_count() const {
    if (!impl_) return 0;
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& [sid, methods] : impl_->subs)
        for (const auto& [m, senders] : methods)
            for (const auto& s : senders) n += !s.expired();
    return n;
}

Task<Result<Session>> Connection::attach(std::string target_id, SessionSetup setup) const {
    auto impl = impl_;
    if (!impl) co_return fail(Error::Kind::Closed, kConnectionClosed);
    auto existing = [&]() -> Result<std::shared_ptr<Session::Core>> {
        std::lock_guard lock(impl->mutex);
        if (impl->closed) return fail(Error::Kind::Closed, kConnectionClosed);
        if (!impl->targets.contains(target_id)) return fail(Error::Kind::NotFound, kTargetNotFound);
        if (auto it = impl->session_of_target.find(target_id); it != impl->session_of_target.end())
            if (auto s = impl->sessions.find(it->second); s != impl->sessions.end() && !s->second->ended)
                return s->second;
        return std::shared_ptr<Session::Core>();
    };
    if (auto e = existing(); !e || *e) {
        if (!e) co_return std::unexpected(e.error());
        co_return Session(*e);
    }
    // One attach at a time, so two callers never make two sessions for one target.
    auto guard = co_await impl->attach_mutex.lock();
    if (auto e = existing(); !e || *e) {
        if (!e) co_return std::unexpected(e.error());
        co_return Session(*e);
    }
    Json attach_params;
    attach_params["targetId"] = target_id;
    attach_params["flatten"] = true;
    auto attached = co_await call("", "Target.attachToTarget", std::move(attach_params));
    if (!attached) {
        if (attached.error().kind == Error::Kind::Protocol &&
            attached.error().message.find("No target with given id found") != std::string::npos)
            co_return fail(Error::Kind::NotFound, kTargetNotFound);
        co_return std::unexpected(attached.error());
    }
    auto sid = string_of(attached->if_contains("sessionId"));
    if (sid.empty()) co_return fail(Error::Kind::Decode, "Target.attachToTarget gave no sessionId");
    auto core = std::make_shared<Session::Core>();
    core->conn = impl;
    core->id = sid;
    core->target_id = target_id;
    {
        std::lock_guard lock(impl->mutex);
        if (impl->closed) co_return fail(Error::Kind::Closed, kConnectionClosed);
        impl->sessions[sid] = core;
        impl->session_of_target[target_id] = sid;
    }
    // Set-up commands go out together; the browser runs them in order.
    std::vector<std::pair<std::string, Json>> steps;
    steps.emplace_back("Page.enable", Json{});
    steps.emplace_back("Page.setLifecycleEventsEnabled", Json{{"enabled", true}});
    steps.emplace_back("Runtime.enable", Json{});
    steps.emplace_back("Network.enable", Json{});
    if (setup.disable_cache) steps.emplace_back("Network.setCacheDisabled", Json{{"cacheDisabled", true}});
    if (setup.ignore_certificate_errors)
        steps.emplace_back("Security.setIgnoreCertificateErrors", Json{{"ignore", true}});
    steps.emplace_back("DOM.enable", Json{});
    steps.emplace_back("Page.getFrameTree", Json{});
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Impl::Pending>>> sent;
    std::optional<Error> failure;
    for (auto& [m, p] : steps) {
        auto s = impl->send(sid, m, std::move(p));
        if (!s) {
            failure = s.error();
            break;
        }
        sent.push_back(std::move(*s));
    }
    Json tree;
    for (auto& [id, p] : sent) {
        auto r = co_await Impl::await_reply(impl, id, p);
        if (!r && !failure) failure = r.error();
        if (r && p->method == "Page.getFrameTree") tree = std::move(*r);
    }
    if (failure) {
        impl->end_session(sid);
        co_return std::unexpected(*failure);
    }
    if (auto* ft = tree.if_contains("frameTree"); ft && ft->is_object())
        if (auto* fr = ft->as_object().if_contains("frame"); fr && fr->is_object())
            core->main_frame_id = string_of(fr->as_object().if_contains("id"));
    co_return Session(core);
}

// ---------------------------------------------------------------- session

const std::string& Session::id() const {
    static const std::string none;
    return core_ ? core_->id : none;
}
const std::string& Session::target_id() const {
    static const std::string none;
    return core_ ? core_->target_id : none;
}
bool Session::ended() const { return !core_ || core_->ended; }
std::string Session::main_frame_id() const { return core_ ? core_->main_frame_id : std::string(); }

std::shared_ptr<FrameRegistry> Session::frames() const { return core_ ? core_->frames : nullptr; }

Connection Session::connection() const { return core_ ? Connection(core_->conn.lock()) : Connection(); }

Task<Result<Json>> Session::call(std::string method, Json params) const {
    if (!core_) co_return fail(Error::Kind::SessionEnded, kSessionDetached);
    auto impl = core_->conn.lock();
    if (!impl) co_return fail(Error::Kind::Closed, kConnectionClosed);
    if (core_->ended) co_return fail(Error::Kind::SessionEnded, kSessionDetached);
    auto sent = impl->send(core_->id, std::move(method), std::move(params));
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await Connection::Impl::await_reply(impl, sent->first, std::move(sent->second));
}

void Session::send_detached(std::string method, Json params) const {
    if (!core_ || core_->ended) return;
    auto impl = core_->conn.lock();
    if (!impl) return;
    impl->send_detached(core_->id, std::move(method), std::move(params));
}

void Session::observe(std::shared_ptr<SessionObserver> observer) const {
    auto impl = core_ ? core_->conn.lock() : nullptr;
    bool ended = !impl || core_->ended;
    if (!ended) {
        std::lock_guard lock(impl->mutex);
        ended = impl->closed || core_->ended;
        if (!ended) impl->observers[core_->id].push_back(observer);
    }
    if (ended && observer) observer->on_end();
}

std::uint64_t Session::document_epoch() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->doc_mutex);
    return core_->doc_epoch;
}

Task<Result<std::int64_t>> Session::ensure_document() const {
    if (!core_) co_return fail(Error::Kind::SessionEnded, kSessionDetached);
    auto core = core_;
    auto known = [&]() -> std::int64_t {
        std::lock_guard lock(core->doc_mutex);
        return core->doc_valid ? core->doc_root : 0;
    };
    if (auto root = known()) co_return root;
    auto guard = co_await core->doc_flight.lock();
    if (auto root = known()) co_return root;
    Json params;
    params["depth"] = 0;
    auto r = co_await call("DOM.getDocument", std::move(params));
    if (!r) co_return std::unexpected(r.error());
    std::int64_t root = 0;
    if (auto* v = r->if_contains("root"); v && v->is_object())
        if (auto* id = v->as_object().if_contains("nodeId"); id && id->is_int64()) root = id->as_int64();
    if (root == 0) co_return fail(Error::Kind::Decode, "DOM.getDocument gave no root node id");
    co_return root;
}

EventStream Session::subscribe(std::vector<std::string> methods) const {
    if (!core_ || core_->ended) {
        EventStream q;
        q.close();
        return q;
    }
    return Connection(core_->conn.lock()).subscribe(core_->id, std::move(methods));
}

}  // namespace quorvale::platform::cdp
