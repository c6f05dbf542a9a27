#include "platform/cdp/connection.hpp"

#include "platform/cdp/dispatcher.hpp"
#include "platform/cdp/endpoint.hpp"
#include "platform/cdp/fields.hpp"
#include "platform/cdp/frame_tree.hpp"
#include "platform/cdp/registry.hpp"
#include "platform/cdp/router.hpp"
#include "platform/cdp/session_setup.hpp"
#include "platform/cdp/transport.hpp"
#include "platform/runtime/allocator.hpp"
#include "platform/runtime/caller_loop.hpp"
#include "platform/runtime/loop_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>

#include "platform/json/sorted.hpp"

namespace quorvale::platform::cdp {

namespace asio = boost::asio;
namespace json = boost::json;
using boost::system::error_code;
using detail::Call;

namespace {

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
        message = text_of(o, "message");
        if (auto* d = o.if_contains("data")) data = d->is_string() ? std::string(d->as_string()) : json::serialize(*d);
    } else {
        message = json::serialize(e);
    }
    return Error::protocol(code, std::move(message), std::move(data));
}

// The most a thread keeps of the buffer it writes commands in.
constexpr std::size_t kKeptText = 256 * 1024;

// The browser reads a DevTools message into a buffer of 100 MiB and closes the connection on a
// larger one, which loses every page; such a command fails here, unsent. The margin is for the
// frame's own header.
constexpr std::size_t kMaxCommandText = 100 * 1024 * 1024 - 64;

// Frame trees and DOM descriptions nest far beyond Boost.JSON's default of 32. The parser keeps
// its own stack, so the limit only bounds the work a hostile message can cause.
constexpr std::size_t kMaxMessageDepth = 10000;

json::parse_options message_options() {
    json::parse_options options;
    options.max_depth = kMaxMessageDepth;
    return options;
}

// Messages up to this size are parsed into the reader's own memory, reused for the next one;
// larger ones straight into the heap, where what they carry stays without a copy.
constexpr std::size_t kPooledMessage = 16 * 1024;

// Memory that grows and is released whole, with the last value that uses it. Locked: copies
// of the values share it and may be made on any thread.
class ReplyMemory final : public boost::json::memory_resource {
    void* do_allocate(std::size_t n, std::size_t align) override {
        std::lock_guard lock(mutex_);
        return arena_.allocate(n, align);
    }
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

    alignas(std::max_align_t) unsigned char first_[1024];
    std::mutex mutex_;
    boost::json::monotonic_resource arena_{first_, sizeof first_};
};

// The browser writes a lone UTF-16 surrogate of a page's string (a text cut inside an emoji) as
// a \u escape that no JSON parser takes. The text with each such escape made U+FFFD, as the
// page's own UTF-8 encoders do, or nothing when it holds none. Escapes keep their length.
std::optional<std::string> without_lone_surrogates(std::string_view text) {
    auto unit = [&](std::size_t at) -> int {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
        int v = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            const char c = text[k];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    };
    std::optional<std::string> out;
    for (std::size_t i = text.find('\\'); i != std::string_view::npos && i < text.size(); i = text.find('\\', i)) {
        const int u = unit(i);
        if (u < 0xD800 || u > 0xDFFF) {
            i += 2;  // any other escape, a backslash's included
            continue;
        }
        if (u <= 0xDBFF) {
            const int low = unit(i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 12;
                continue;
            }
        }
        if (!out) out.emplace(text);
        out->replace(i, 6, "\\ufffd");
        i += 6;
    }
    return out;
}

// The "id" member at the top level of a message that does not decode, so that its caller
// fails at once instead of waiting out its time-out. Skips strings and nested values.
std::optional<std::uint64_t> top_level_id(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    std::size_t key_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') {
                in_string = false;
                if (depth != 1 || text.substr(key_start, i - key_start) != "id") continue;
                std::size_t j = i + 1;
                while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
                if (j >= text.size() || text[j] != ':') continue;
                ++j;
                while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
                std::uint64_t id = 0;
                std::size_t digits = 0;
                for (; j < text.size() && text[j] >= '0' && text[j] <= '9' && digits < 19; ++j, ++digits)
                    id = id * 10 + static_cast<std::uint64_t>(text[j] - '0');
                if (digits > 0) return id;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            key_start = i + 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth <= 0) break;
        }
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- small types

const Json& Event::params() const {
    static const Json empty;
    return params_ptr ? *params_ptr : empty;
}

std::optional<TargetInfo> TargetInfo::from_json(const Json& o) {
    TargetInfo t;
    t.target_id = text_of(o, "targetId");
    if (t.target_id.empty()) return std::nullopt;
    t.type = text_of(o, "type");
    t.title = text_of(o, "title");
    t.url = text_of(o, "url");
    if (auto* a = o.if_contains("attached"); a && a->is_bool()) t.attached = a->as_bool();
    if (auto* v = o.if_contains("openerId"); v && v->is_string()) t.opener_id = std::string(v->as_string());
    if (auto* v = o.if_contains("browserContextId"); v && v->is_string())
        t.browser_context_id = std::string(v->as_string());
    return t;
}

// ---------------------------------------------------------------- the connection

