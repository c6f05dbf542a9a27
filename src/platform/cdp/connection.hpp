#pragma once
// One WebSocket to a browser's DevTools endpoint: commands, replies, events, flattened target
// sessions and the target registry.
//
// Reading: open() reads inline until its own start-up replies arrive; afterwards pump() (the
// browser's event loop task) reads, except that over a plain socket a caller blocked on a
// command (Runtime::block_on) reads the socket itself while nobody else does, until its own
// reply is in, so that a round trip costs it one wake-up. One reader at a time, whoever it is,
// handles every message in arrival order. Replies are routed by id, events by (session id,
// method) to every current subscriber; registry updates of a message are applied before any
// later reply completes. SessionObserver callbacks run on whichever thread reads.

#include "platform/cdp/error.hpp"
#include "platform/cdp/event.hpp"
#include "platform/cdp/session.hpp"
#include "platform/cdp/target_info.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvale::platform::cdp {

struct ConnectOptions {
    // The client's own limit for one unanswered command, armed once the command is written.
    std::chrono::milliseconds request_timeout{30000};
};

class Connection {
public:
    Connection() = default;
    explicit operator bool() const { return impl_ != nullptr; }

    // endpoint: a ws:// or wss:// URL used as is; http(s)://host:port[/...] asked for its
    // webSocketDebuggerUrl at /json/version, whose path is then opened at that host and port
    // (wss:// for https); host:port as http://host:port; a bare port N as
    // http://127.0.0.1:N. Sends Target.setDiscoverTargets{discover:true} and seeds the target
    // registry with Target.getTargets. Not bounded here: the caller bounds it.
    static Task<Result<Connection>> open(std::shared_ptr<runtime::Runtime> rt, std::string endpoint,
                                         ConnectOptions options = {});

    // The WebSocket URL of an endpoint (the discovery step of open()).
    static Task<Result<std::string>> discover(std::string endpoint);

    // One command on a session (empty id: the browser root). Abandoning it (cancellation, e.g.
    // by runtime::with_timeout) removes its pending entry; a late reply is dropped.
    Task<Result<Json>> call(std::string session_id, std::string method, Json params = {}) const;

    // Every later event of these methods on the session, in arrival order, in one queue. Takes
    // effect before it returns and covers all methods or none. Dropping the queue unsubscribes.
    EventStream subscribe(std::string session_id, std::vector<std::string> methods) const;

    // Runs the receive loop until the next loop error (returned: an undecodable frame or bad
    // JSON, described by size and parser message, also one a reading caller met, before anything
    // after it is read) or the end of the connection (nullopt). Cancelling it closes the
    // connection.
    Task<std::optional<Error>> pump() const;

    // Closes the socket: pending calls fail with "connection closed", streams end, later calls
    // fail at once. Idempotent, any thread.
    void close() const;
    bool closed() const;

    const std::string& ws_url() const;
    std::shared_ptr<runtime::Runtime> runtime() const;

    // Target registry.
    std::vector<TargetInfo> targets() const;
    std::optional<TargetInfo> target(const std::string& target_id) const;
    // Whether a known target matches, without copying the registry: `match` runs under its lock,
    // so it takes no lock and calls nothing of the connection.
    bool any_target(const std::function<bool(const TargetInfo&)>& match) const;

    // The target's session, attaching (flatten) and setting it up when it has none.
    // Unknown target: NotFound "Requested value not found.". A renderer that goes before the
    // set-up has finished fails it with Crashed; `created`: the target was made for this
    // attach, so any crash of its renderer so far counts.
    Task<Result<Session>> attach(std::string target_id, SessionSetup setup = {}, bool created = false) const;
    // The target's session if it has one set up; an empty Session otherwise. Attaches nothing.
    Session attached(const std::string& target_id) const;

    // Root calls as a Session-like convenience.
    Task<Result<Json>> call_root(std::string method, Json params = {}) const {
        return call(std::string(), std::move(method), std::move(params));
    }
    // Sends on a session (empty id: the browser root) without waiting; the reply is dropped.
    void send_detached(const std::string& session_id, std::string method, Json params = {}) const;
    // Target.createTarget: its reply. Given up before the reply (a time-out, Ctrl-C), the target
    // the browser makes after all is closed again.
    Task<Result<Json>> create_target(Json params) const;
    // Target.createBrowserContext: its reply. Given up before the reply, the context the browser
    // makes after all is disposed again.
    Task<Result<Json>> create_browser_context() const;

    std::size_t pending_count() const;       // unanswered calls (for tests)
    // Commands written so far, of one method or (empty) of all (for tests and benchmarks).
    std::uint64_t sent_count(std::string_view method = {}) const;
    std::size_t subscription_count() const;  // live event subscriptions, per method (for tests)
    std::size_t observer_count() const;      // live session and frame observers (for tests)
    // Event queues and observers the connection keeps, those already gone included (for tests).
    std::size_t held_subscriptions() const;
    std::uint64_t commands_sent() const;     // sent_count() of all methods

    struct Impl;

private:
    friend class Session;
    explicit Connection(std::shared_ptr<Impl> i) : impl_(std::move(i)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace quorvale::platform::cdp
