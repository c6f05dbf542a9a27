#pragma once
// What a Connection shares among its copies, private to the client. It composes the units: the
// transport (socket and framing), the dispatcher (calls by id, with their request limits), the
// event router (events to subscribers) and the registry (targets and sessions); what a session's
// events and replies tell of its frames, documents and dialogs is its session state's concern.
//
// Whoever reads (the receive loop, or a caller in the reader role) handles one message at a
// time: registry and session state updates first, then the reply or the event, so nothing
// completes before an earlier message was applied.
//
// Its work lives in units of one concern each: sending (send.cpp), the wait for a reply
// (reply_wait.cpp), the reader role (reader_role.cpp), receiving and routing (receive.cpp),
// attaching and the frame-session tree (attach.cpp), the release of a dialog whose frame has
// gone (dialog_release.cpp), and opening and ending (connection.cpp).

#include "platform/cdp/connection.hpp"
#include "platform/cdp/dispatcher.hpp"
#include "platform/cdp/message.hpp"
#include "platform/cdp/reader_role.hpp"
#include "platform/cdp/registry.hpp"
#include "platform/cdp/router.hpp"
#include "platform/cdp/transport.hpp"
#include "platform/runtime/loop_gate.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvale::platform::cdp {

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
    Impl(std::shared_ptr<runtime::Runtime> r, ConnectOptions o);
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
    detail::RequestLimits limits{dispatcher, io, gate};
    detail::EventRouter router;
    detail::Registry registry;
    std::atomic<bool> closed{false};
    detail::Role role;
    detail::MessageParser parser;  // the reader's, one at a time

    // Commands written, by method (for tests and benchmarks).
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::mutex sent_mutex;
    std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>> sent_by_method;
    std::uint64_t sent_total = 0;

    // A Session on `core` (its constructor is the connection's).
    static Session session(std::shared_ptr<Session::Core> core) { return Session(std::move(core)); }

    // -- sending (send.cpp)

    void count_sent(std::string_view method);
    enum class Written { Sent, Closed, TooLarge };
    // Writes the command from the calling thread's own buffer; `token` as Transport::send.
    Written write(std::uint64_t id, const std::string& session, std::string_view method, const Json& params,
                  std::uint64_t token);
    // A tracked command: its entry, made before it is written. Fails when the connection is
    // closed or when a dialog of the session holds it back.
    Result<std::shared_ptr<detail::Call>> send(const std::shared_ptr<Session::Core>& core, const std::string& session,
                                               Method method, Json params, std::chrono::milliseconds limit = {});
    // Without an entry: the reply is dropped when it comes.
    void send_detached(const std::string& session, std::string method, Json params);
    Task<Result<Json>> call_on(std::shared_ptr<Session::Core> core, std::string session, std::string method,
                               Json params, std::chrono::milliseconds limit = {});

    // -- the wait for a reply (reply_wait.cpp)

    // A session's command, sent once its task runs (Session::call_with_limit).
    struct Request {
        std::shared_ptr<Session::Core> core;
        Method method;
        Json params;
        std::chrono::milliseconds limit{0};
    };
    // The reply to `call`, or, with a request, to the command it sends first: in one coroutine,
    // one frame per command.
    static Task<Result<Json>> await_reply(std::shared_ptr<Impl> self, std::shared_ptr<detail::Call> call,
                                          std::optional<Request> request = std::nullopt);
    // The reply of a browser command that makes something (a session, a tab). Given up before
    // the reply (a time-out, Ctrl-C), what the browser makes after all is handed to `undo` once
    // its reply comes, so that it does not stay behind for nobody.
    using Undo = void (*)(Impl&, const Json&);
    static Task<Result<Json>> reply_or_undo(std::shared_ptr<Impl> self, std::string method, Json params, Undo undo);

    // -- the reader role (reader_role.cpp)

    bool take_role(const std::shared_ptr<detail::Call>& call, bool again);
    void pause_turn(detail::Turn& turn);
    void resume_turn(detail::Turn& turn);
    std::shared_ptr<detail::Call> pass_role_locked();
    void leave_role(const std::shared_ptr<detail::Call>& call);
    // A loop error a caller met while it read: the receive loop reports it.
    void stash_loop_error(Error error);
    bool loop_begin();
    // True when a caller took the role.
    bool loop_end();
    std::optional<Error> take_loop_error();

    // -- receiving (receive.cpp)

    // One message. A loop error for one that is no protocol message.
    std::optional<Error> handle(std::string_view text);
    std::optional<Error> handle_reply(Json& message, const boost::json::value& id, std::size_t size);
    void handle_event(Json& message, std::string_view method);
    void on_reply(const detail::Call& call, const Json& result);
    // `core`: the session's, looked up once by the caller; null for a root event or an unknown
    // session.
    void on_event(const std::shared_ptr<Session::Core>& core, const std::string& session, std::string_view method,
                  const Json& params);
    void on_root_event(std::string_view method, const Json& params);
    static Task<std::optional<Error>> read_loop(std::shared_ptr<Impl> self);
    static Task<std::optional<Error>> direct_loop(std::shared_ptr<Impl> self);

    // -- attaching and the frame-session tree (attach.cpp)

    void end_session(const std::string& session_id);
    void attach_frame(const std::shared_ptr<Session::Core>& parent, const Json& params);
    void end_setup(const Session::Core& core);
    void discard_session(const std::string& session_id);
    // A frame session below `parent` detached (null `parent`: an unknown session's).
    void on_frame_detached(const std::shared_ptr<Session::Core>& parent, const std::string& frame_session);
    void refetch_returned_frame(const std::shared_ptr<Session::Core>& parent, const Json& params, bool loaded);
    void enable_fetch_again(const std::shared_ptr<Session::Core>& parent);

    // -- a dialog whose frame has gone (dialog_release.cpp)

    void release_orphaned_dialog(std::shared_ptr<Session::Core> core);

    // -- opening and ending (connection.cpp)

    void shutdown();
    // What the connection has of the I/O thread's loop, for a runtime whose loops go (see
    // Runtime::shutdown): a closed connection over a socket of its own can let go of it.
    bool can_let_go_of_loop();
    void let_go_of_loop();
    // The transport open() made, kept unless the connection was closed meanwhile (a cancelled
    // open), in which case it is closed here.
    bool adopt(std::shared_ptr<detail::Transport> t);
};

}  // namespace quorvale::platform::cdp