// Composes the units: the transport (socket and framing), the dispatcher (calls by id), the
// event router (events to subscribers) and the registry (targets and sessions); what a session's
// events and replies tell of its frames, documents and dialogs is its session state's concern.
// The receive loop handles one message at a time on the I/O thread: registry and session state
// updates first, then the reply or the event, so nothing completes before an earlier message
// was applied.
struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
    Impl(std::shared_ptr<runtime::Runtime> r, ConnectOptions o)
        : rt(std::move(r)), io(rt->io_executor()), gate(rt->loop_gate()), options(o), dispatcher(o.request_timeout),
          sweep_timer(std::in_place, io) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    std::shared_ptr<runtime::Runtime> rt;
    runtime::Executor io;
    std::shared_ptr<runtime::LoopGate> gate;  // what goes to io passes it
    ConnectOptions options;
    std::string url;
    // Set once on the I/O thread while open() runs, read freely after it. Until then shutdown()
    // (which a cancelled open() calls on the caller's thread) takes it under the lock.
    std::shared_ptr<detail::Transport> transport;
    detail::DirectReader* direct = nullptr;  // the transport's, when callers can read it
    std::mutex transport_mutex;
    detail::Dispatcher dispatcher;
    detail::EventRouter router;
    detail::Registry registry;
    std::atomic<bool> closed{false};

    // Commands written, by method (for tests and benchmarks).
    std::mutex sent_mutex;
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>> sent_by_method;
    std::uint64_t sent_total = 0;

    void count_sent(std::string_view method) {
        std::lock_guard lock(sent_mutex);
        auto it = sent_by_method.find(method);
        if (it == sent_by_method.end()) it = sent_by_method.emplace(std::string(method), 0).first;
        ++it->second;
        ++sent_total;
    }

    // The sweeper of request limits: one task on the I/O thread while limits are pending.
    std::mutex sweep_mutex;
    bool sweeping = false;
    std::optional<runtime::Deadline::Clock::time_point> sweep_at;  // what the sweeper waits for
    std::optional<asio::steady_timer> sweep_timer;  // I/O thread only; gone with the loop

    // -- sending

    // The command's text into `text`.
    static void write_command(std::string& text, std::uint64_t id, const std::string& session,
                              std::string_view method, const Json& params) {
        thread_local json::serializer writer;
        text.clear();
        text += "{\"id\":";
        char digits[24];
        text.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, id).ptr - digits));
        text += ",\"method\":";
        platform::json::write_string(method, text);
        text += ",\"params\":";
        writer.reset(&params);
        char chunk[4096];
        while (!writer.done()) text += writer.read(chunk, sizeof chunk);
        if (!session.empty()) {
            text += ",\"sessionId\":";
            platform::json::write_string(session, text);
        }
        text += '}';
    }

    enum class Written { Sent, Closed, TooLarge };

    // Writes the command from the calling thread's own buffer; `token` as Transport::send.
    Written write(std::uint64_t id, const std::string& session, std::string_view method, const Json& params,
                  std::uint64_t token) {
        thread_local std::string text;
        write_command(text, id, session, method, params);
        const Written written = text.size() > kMaxCommandText ? Written::TooLarge
                                : transport->send(text, token) ? Written::Sent
                                                               : Written::Closed;
        // A large command's buffer is not kept for the thread's life.
        if (text.capacity() > kKeptText) text = std::string();
        return written;
    }

    // A tracked command: its entry, made before it is written. Fails when the connection is
    // closed or when a dialog of the session holds it back.
    Result<std::shared_ptr<Call>> send(const std::shared_ptr<Session::Core>& core, const std::string& session,
                                       Method method, Json params, std::chrono::milliseconds limit = {}) {
        if (closed) return fail(Error::Kind::Closed, kConnectionClosed);
        if (core && core->ended) return fail(Error::Kind::SessionEnded, kSessionDetached);
        // The session's own id when it is the session's call, as it nearly always is.
        std::shared_ptr<const std::string> who;
        if (core && core->id == session) who = std::shared_ptr<const std::string>(core, &core->id);
        else if (!session.empty()) who = std::make_shared<const std::string>(session);
        auto call = dispatcher.open(std::move(who), std::move(method), limit);
        if (!call) return fail(Error::Kind::Closed, kConnectionClosed);
        // Checked after the entry exists: a dialog opening meanwhile fails the entry itself.
        if (core)
            if (auto held = core->state->held_back(*core->part, call->method)) {
                dispatcher.abandon(call);
                return fail(std::move(*held));
            }
        count_sent(call->method);
        switch (write(call->id, session, call->method, params, call->id)) {
            case Written::Sent: return call;
            case Written::Closed: dispatcher.abandon(call); return fail(Error::Kind::Closed, kConnectionClosed);
            case Written::TooLarge: break;
        }
        dispatcher.abandon(call);
        return fail(Error::Kind::Invalid, "command too large for the browser (over 100 MiB as sent)");
    }

    // Without an entry: the reply is dropped when it comes.
    void send_detached(const std::string& session, std::string method, Json params) {
        if (closed) return;
        auto id = dispatcher.untracked_id();
        if (!id) return;
        count_sent(method);
        (void)write(*id, session, method, params, 0);
    }

    // Releases the remote objects (or the search results) of a reply that came after its
    // caller gave up.
    static std::function<void(Result<Json>)> release_late_objects(Session session) {
        return [session = std::move(session)](Result<Json> r) {
            if (!r) return;
            if (auto search = text_of(*r, "searchId"); !search.empty()) {
                Json discard;
                discard["searchId"] = std::move(search);
                session.send_detached("DOM.discardSearchResults", std::move(discard));
            }
            for (const Json* object : {object_at(*r, "result"), object_at(*r, "object")})
                if (object) session.release_object(text_of(*object, "objectId"));
            if (const Json* details = object_at(*r, "exceptionDetails"))
                if (const Json* thrown = object_at(*details, "exception")) session.release_object(text_of(*thrown, "objectId"));
        };
    }

    // A session's command, sent once its task runs (Session::call_with_limit).
    struct Request {
        std::shared_ptr<Session::Core> core;
        Method method;
        Json params;
        std::chrono::milliseconds limit{0};
    };

    // The reply to `call`, or, with a request, to the command it sends first: in one coroutine,
    // one frame per command.
    static Task<Result<Json>> await_reply(std::shared_ptr<Impl> self, std::shared_ptr<Call> call,
                                          std::optional<Request> request = std::nullopt) {
        bool release_thrown = false, release_late = false;
        if (request) {
            const auto& core = request->core;
            if (!core) co_return fail(Error::Kind::SessionEnded, kSessionDetached);
            self = core->conn.lock();
            if (!self) co_return fail(Error::Kind::Closed, kConnectionClosed);
            // A dialog whose frame has gone is being let go, with the page's Page domain off meanwhile.
            if (core->state->releasing) (void)co_await core->state->release_lock.lock();
            // What a script threw comes back as remote objects, twice (the result and the exception,
            // each with an id of its own); outside an object group nothing would release them before
            // their document goes, and nothing here reads more than the text.
            const auto* group = request->params.if_contains("objectGroup");
            const bool grouped = group && group->is_string() && !group->as_string().empty();
            release_thrown = !grouped && (request->method == "Runtime.evaluate" || request->method == "Runtime.callFunctionOn");
            // Answered after its caller gave up (a time-out, Ctrl-C), a remote object outside a
            // group, or a search, would have nobody to release it.
            release_late = (!grouped && (release_thrown || request->method == "DOM.resolveNode")) ||
                           request->method == "DOM.performSearch";
            auto sent = self->send(core, core->id, std::move(request->method), std::move(request->params), request->limit);
            if (!sent) co_return std::unexpected(sent.error());
            call = std::move(*sent);
        }
        struct Abandon {
            Impl* self;
            const std::shared_ptr<Call>& call;
            const std::shared_ptr<Session::Core>* late;  // whose objects a late reply holds, if any
            bool answered = false;
            ~Abandon() {
                if (late && !answered) self->dispatcher.abandon(call, release_late_objects(Session(*late)));
                else self->dispatcher.abandon(call);
            }
        } abandon{self.get(), call, release_late ? &request->core : nullptr};
        // A caller blocked on its command reads the reply itself when nobody else reads: one
        // wake-up for the round trip, not the I/O thread's and then its own.
        if (self->direct && runtime::detail::current_blocking_task()) {
            // As a reader or behind one: the call's waiter wakes for the reply or for the role
            // handed over. (Here, not in a coroutine of its own: one frame less per command.)
            Turn turn{self.get(), call};
            bool behind = false;  // the loop reads on for this caller
            bool again = false;   // the waiter may have been used
            while (!settled(*call)) {
                if (self->take_role(call, again)) {
                    // One turn at the role (see Read), in a block of its own: what it holds on
                    // the thread is let go before the role is.
                    Read read = Read::Behind;
                    {
                        auto ex = co_await asio::this_coro::executor;
                        error_code unwatched;
                        Parked* parked = parked_watch(ex);
                        std::optional<asio::posix::stream_descriptor> own;  // when no watch is kept
                        if (parked) {
                            (void)parked->watches(*self->direct, unwatched);
                        } else {
                            own.emplace(ex);
                            own->assign(self->direct->socket()->fd(), unwatched);
                    }
                    asio::posix::stream_descriptor& watch = parked ? parked->watch : *own;
                    struct Seated {
                        Seat& seat;
                        Call& call;
                        Parked* parked;
                        std::optional<asio::posix::stream_descriptor>& own;
                        std::uint64_t turn = 0;
                        Seated(Seat& s, Call& c, runtime::Executor ex, asio::posix::stream_descriptor& w, Parked* p,
                               std::optional<asio::posix::stream_descriptor>& o)
                            : seat(s), call(c), parked(p), own(o) {
                            seat.ex = std::move(ex);
                            seat.watch = &w;
                            turn = ++seat.turn;
                            if (parked) parked->reading = true;
                            std::lock_guard lock(call.mutex);
                            call.reading = &seat;
                        }
                        ~Seated() {
                            {
                                std::lock_guard lock(call.mutex);
                                call.reading = nullptr;
                            }
                            // A turn revoked for a pause may end after the next caller of
                            // this thread took the seat and the kept watch: they are its now.
                            if (seat.turn == turn) {
                                seat.watch = nullptr;
                                if (parked) parked->reading = false;
                            }
                            if (own && own->is_open()) {
                                try {
                                    (void)own->release();  // the socket is the transport's
                                } catch (...) {
                                }
                            }
                        }
                    } seated(Seat::seat(), *call, ex, watch, parked, own);
                    struct Watching {
                        Turn& turn;
                        Watching(Turn& t, asio::posix::stream_descriptor& w) : turn(t) {
                            turn.watch = &w;
                            turn.revoked = false;
                        }
                        ~Watching() { turn.watch = nullptr; }
                    } watching(turn, watch);
                    bool cancelled = false;
                    // The socket could not be watched here (its loop has no room for it): the loop reads.
                    bool done = !unwatched;
                    // The command has just gone out: its answer is not there yet, and a wait sees what the
                    // socket already has (arming the watch looks), so the first read waits for the socket.
                    bool wait_first = true;
                    while (done) {
                        if (auto message = self->direct->buffered()) {
                            auto error = self->handle(*message);
                            if (error) self->stash_loop_error(std::move(*error));
                            if (settled(*call)) break;
                            if (error) {
                                done = false;
                                break;
                            }
                            continue;
                        }
                        if (settled(*call)) break;
                        if (!wait_first || self->direct->ended()) {
                            const auto got = self->direct->ended() ? detail::DirectReader::Fill::Ended : self->direct->fill();
                            if (got == detail::DirectReader::Fill::Data) continue;
                            if (got == detail::DirectReader::Fill::Ended) {
                                self->shutdown();
                                // A close on another thread may not have failed the entry yet: it is waited for.
                                done = settled(*call);
                                break;
                            }
                        }
                        wait_first = false;
                        // The wait's operation comes from the thread's own kept blocks, not the heap.
                        auto kept = asio::bind_allocator(runtime::detail::CachingAllocator<char>(),
                                                         asio::as_tuple(asio::use_awaitable));
                        auto [ec] = co_await watch.async_wait(asio::posix::descriptor_base::wait_read, std::move(kept));
                        if (turn.revoked) break;
                        if (ec == asio::error::operation_aborted && !settled(*call)) {
                            cancelled = true;
                            break;
                        }
                    }
                    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
                    read = turn.revoked ? Read::Revoked : done ? Read::Settled : Read::Behind;
                    }
                    again = true;
                    if (read == Read::Revoked) continue;
                    behind = read == Read::Behind;
                    break;
                }
                co_await call->waiter.wait();
                again = true;
            }
            if (behind) {
                self->leave_role(call);
                co_await rearm(*call).wait();
            }
        } else {
            co_await call->waiter.wait();
        }
        abandon.answered = true;
        // Made in place: a JSON value assigned would be copied into the target's memory.
        auto reply = [&] {
            std::lock_guard lock(call->mutex);
            return call->take_result();
        }();
        if (release_thrown && reply)
            if (const Json* details = object_at(*reply, "exceptionDetails")) {
                const Session session(request->core);
                auto release = [&](const Json* object) {
                    if (object) session.release_object(text_of(*object, "objectId"));
                };
                release(object_at(*details, "exception"));
                release(object_at(*reply, "result"));
            }
        co_return reply;
    }

    // -- the reader role (a plain socket): the receive loop reads while no caller waits; a caller
    // blocked on a command takes the role when the loop is not in the middle of its messages and
    // nobody else holds it, reads until its own reply is handled and hands the role on, to the
    // next caller that waits for it or back to the loop. Whoever holds it handles every message
    // in arrival order, as the receive loop does.

    struct Role {
        std::mutex mutex;
        Call* caller = nullptr;   // the caller that holds the role; none: the loop's
        bool loop_busy = false;   // the loop is handling messages
        std::deque<std::shared_ptr<Call>> waiting;  // callers that would take the role, in order
        std::atomic<bool> wanted{false};            // waiting is not empty
        std::deque<Error> loop_errors;              // met by a caller: the loop reports them
    } role;

    static bool settled(Call& call) {
        std::lock_guard lock(call.mutex);
        return call.result.has_value();
    }

    // A caller's turn at the role: taken, or waited for; given on when it ends, however it ends.
    // While its thread pauses the caller's task (to run signal handlers, which may call in
    // again), the role goes on to others and the caller leaves the queue for it.
    struct Turn final : runtime::detail::PauseHook {
        Impl* self;
        const std::shared_ptr<Call>& call;
        asio::posix::stream_descriptor* watch = nullptr;  // while the caller reads
        bool revoked = false;  // the role was taken from it while it read
        bool requeue = false;  // left the queue for the pause
        Turn(Impl* s, const std::shared_ptr<Call>& c) : self(s), call(c) {}
        ~Turn() { self->leave_role(call); }
        void pause() override { self->pause_turn(*this); }
        void resume() override { self->resume_turn(*this); }
    };

    // The role, when the loop holds it and is idle; else the caller queues for it. A loop error
    // a caller met keeps the role with the loop until the loop has reported it: nothing is read
    // past it before, as when the receive loop meets one. `again`: the caller's waiter may have
    // been used, and it gets a fresh one before it queues (under the role's lock, so that no
    // hand-over comes between).
    bool take_role(const std::shared_ptr<Call>& call, bool again) {
        std::lock_guard lock(role.mutex);
        if (role.caller == call.get()) return true;  // handed over
        if (!role.caller && !role.loop_busy && role.loop_errors.empty()) {
            role.caller = call.get();
            direct->loop_watches(false);
            return true;
        }
        if (again) (void)rearm(*call);
        if (std::find(role.waiting.begin(), role.waiting.end(), call) == role.waiting.end()) role.waiting.push_back(call);
        role.wanted = true;
        return false;
    }

    // The caller's task pauses on its thread: the role, if the caller holds it, goes to the next
    // waiting caller or the loop, and the caller leaves the queue until it goes on. One that
    // reads stops reading: its wait on the socket ends, and it reads no more before it has taken
    // the role again.
    void pause_turn(Turn& turn) {
        std::shared_ptr<Call> next;
        {
            std::lock_guard lock(role.mutex);
            if (auto it = std::find(role.waiting.begin(), role.waiting.end(), turn.call); it != role.waiting.end()) {
                role.waiting.erase(it);
                turn.requeue = true;
            }
            if (role.caller != turn.call.get()) {
                role.wanted = !role.waiting.empty();
                return;
            }
            if (turn.watch) {
                turn.revoked = true;
                {
                    // Settled meanwhile, it is not told through the thread's seat, which the calls
                    // made during the pause use.
                    std::lock_guard call_lock(turn.call->mutex);
                    turn.call->reading = nullptr;
                }
                error_code ignored;
                turn.watch->cancel(ignored);
            }
            next = pass_role_locked();
        }
        if (next) wake(*next);
    }

    // The task goes on: a caller that left the queue joins it again, and takes the role from
    // the loop if the loop idles (as take_role would).
    void resume_turn(Turn& turn) {
        if (!turn.requeue) return;
        turn.requeue = false;
        std::shared_ptr<Call> next;
        {
            std::lock_guard lock(role.mutex);
            if (settled(*turn.call)) return;
            role.waiting.push_back(turn.call);
            role.wanted = true;
            if (!role.caller && !role.loop_busy && role.loop_errors.empty()) next = pass_role_locked();
        }
        if (next) wake(*next);
    }

    // Under the role's lock: the role to the first waiting caller whose reply has not come yet,
    // else back to the loop. The caller to wake, if any.
    std::shared_ptr<Call> pass_role_locked() {
        std::shared_ptr<Call> next;
        while (!role.waiting.empty() && !next && role.loop_errors.empty()) {
            auto c = std::move(role.waiting.front());
            role.waiting.pop_front();
            if (!settled(*c)) next = std::move(c);
        }
        role.wanted = !role.waiting.empty();
        role.caller = next.get();
        direct->loop_watches(!next);
        // What the last reader left in the buffer, or an error it met, is the loop's now, and
        // its socket may be quiet.
        if (!next && (direct->has_buffered() || !role.loop_errors.empty())) direct->nudge();
        return next;
    }

    static void wake(Call& call) {
        runtime::detail::Waiter w;
        {
            std::lock_guard lock(call.mutex);
            w = call.waiter;
        }
        w.wake();
    }

    // A fresh waiter for a caller that waits again (its first may have been woken by the role's
    // hand-over); the one that is there when it has been settled already.
    static runtime::detail::Waiter rearm(Call& call) {
        std::lock_guard lock(call.mutex);
        if (!call.result) call.waiter = runtime::detail::Waiter();
        return call.waiter;
    }

    void leave_role(const std::shared_ptr<Call>& call) {
        std::shared_ptr<Call> next;
        {
            std::lock_guard lock(role.mutex);
            std::erase(role.waiting, call);
            role.wanted = !role.waiting.empty();
            if (role.caller != call.get()) return;
            next = pass_role_locked();
        }
        if (next) wake(*next);
    }

    // What tells a caller reading on its own loop that its entry was settled elsewhere: its
    // thread's watch of the socket is cancelled.
    struct Seat final : detail::SettleHook {
        runtime::Executor ex;
        asio::posix::stream_descriptor* watch = nullptr;
        std::uint64_t turn = 0;
        void settled() override {
            if (this == &seat()) return;  // its own thread sees it
            asio::post(ex, [this, t = turn] {
                if (turn == t && watch) watch->cancel();
            });
        }
        static Seat& seat() {
            thread_local Seat one;
            return one;
        }
    };

    // The socket as a caller's loop watches it, kept there from one command to the next while
    // that thread reads the same socket, so that a command does not register it with the
    // loop's poller and take it out again. Let go when the loop is about to sleep for anything
    // else (behind another reader, for an event), so that the socket's traffic does not wake
    // the thread meanwhile, and before the loop goes.
    //
    // Between calls the thread may never call again: once the connection ends, the transport
    // takes the socket from a loop that lies idle, and a loop in a call lets go as the call ends.
    // Its own thread touches the watch only while the loop is in a call (busy), the transport
    // only while it is not.
    struct Parked final : runtime::detail::LoopKeeper, detail::SocketHandle::Hold {
        explicit Parked(runtime::Executor ex) : watch(std::move(ex)) {}
        ~Parked() override {
            taken();
            let_go();
        }
        void before_sleep() override {
            if (!reading) let_go();
        }
        bool holds_for_sleep() const override { return !reading && (watch.is_open() || socket); }
        void taken() override {
            std::lock_guard lock(mutex);
            busy = true;
        }
        void returned() override {
            {
                std::lock_guard lock(mutex);
                if (!socket || !socket->ended()) {
                    busy = false;
                    return;
                }
            }
            let_go();
            std::lock_guard lock(mutex);
            busy = false;
        }
        std::shared_ptr<const detail::SocketHandle> take_if_idle() override {
            std::lock_guard lock(mutex);
            if (busy) return nullptr;
            release_watch();
            return std::move(socket);
        }
        // Out of the poller first, then the socket let go: it may be the last hold, which
        // closes it.
        void let_go() {
            release_watch();
            if (socket) {
                socket->remove_hold(this);
                socket.reset();
            }
        }
        void release_watch() {
            if (watch.is_open()) {
                try {
                    (void)watch.release();  // the socket is the transport's
                } catch (...) {
                }
            }
        }
        // Watching `direct`'s socket; false when this loop cannot.
        bool watches(const detail::DirectReader& direct, error_code& ec) {
            if (watch.is_open() && reader == direct.serial) return true;
            let_go();
            auto held = direct.socket();
            watch.assign(held->fd(), ec);
            if (ec) return false;
            held->add_hold(this);
            socket = std::move(held);
            reader = direct.serial;
            return true;
        }
        asio::posix::stream_descriptor watch;
        // Held while the watch has it: the connection may go, on another thread, meanwhile.
        std::shared_ptr<const detail::SocketHandle> socket;
        std::uint64_t reader = 0;  // whose socket
        bool reading = false;
        std::mutex mutex;
        bool busy = true;  // a call runs on the loop (made within one)
    };

    // The watch the loop of the calling thread's blocking task keeps; null when none can be
    // kept here.
    static Parked* parked_watch(const runtime::Executor& ex) {
        auto* keeper = runtime::detail::loop_keeper();
        if (!keeper) return nullptr;
        if (!*keeper) *keeper = std::make_unique<Parked>(ex);
        auto* parked = dynamic_cast<Parked*>(keeper->get());
        return parked && parked->watch.get_executor() == ex ? parked : nullptr;
    }

    // How a caller's turn at the role ends (await_reply): it holds the role on its thread and
    // reads and handles messages until the call is settled, its own reply or otherwise
    // (Settled), until it has to wait for it otherwise (Behind: a loop error for the loop to
    // report, no watch of the socket here, or an end that another thread's close has not settled
    // the entry for yet), or until its task paused and the role went on (Revoked). A cancelled
    // wait (its deadline, an interrupt) leaves as a cancellation.
    enum class Read { Settled, Behind, Revoked };

    // A loop error a caller met while it read: the receive loop reports it.
    void stash_loop_error(Error error) {
        std::lock_guard lock(role.mutex);
        role.loop_errors.push_back(std::move(error));
    }

    Task<Result<Json>> call_on(std::shared_ptr<Session::Core> core, std::string session, std::string method,
                               Json params, std::chrono::milliseconds limit = {}) {
        auto sent = send(core, session, std::move(method), std::move(params), limit);
        if (!sent) co_return std::unexpected(sent.error());
        co_return co_await await_reply(shared_from_this(), std::move(*sent));
    }

    // -- request limits

    void arm(std::uint64_t id) {
        bool start = false, sooner = false;
        {
            std::lock_guard lock(sweep_mutex);
            const auto at = dispatcher.arm(id);
            if (!sweeping)
                start = sweeping = true;
            else
                sooner = at && sweep_at && *at < *sweep_at;  // limits differ: this one may come first
        }
        auto open = gate->open();
        if (!open) return;
        if (start) {
            asio::co_spawn(io, sweep_loop(shared_from_this()), asio::detached);
        } else if (sooner) {
            asio::post(io, [self = shared_from_this()] { self->sweep_timer->cancel(); });
        }
    }

    // The next limit to wait for; none (and the sweeper idle) when nothing is pending.
    std::optional<runtime::Deadline::Clock::time_point> sweep() {
        std::lock_guard lock(sweep_mutex);
        auto next = dispatcher.expire_due();
        if (!next || closed) sweeping = false;
        sweep_at = closed ? std::nullopt : next;
        return sweep_at;
    }

    // Loops in these coroutines leave by break, never by co_return (g++ 12 mis-destroys loop
    // locals on such exits).
    static Task<void> sweep_loop(std::shared_ptr<Impl> self) {
        for (;;) {
            auto at = self->sweep();
            if (!at) break;
            self->sweep_timer->expires_at(*at);
            co_await self->sweep_timer->async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    // -- ending

    void shutdown() {
        if (closed.exchange(true)) return;
        std::shared_ptr<detail::Transport> t;
        {
            std::lock_guard lock(transport_mutex);
            t = transport;
        }
        if (t) t->close();
        dispatcher.close(Error::make(Error::Kind::Closed, kConnectionClosed));
        auto cores = registry.remove_all();
        router.end_all();
        for (const auto& core : cores) core->let_go();
        if (auto open = gate->open()) asio::post(io, [self = shared_from_this()] { self->sweep_timer->cancel(); });
    }

    // What the connection has of the I/O thread's loop, for a runtime whose loops go (see
    // Runtime::shutdown): a closed connection over a socket of its own can let go of it.
    bool can_let_go_of_loop() {
        if (!closed) return false;
        std::lock_guard lock(transport_mutex);
        return !transport || transport->direct() != nullptr;
    }
    void let_go_of_loop() {
        sweep_timer.reset();
        std::shared_ptr<detail::Transport> t;
        {
            std::lock_guard lock(transport_mutex);
            t = transport;
        }
        if (t) (void)t->let_go_of_loop();
    }

    // The transport open() made, kept unless the connection was closed meanwhile (a cancelled
    // open), in which case it is closed here.
    bool adopt(std::shared_ptr<detail::Transport> t) {
        std::lock_guard lock(transport_mutex);
        if (closed) {
            t->close();
            return false;
        }
        // The request limit starts once the command is on the wire.
        t->on_written([weak = weak_from_this()](std::uint64_t id) {
            if (auto self = weak.lock()) self->arm(id);
        });
        direct = t->direct();
        transport = std::move(t);
        return true;
    }

    void end_session(const std::string& session_id) {
        auto core = registry.remove(session_id);  // marks it ended first
        dispatcher.fail_session(session_id, Error::make(Error::Kind::SessionEnded, kSessionDetached));
        router.end_session(session_id);
        if (!core) return;
        core->state->leave(session_id);
        if (core->state->take_orphaned_dialog()) release_orphaned_dialog(core);
        core->let_go();
        // Its frame sessions cannot outlive it; those who follow them hear of its end.
        auto [observers, children] = detail::cut_tree(*core);
        for (auto& w : children)
            if (auto c = w.lock(); c && !c->ended) end_session(c->id);
        for (auto& o : observers) o->on_end();
    }

    // A frame of `parent` that runs in another process, attached by the browser on its own and
    // held until its set-up is in: the set-up goes out at once, in order, and the frame runs
    // after it, so none of its events is missed.
    void attach_frame(const std::shared_ptr<Session::Core>& parent, const Json& params) {
        const auto sid = text_of(params, "sessionId");
        const auto* info = params.if_contains("targetInfo");
        if (sid.empty() || !info || !info->is_object()) return;
        const auto& target = info->as_object();
        if (text_of(target, "type") != "iframe") {
            // Not a frame: let it run and let it go.
            send_detached(sid, "Runtime.runIfWaitingForDebugger", Json{});
            Json p;
            p["sessionId"] = sid;
            send_detached(parent->id, "Target.detachFromTarget", std::move(p));
            return;
        }
        if (registry.session(sid)) return;
        auto core = std::make_shared<Session::Core>();
        core->conn = weak_from_this();
        core->id = sid;
        core->target_id = text_of(target, "targetId");
        core->main_frame_id = core->target_id;
        core->parent = parent;
        core->setup = parent->setup;
        core->state = parent->state;
        core->part = core->state->join(sid, core->target_id, core->frames, true, text_of(target, "parentFrameId"));
        registry.add(core);
        detail::add_frame_session(*parent, core);
        const auto extra = detail::inherited_frame_setup(parent);
        for (auto& [m, p] : detail::setup_steps(core->setup, false)) (void)send(core, sid, m, std::move(p));
        for (auto& c : extra) (void)send(core, sid, c.method, c.params);
        (void)send(core, sid, "Runtime.runIfWaitingForDebugger", Json{});
    }

    // The renderer of a session being set up is gone: the browser keeps what the set-up asked
    // of it for a renderer that may never come, so the set-up's calls fail now.
    void end_setup(const Session::Core& core) {
        dispatcher.fail_session(core.id, renderer_gone_error(false));
    }

    // Ends a session this client gave up on, at the browser too.
    void discard_session(const std::string& session_id) {
        end_session(session_id);
        Json params;
        params["sessionId"] = session_id;
        send_detached("", "Target.detachFromTarget", std::move(params));
    }

    // -- receiving

    void on_reply(const Call& call, const Json& result) {
        if (!call.session().empty()) {
            if (auto core = registry.session(call.session())) core->state->on_reply(core->part, call.method, result);
            return;
        }
        if (call.method == "Target.getTargets") {
            registry.apply_listing(result.if_contains("targetInfos"));
        } else if (call.method == "Target.createTarget") {
            if (auto id = text_of(result, "targetId"); !id.empty()) registry.add_created(id);
        }
    }

    // `core`: the session's, looked up once by the caller; null for a root event or an unknown
    // session.
    void on_event(const std::shared_ptr<Session::Core>& core, const std::string& session, std::string_view method,
                  const Json& params) {
        if (session.empty()) {
            if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
                if (auto* ti = params.if_contains("targetInfo"); ti && ti->is_object())
                    if (auto t = TargetInfo::from_json(ti->as_object())) registry.upsert(std::move(*t));
            } else if (method == "Target.targetDestroyed") {
                if (auto sid = registry.erase_target(text_of(params, "targetId"))) end_session(*sid);
            } else if (method == "Target.detachedFromTarget") {
                if (auto sid = text_of(params, "sessionId"); !sid.empty()) end_session(sid);
            } else if (method == "Target.targetCrashed") {
                // A session attached after the renderer went never hears of it on its own, and
                // its set-up would wait for that renderer for good.
                for (const auto& c : registry.note_crash(text_of(params, "targetId")))
                    if (c->setting_up) end_setup(*c);
            }
            return;
        }
        // A crash ends the renderer, not the session: the browser keeps it, and a navigation
        // of the page or frame starts a new renderer behind it (Inspector.targetReloadedAfterCrash).
        if (method == "Inspector.detached") {
            end_session(session);
        } else if (method == "Target.attachedToTarget") {
            if (core) attach_frame(core, params);
        } else if (method == "Target.detachedFromTarget") {
            if (auto sid = text_of(params, "sessionId"); !sid.empty() && sid != session) {
                auto frame = registry.session(sid);
                end_session(sid);
                if (frame && core && !core->ended) {
                    std::lock_guard lock(core->tree_mutex);
                    // Frames removed for good never come back: only the latest few are kept.
                    if (core->left_frames.size() >= 64) core->left_frames.erase(core->left_frames.begin());
                    core->left_frames.push_back(frame->target_id);
                }
                // Its document here may have come first.
                if (frame && core && !core->ended) enable_fetch_again(core);
            }
        } else if (core) {
            if (method == "Page.frameNavigated" || method == "Page.frameStoppedLoading")
                refetch_returned_frame(core, params, method == "Page.frameStoppedLoading");
            for (const auto& h : core->state->on_event(core->part, method, params))
                dispatcher.fail_matching(h.session_id, h.matches, h.error_for);
            if (method == "Inspector.targetCrashed" && core->setting_up) end_setup(*core);
            if (core->state->take_orphaned_dialog()) release_orphaned_dialog(core);
        }
    }

    // A frame that left its own process has a document in `parent`'s again, its own session's
    // end and that document in either order. The browser does not put it under the
    // interception `parent` already has: its requests would go by unpaused. Fetch enabled there
    // again, with the same patterns, takes it in; what is paused stays paused.
    void refetch_returned_frame(const std::shared_ptr<Session::Core>& parent, const Json& params, bool loaded) {
        const auto* frame = params.if_contains("frame");
        const auto id = frame && frame->is_object() ? text_of(frame->as_object(), "id") : text_of(params, "frameId");
        {
            std::lock_guard lock(parent->tree_mutex);
            auto& left = parent->left_frames;
            const auto it = std::find(left.begin(), left.end(), id);
            if (it == left.end()) return;
            if (loaded) left.erase(it);
        }
        enable_fetch_again(parent);
    }

    // Read and sent under the page's lock on its frame set-up: a stop or start that changes it
    // meanwhile sends its own Fetch command after this one, never before it.
    void enable_fetch_again(const std::shared_ptr<Session::Core>& parent) {
        auto page = parent;
        while (auto up = page->parent.lock()) page = std::move(up);
        std::lock_guard lock(page->tree_mutex);
        for (const auto& [key, commands] : page->frame_setup)
            for (const auto& c : commands)
                if (c.method == "Fetch.enable") (void)send(parent, parent->id, c.method, c.params);
    }

    // -- a dialog whose frame has gone

    // Chromium's browser process dies when the tab is closed or navigated, or a dialog of it
    // answered, while the browser still counts the dialog of a frame that has gone (a cross-site
    // frame removed while it asks). With Page off, a navigation of the main frame within its
    // document makes the browser let go of that dialog without harm: history.replaceState with
    // the same state and address, in a world of our own, so the page's scripts see nothing of
    // it. Page then goes on as it was set up. Calls of the tab wait meanwhile; should a step
    // fail, Page stays off, on which nothing of the above takes the browser down.
    void release_orphaned_dialog(std::shared_ptr<Session::Core> core) {
        while (auto up = core->parent.lock()) core = std::move(up);
        if (core->ended || closed) return;
        auto held = core->state->release_lock.try_lock();
        if (!held) return;  // a release runs already
        core->state->releasing = true;
        // Out before anything that follows this message.
        auto off = send(core, core->id, "Page.disable", Json{});
        if (!off) {
            core->state->releasing = false;
            return;
        }
        if (auto open = gate->open())
            asio::co_spawn(io, release_dialog(shared_from_this(), core, std::move(*off), std::move(*held)), asio::detached);
    }

    static Task<Result<Json>> own_call(std::shared_ptr<Impl> self, std::shared_ptr<Session::Core> page, std::string method,
                                       Json params) {
        auto sent = self->send(page, page->id, std::move(method), std::move(params));
        if (!sent) co_return std::unexpected(sent.error());
        co_return co_await await_reply(self, std::move(*sent));
    }

    static Task<void> release_dialog(std::shared_ptr<Impl> self, std::shared_ptr<Session::Core> page,
                                     std::shared_ptr<Call> off, runtime::AsyncMutex::Guard held) {
        struct Done {
            Session::Core& page;
            runtime::AsyncMutex::Guard held;
            ~Done() {
                page.state->releasing = false;
                held.unlock();
            }
        } done{*page, std::move(held)};
        if (!co_await await_reply(self, std::move(off))) co_return;
        std::string main = page->frames->main_frame_id();
        if (main.empty()) main = page->target_id;
        // (Parameters are filled member by member: g++ 12 refuses string literals in braced
        // initialisers inside a coroutine.)
        Json world_params;
        world_params["frameId"] = main;
        world_params["worldName"] = std::string("quorvale-dialog-release");
        auto world = co_await own_call(self, page, "Page.createIsolatedWorld", std::move(world_params));
        const auto* context = world ? world->if_contains("executionContextId") : nullptr;
        if (!context) co_return;
        Json moved;
        moved["expression"] = std::string("history.replaceState(history.state, '')");
        moved["contextId"] = *context;
        if (!co_await own_call(self, page, "Runtime.evaluate", std::move(moved))) co_return;
        // One more round trip, so that the browser has taken the renderer's word of it first.
        (void)co_await own_call(self, page, "Page.getNavigationHistory", Json{});
        (void)co_await own_call(self, page, "Page.enable", Json{});
        if (page->lifecycle_events) {
            Json on;
            on["enabled"] = true;
            (void)co_await own_call(self, page, "Page.setLifecycleEventsEnabled", std::move(on));
        }
        // What the page's frames are set up with of Page (file chooser interception) went too.
        std::vector<FrameCommand> again;
        {
            std::lock_guard lock(page->tree_mutex);
            for (const auto& [key, commands] : page->frame_setup)
                for (const auto& c : commands)
                    if (c.method.starts_with("Page.")) again.push_back(c);
        }
        for (auto& c : again) (void)co_await own_call(self, page, c.method, c.params);
    }

    // The reader's parser and the memory a small message is parsed into, reused from one
    // message to the next: what outlives the message (a reply's result, an event's params for
    // its subscribers) is copied out of it. Whoever reads, one at a time.
    alignas(std::max_align_t) unsigned char message_buffer[64 * 1024];
    json::monotonic_resource message_memory{message_buffer, sizeof message_buffer};
    json::parser parser{json::storage_ptr(), message_options()};

    json::value parse(std::string_view text, error_code& ec) {
        if (text.size() <= kPooledMessage) {
            message_memory.release();
            parser.reset(json::storage_ptr(&message_memory));
        } else {
            parser.reset();
        }
        parser.write(text, ec);
        if (ec) return nullptr;
        return parser.release();
    }

    // What of a parsed message outlives it: owned by the heap.
    Json kept(json::object& o) {
        if (o.storage().get() != &message_memory) return std::move(o);
        return Json(o, json::storage_ptr());
    }

    // A reply's result, which goes to one caller: in memory of its own, one block for a small
    // one instead of a block per member and string.
    Json kept_reply(json::object& o) {
        if (o.storage().get() != &message_memory) return std::move(o);
        return Json(o, json::make_shared_resource<ReplyMemory>());
    }

    // One message. A loop error for one that is no protocol message.
    std::optional<Error> handle(std::string_view text) {
        error_code jec;
        json::value v = parse(text, jec);
        if (jec) {
            if (auto fixed = without_lone_surrogates(text)) {
                error_code again;
                v = parse(*fixed, again);
                if (!again) jec = {};
            }
        }
        if (jec) {
            auto error = Error::make(Error::Kind::Decode,
                                     "undecodable message of " + std::to_string(text.size()) + " bytes: " + jec.message());
            if (auto id = top_level_id(text)) {
                if (auto call = dispatcher.take(*id)) {
                    // Its caller learns at once; the loop goes on.
                    detail::Dispatcher::settle(call, std::unexpected(error));
                    return std::nullopt;
                }
            }
            return error;
        }
        const std::size_t size = text.size();
        if (!v.is_object()) return Error::make(Error::Kind::Decode, "message of " + std::to_string(size) + " bytes is not a JSON object");
        auto& msg = v.as_object();
        if (auto* idv = msg.if_contains("id")) {
            std::uint64_t id = 0;
            if (idv->is_uint64()) id = idv->as_uint64();
            else if (idv->is_int64() && idv->as_int64() >= 0) id = static_cast<std::uint64_t>(idv->as_int64());
            else return Error::make(Error::Kind::Decode, "reply of " + std::to_string(size) + " bytes has no valid id");
            auto call = dispatcher.take(id);
            if (!call) return std::nullopt;  // abandoned or detached: dropped
            if (auto* e = msg.if_contains("error")) {
                detail::Dispatcher::settle(call, std::unexpected(reply_error(*e)));
            } else {
                auto* r = msg.if_contains("result");
                // Constructed, not assigned: assigning would copy it into the heap again.
                Result<Json> result(r && r->is_object() ? kept_reply(r->as_object()) : Json());
                on_reply(*call, *result);
                detail::Dispatcher::settle(call, std::move(result));
            }
            return std::nullopt;
        }
        auto* mv = msg.if_contains("method");
        if (!mv || !mv->is_string())
            return Error::make(Error::Kind::Decode, "message of " + std::to_string(size) + " bytes has neither id nor method");
        std::string session = text_of(msg, "sessionId");
        Json none;
        auto* pv = msg.if_contains("params");
        Json& params = pv && pv->is_object() ? pv->as_object() : none;
        const std::string_view method = mv->as_string();
        const auto core = session.empty() ? nullptr : registry.session(session);
        on_event(core, session, method, params);
        // A session the event ended (removed, so marked ended) feeds nobody above it any more.
        std::vector<std::shared_ptr<SessionObserver>> above;
        if (core && !core->ended && !core->parent.expired()) above = detail::observers_above(*core);
        const bool wanted = router.wanted(session, method);
        if (wanted || !above.empty()) {
            Event event{std::move(session), std::string(method), std::make_shared<const Json>(kept(params)),
                        core && core->part ? core->part->crashes.load() : 0};
            if (wanted) router.deliver(event);
            for (auto& o : above) o->on_event(event);
        }
        return std::nullopt;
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
        if (self->direct) {
            result = co_await direct_loop(self);
        } else {
            for (;;) {
                auto message = co_await self->transport->read();
                if (!message) {
                    self->shutdown();
                    break;
                }
                result = self->handle(*message);
                if (result) break;
            }
        }
        closer.done = true;
        co_return result;
    }

    // The receive loop of a plain socket: the messages there are while it holds the role, a
    // loop error a caller met, else a wait for more.
    static Task<std::optional<Error>> direct_loop(std::shared_ptr<Impl> self) {
        auto* direct = self->direct;
        std::optional<Error> result;
        for (;;) {
            bool over = false, yielded = false, handed = false;
            // A loop error a caller met is reported before anything after it is read.
            result = self->take_loop_error();
            if (result) break;
            if (self->loop_begin()) {
                for (;;) {
                    // A caller that waits for the role gets it between two messages.
                    if (self->role.wanted.load()) {
                        yielded = true;
                        break;
                    }
                    auto message = direct->buffered();
                    if (!message) {
                        const auto got = direct->ended() ? detail::DirectReader::Fill::Ended : direct->fill();
                        if (got == detail::DirectReader::Fill::Data) continue;
                        over = got == detail::DirectReader::Fill::Ended;
                        break;
                    }
                    result = self->handle(*message);
                    if (result) break;
                }
                handed = self->loop_end();
            }
            if (!result) result = self->take_loop_error();
            if (result) break;
            // Given up for callers that no longer wanted it: the socket may hold what was not
            // read yet, and its readiness was taken already, so no wait would see it.
            if (yielded && !handed && !over && !self->closed) continue;
            if (over || self->closed || !co_await direct->loop_wait()) {
                self->shutdown();
                break;
            }
        }
        co_return result;
    }

    bool loop_begin() {
        std::lock_guard lock(role.mutex);
        if (role.caller || role.loop_busy) return false;
        role.loop_busy = true;
        return true;
    }

    // True when a caller took the role.
    bool loop_end() {
        std::shared_ptr<Call> next;
        {
            std::lock_guard lock(role.mutex);
            role.loop_busy = false;
            if (!role.waiting.empty()) next = pass_role_locked();
        }
        if (!next) return false;
        wake(*next);
        return true;
    }

    std::optional<Error> take_loop_error() {
        std::lock_guard lock(role.mutex);
        if (role.loop_errors.empty()) return std::nullopt;
        auto e = std::move(role.loop_errors.front());
        role.loop_errors.pop_front();
        return e;
    }
};

// ---------------------------------------------------------------- discovery and open

namespace {

template <class T>
Task<void> fill_and_wake(Task<T> task, std::shared_ptr<runtime::detail::Slot<T>> slot, runtime::detail::Waiter done) {
    co_await runtime::detail::fill_slot(std::move(task), slot);
    done.wake();
}

// Runs `task` on the connection's I/O thread and awaits it. Not linked to the caller's
// cancellation (Asio's cross-executor forwarding can outlive its target); cancelling the
// caller closes the connection instead, which ends the task.
template <class T>
Task<T> on_io(std::shared_ptr<Connection::Impl> impl, Task<T> task) {
    auto slot = std::make_shared<runtime::detail::Slot<T>>();
    runtime::detail::Waiter done;
    {
        auto open = impl->gate->open();
        if (!open) throw boost::system::system_error(asio::error::operation_aborted);  // the loop has gone
        asio::co_spawn(impl->io, fill_and_wake(std::move(task), slot, done), asio::detached);
    }
    try {
        co_await done.wait();
    } catch (...) {
        impl->shutdown();
        throw;
    }
    if (slot->error) std::rethrow_exception(slot->error);
    co_return slot->take();
}

bool settled(Call& call) {
    std::lock_guard lock(call.mutex);
    return call.result.has_value();
}

// Connects, then reads inline (nobody pumps yet) until the start-up replies are in.
Task<Result<void>> start_up(std::shared_ptr<Connection::Impl> impl, EndpointUrl u) {
    auto transport = co_await detail::connect_transport(impl->io, u);
    if (!transport) co_return std::unexpected(transport.error());
    if (!impl->adopt(std::move(*transport))) co_return fail(Error::Kind::Closed, kConnectionClosed);
    auto discover_targets = impl->send(nullptr, "", "Target.setDiscoverTargets", Json{{"discover", true}});
    if (!discover_targets) co_return std::unexpected(discover_targets.error());
    auto list = impl->send(nullptr, "", "Target.getTargets", Json{});
    if (!list) co_return std::unexpected(list.error());
    bool lost = false;
    while (!settled(**discover_targets) || !settled(**list)) {
        auto message = co_await impl->transport->read();
        if (!message) {
            lost = true;
            break;
        }
        (void)impl->handle(*message);  // a loop error is not ours to report yet
    }
    if (lost) {
        impl->shutdown();
        co_return fail(Error::Kind::Connect, "connection closed during start-up");
    }
    std::optional<Error> refused;
    for (auto* c : {&*discover_targets, &*list}) {
        std::lock_guard lock((*c)->mutex);
        if (!*(*c)->result) {
            refused = (*c)->result->error();
            break;
        }
    }
    if (refused) co_return std::unexpected(std::move(*refused));
    co_return Result<void>{};
}

}  // namespace

Task<Result<std::string>> Connection::discover(std::string endpoint) {
    auto u = parse_endpoint(endpoint);
    if (!u) co_return fail(Error::Kind::Invalid, "invalid DevTools endpoint address: " + endpoint);
    if (u->websocket) co_return endpoint;
    auto body = co_await detail::http_get(*u, "/json/version");
    if (!body) co_return std::unexpected(body.error());
    error_code jec;
    auto v = json::parse(*body, jec);
    if (jec || !v.is_object()) co_return fail(Error::Kind::Connect, "invalid /json/version reply from " + u->host_header);
    auto ws = text_of(v.as_object(), "webSocketDebuggerUrl");
    if (ws.empty()) co_return fail(Error::Kind::Connect, "no webSocketDebuggerUrl in /json/version of " + u->host_header);
    auto named = parse_endpoint(ws);
    if (!named || !named->websocket) co_return fail(Error::Kind::Connect, "invalid WebSocket URL: " + ws);
    // Only the path is the reply's: the WebSocket opens where the address was reached, with TLS
    // when it was. The browser builds the URL from the Host it was asked under and always names
    // ws://, so behind a forwarder or a TLS proxy its host, port and scheme lead elsewhere; and a
    // reply must not move the connection to another peer or out of TLS.
    co_return std::string(u->tls ? "wss://" : "ws://") + u->host_header + named->target;
}

Task<Result<Connection>> Connection::open(std::shared_ptr<runtime::Runtime> rt, std::string endpoint,
                                          ConnectOptions options) {
    if (!rt) co_return fail(Error::Kind::Invalid, "no runtime");
    auto ws_url = co_await discover(endpoint);
    if (!ws_url) co_return std::unexpected(ws_url.error());
    auto u = parse_endpoint(*ws_url);
    if (!u || !u->websocket) co_return fail(Error::Kind::Connect, "invalid WebSocket URL: " + *ws_url);
    auto impl = std::make_shared<Impl>(rt, options);
    impl->url = *ws_url;
    rt->add_loop_user({[weak = std::weak_ptr<Impl>(impl)] {
                           auto self = weak.lock();
                           return !self || self->can_let_go_of_loop();
                       },
                       [weak = std::weak_ptr<Impl>(impl)] {
                           if (auto self = weak.lock()) self->let_go_of_loop();
                       }});
    auto r = co_await on_io(impl, start_up(impl, *u));
    if (!r) {
        impl->shutdown();
        co_return std::unexpected(r.error());
    }
    co_return Connection(std::move(impl));
}

// ---------------------------------------------------------------- connection API

Task<Result<Json>> Connection::call(std::string session_id, std::string method, Json params) const {
    if (!impl_) co_return fail(Error::Kind::Closed, kConnectionClosed);
    std::shared_ptr<Session::Core> core;
    if (!session_id.empty()) core = impl_->registry.session(session_id);
    co_return co_await impl_->call_on(std::move(core), std::move(session_id), std::move(method), std::move(params));
}

EventStream Connection::subscribe(std::string session_id, std::vector<std::string> methods) const {
    if (!impl_) {
        EventStream q;
        q.close();
        return q;
    }
    if (session_id.empty()) return impl_->router.subscribe(session_id, methods, nullptr);
    auto core = impl_->registry.session(session_id);
    if (!core) {
        EventStream q;
        q.close();
        return q;
    }
    return impl_->router.subscribe(session_id, methods, &core->ended);
}

Task<std::optional<Error>> Connection::pump() const {
    if (!impl_ || impl_->closed) co_return std::nullopt;
    co_return co_await on_io(impl_, Impl::read_loop(impl_));
}

void Connection::close() const {
    if (impl_) impl_->shutdown();
}

bool Connection::closed() const { return !impl_ || impl_->closed; }

const std::string& Connection::ws_url() const {
    static const std::string none;
    return impl_ ? impl_->url : none;
}

std::shared_ptr<runtime::Runtime> Connection::runtime() const { return impl_ ? impl_->rt : nullptr; }

std::vector<TargetInfo> Connection::targets() const { return impl_ ? impl_->registry.targets() : std::vector<TargetInfo>{}; }

bool Connection::any_target(const std::function<bool(const TargetInfo&)>& match) const {
    return impl_ && impl_->registry.any_target(match);
}

std::optional<TargetInfo> Connection::target(const std::string& target_id) const {
    if (!impl_) return std::nullopt;
    return impl_->registry.target(target_id);
}

std::uint64_t Connection::sent_count(std::string_view method) const {
    if (!impl_) return 0;
    std::lock_guard lock(impl_->sent_mutex);
    if (method.empty()) return impl_->sent_total;
    auto it = impl_->sent_by_method.find(method);
    return it == impl_->sent_by_method.end() ? 0 : it->second;
}

std::size_t Connection::pending_count() const { return impl_ ? impl_->dispatcher.pending() : 0; }

std::size_t Connection::subscription_count() const { return impl_ ? impl_->router.subscription_count() : 0; }

std::size_t Connection::observer_count() const {
    if (!impl_) return 0;
    std::size_t n = impl_->router.observer_count();
    for (const auto& core : impl_->registry.sessions()) {
        std::lock_guard lock(core->tree_mutex);
        for (const auto& o : core->frame_observers) n += !o->expired();
    }
    return n;
}

std::size_t Connection::held_subscriptions() const {
    if (!impl_) return 0;
    std::size_t n = impl_->router.held_count();
    for (const auto& core : impl_->registry.sessions()) {
        std::lock_guard lock(core->tree_mutex);
        n += core->frame_observers.size();
    }
    return n;
}

std::uint64_t Connection::commands_sent() const { return sent_count(); }

namespace {

// The reply of a browser command that makes something (a session, a tab). Given up before the
// reply (a time-out, Ctrl-C), what the browser makes after all is handed to `undo` once its
// reply comes, so that it does not stay behind for nobody.
Task<Result<Json>> reply_or_undo(std::shared_ptr<Connection::Impl> impl, std::string method, Json params,
                                 void (*undo)(Connection::Impl&, const Json&)) {
    auto sent = impl->send(nullptr, "", method, std::move(params));
    if (!sent) co_return std::unexpected(sent.error());
    struct Orphan {
        std::shared_ptr<Connection::Impl> impl;
        std::shared_ptr<Call> call;
        void (*undo)(Connection::Impl&, const Json&);
        bool armed = true;
        ~Orphan() {
            if (!armed) return;
            std::weak_ptr<Connection::Impl> weak = impl;
            impl->dispatcher.abandon(call, [weak, undo = undo](Result<Json> r) {
                auto self = weak.lock();
                if (self && r) undo(*self, *r);
            });
        }
    } orphan{impl, *sent, undo};
    co_await orphan.call->waiter.wait();
    orphan.armed = false;
    std::lock_guard l(orphan.call->mutex);
    co_return orphan.call->take_result();
}

// Target.attachToTarget (flatten): the new session's id. Given up before the reply, the session
// the browser makes after all is detached again.
Task<Result<std::string>> attach_to_target(std::shared_ptr<Connection::Impl> impl, std::string target_id) {
    Json params;
    params["targetId"] = target_id;
    params["flatten"] = true;
    auto attached = co_await reply_or_undo(std::move(impl), "Target.attachToTarget", std::move(params),
                                           [](Connection::Impl& self, const Json& r) {
                                               if (auto sid = text_of(r, "sessionId"); !sid.empty()) self.discard_session(sid);
                                           });
    if (!attached) {
        if (attached.error().kind == Error::Kind::Protocol &&
            attached.error().message.find("No target with given id found") != std::string::npos)
            co_return fail(Error::Kind::NotFound, kTargetNotFound);
        co_return std::unexpected(attached.error());
    }
    auto sid = text_of(*attached, "sessionId");
    if (sid.empty()) co_return fail(Error::Kind::Decode, "Target.attachToTarget gave no sessionId");
    co_return sid;
}

}  // namespace

void Connection::send_detached(const std::string& session_id, std::string method, Json params) const {
    if (impl_) impl_->send_detached(session_id, std::move(method), std::move(params));
}

Task<Result<Json>> Connection::create_target(Json params) const {
    if (!impl_) co_return fail(Error::Kind::Closed, kConnectionClosed);
    co_return co_await reply_or_undo(impl_, "Target.createTarget", std::move(params), [](Connection::Impl& self, const Json& r) {
        if (auto id = text_of(r, "targetId"); !id.empty()) {
            Json close;
            close["targetId"] = std::move(id);
            self.send_detached("", "Target.closeTarget", std::move(close));
        }
    });
}

Task<Result<Json>> Connection::create_browser_context() const {
    if (!impl_) co_return fail(Error::Kind::Closed, kConnectionClosed);
    co_return co_await reply_or_undo(impl_, "Target.createBrowserContext", Json{}, [](Connection::Impl& self, const Json& r) {
        if (auto id = text_of(r, "browserContextId"); !id.empty()) {
            Json dispose;
            dispose["browserContextId"] = std::move(id);
            self.send_detached("", "Target.disposeBrowserContext", std::move(dispose));
        }
    });
}

namespace {

// The session's set-up: every step goes out at once, then the replies are awaited together.
// Notes on the session what the replies tell (lifecycle events, the frame tree, the main frame).
Task<Result<void>> set_up(std::shared_ptr<Connection::Impl> impl, std::shared_ptr<Session::Core> core) {
    std::vector<std::shared_ptr<Call>> calls;
    std::optional<Error> failure;
    for (auto& [m, p] : detail::setup_steps(core->setup, true)) {
        auto s = impl->send(core, core->id, m, std::move(p));
        if (!s) {
            failure = s.error();
            break;
        }
        calls.push_back(std::move(*s));
    }
    // The renderer went before the session could hear of it, or while the steps went out.
    const auto gone = [&] {
        return core->part->crashes > 0 || impl->registry.crashes(core->target_id) > core->crashes_before;
    };
    if (gone()) impl->end_setup(*core);
    for (auto& c : calls) {
        auto r = co_await Connection::Impl::await_reply(impl, c);
        if (c->method == "Page.setLifecycleEventsEnabled") core->lifecycle_events = r.has_value();
        if (c->method == "Page.getFrameTree" && r) core->frame_tree = *r;
        // Without frame sessions the page still works; its cross-process frames do not.
        if (!r && !failure && c->method != "Target.setAutoAttach") failure = r.error();
    }
    if (gone()) co_return fail(renderer_gone_error(false));
    if (failure) co_return std::unexpected(*failure);
    core->main_frame_id = core->part->main_frame_id;
    co_return Result<void>{};
}

}  // namespace

Task<Result<Session>> Connection::attach(std::string target_id, SessionSetup setup, bool created) const {
    auto impl = impl_;
    if (!impl || impl->closed) co_return fail(Error::Kind::Closed, kConnectionClosed);
    if (!impl->registry.has_target(target_id)) co_return fail(Error::Kind::NotFound, kTargetNotFound);
    if (auto core = impl->registry.published(target_id)) co_return Session(core);
    // One attach per target at a time; other targets go on meanwhile.
    auto lock = impl->registry.attach_lock(target_id);
    auto guard = co_await lock->lock();
    if (impl->closed) co_return fail(Error::Kind::Closed, kConnectionClosed);
    if (auto core = impl->registry.published(target_id)) co_return Session(core);

    const std::uint64_t crashes_before = created ? 0 : impl->registry.crashes(target_id);
    auto sid = co_await attach_to_target(impl, target_id);
    if (!sid) co_return std::unexpected(sid.error());
    auto core = std::make_shared<Session::Core>();
    core->conn = impl;
    core->id = *sid;
    core->target_id = target_id;
    core->setup = setup;
    core->setting_up = true;
    core->crashes_before = crashes_before;
    core->state = std::make_shared<detail::SessionState>();
    core->part = core->state->join(core->id, target_id, core->frames, false);
    impl->registry.add(core);  // routable: the set-up's replays are seen
    // Failed or given up before the set-up finished: nothing stays, here or at the browser.
    struct Undo {
        std::shared_ptr<Impl> impl;
        std::string sid;
        bool armed = true;
        ~Undo() {
            if (armed) impl->discard_session(sid);
        }
    } undo{impl, *sid};
    if (impl->closed) co_return fail(Error::Kind::Closed, kConnectionClosed);
    if (auto ready = co_await set_up(impl, core); !ready) co_return std::unexpected(ready.error());
    core->setting_up = false;
    impl->registry.publish(core);
    if (core->ended) co_return fail(Error::Kind::SessionEnded, kSessionDetached);
    undo.armed = false;
    co_return Session(core);
}

Session Connection::attached(const std::string& target_id) const {
    if (!impl_) return {};
    return Session(impl_->registry.published(target_id));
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
bool Session::crashed() const { return core_ && !core_->ended && core_->part && core_->part->crashed; }
std::uint64_t Session::crash_count() const { return core_ && core_->part ? core_->part->crashes.load() : 0; }
std::string Session::main_frame_id() const { return core_ ? core_->main_frame_id : std::string(); }
std::optional<Json> Session::take_setup_frame_tree() const {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->setup_mutex);
    auto tree = std::move(core_->frame_tree);
    core_->frame_tree.reset();
    return tree;
}
std::shared_ptr<FrameRegistry> Session::frames() const { return core_ ? core_->frames : nullptr; }
bool Session::setup_lifecycle_events() const { return core_ && core_->lifecycle_events; }

bool Session::scripts_disabled() const { return core_ && core_->setup.scripts_disabled; }

std::shared_ptr<void> Session::keep(const std::string& key, const std::function<std::shared_ptr<void>()>& make) const {
    if (!core_) return make();
    auto find = [&]() -> std::shared_ptr<void> {
        std::lock_guard lock(core_->kept_mutex);
        for (const auto& [k, v] : core_->kept)
            if (k == key) return v;
        return nullptr;
    };
    if (auto v = find()) return v;
    // Made outside the map's lock: the receive loop lets go of the map, and making may wait
    // for the receive loop.
    std::lock_guard making(core_->keep_making);
    if (auto v = find()) return v;
    auto made = make();
    std::lock_guard lock(core_->kept_mutex);
    if (!core_->ended) core_->kept.emplace_back(key, made);
    return made;
}

std::optional<OpenDialog> Session::dialog() const { return core_ ? core_->state->dialog() : std::nullopt; }

std::optional<OpenDialog> Session::holding_dialog() const {
    return core_ ? core_->state->holding_dialog(core_->id) : std::nullopt;
}

std::optional<OpenDialog> Session::unload_dialog() const { return core_ ? core_->state->unload_dialog() : std::nullopt; }

void Session::set_dialog_gate(bool on) const {
    if (core_) core_->state->set_dialog_gate(on);
}

Connection Session::connection() const { return core_ ? Connection(core_->conn.lock()) : Connection(); }

Task<Result<Json>> Session::call(Method method, Json params) const {
    return call_with_limit(std::move(method), std::move(params), {});
}

Task<Result<Json>> Session::call_with_limit(Method method, Json params, std::chrono::milliseconds limit) const {
    return Connection::Impl::await_reply(nullptr, nullptr,
                                         Connection::Impl::Request{core_, std::move(method), std::move(params), limit});
}

void Session::send_detached(std::string method, Json params) const {
    if (!core_ || core_->ended) return;
    if (auto impl = core_->conn.lock()) impl->send_detached(core_->id, std::move(method), std::move(params));
}

void Session::release_object(std::string object_id) const {
    if (object_id.empty()) return;
    Json params;
    params["objectId"] = std::move(object_id);
    send_detached("Runtime.releaseObject", std::move(params));
}

EventStream Session::subscribe(std::vector<std::string> methods, std::uint64_t* crashes) const {
    auto impl = core_ ? core_->conn.lock() : nullptr;
    if (!impl) {
        if (crashes) *crashes = crash_count();
        EventStream q;
        q.close();
        return q;
    }
    return impl->router.subscribe(core_->id, methods, &core_->ended, core_->part ? &core_->part->crashes : nullptr,
                                  crashes);
}

void Session::observe(std::shared_ptr<SessionObserver> observer) const {
    auto impl = core_ ? core_->conn.lock() : nullptr;
    if (impl && impl->router.observe(core_->id, observer, &core_->ended)) return;
    if (observer) observer->on_end();
}

std::uint64_t Session::document_epoch() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->part->doc_mutex);
    return core_->part->doc_epoch;
}

Task<Result<std::int64_t>> Session::ensure_document() const {
    if (!core_) co_return fail(Error::Kind::SessionEnded, kSessionDetached);
    auto part = core_->part;
    auto known = [&]() -> std::int64_t {
        std::lock_guard lock(part->doc_mutex);
        return part->doc_valid ? part->doc_root : 0;
    };
    if (auto root = known()) co_return root;
    auto guard = co_await part->doc_flight.lock();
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

}  // namespace quorvale::platform::cdp
