#pragma once
// Handles of a browser (root session and, when launched, its process) and of its pages.

#include "platform/cdp/connection.hpp"
#include "platform/cdp/launch_config.hpp"
#include "platform/cdp/launcher.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvale::platform::cdp {

// A page target's handle: its set-up session. Copies share it; releasing a handle never
// detaches the session.
class PageHandle {
public:
    PageHandle() = default;
    explicit PageHandle(Session s) : session_(std::move(s)) {}

    const Session& session() const { return session_; }
    const std::string& session_id() const { return session_.id(); }
    const std::string& target_id() const { return session_.target_id(); }
    Connection connection() const { return session_.connection(); }

    Task<Result<Json>> call(Method method, Json params = {}) const {
        return session_.call(std::move(method), std::move(params));
    }
    // With a request limit of at least `limit` (see Session::call_with_limit).
    Task<Result<Json>> call_with_limit(Method method, Json params, std::chrono::milliseconds limit) const {
        return session_.call_with_limit(std::move(method), std::move(params), limit);
    }
    EventStream subscribe(std::vector<std::string> methods) const { return session_.subscribe(std::move(methods)); }

    // Runtime.evaluate{expression, returnByValue, awaitPromise}: the result's value; an
    // exception is a Protocol-less failure with its description (else its text); no value
    // gives "No value found".
    Task<Result<boost::json::value>> evaluate(std::string expression) const;
    // Page.navigate{url}: the reply; a non-empty errorText is a failure with that text, except
    // for a navigation that became a download (isDownload), whose reply is returned. The
    // browser answers once the server's response has come: `limit` lets the request wait longer
    // than the connection's limit.
    Task<Result<Json>> navigate(std::string url, std::chrono::milliseconds limit = {}) const;
    // Target.closeTarget on the root.
    Task<Result<void>> close() const;

private:
    Session session_;
};

// Waits for one target to leave the browser (Target.targetDestroyed). Made before the command
// that ends the target, so that its event cannot pass unseen.
class TargetExit {
public:
    TargetExit() = default;
    // True once the target has gone (or was not known when the watch began), also when the
    // connection has ended; false at the deadline.
    Task<bool> wait(runtime::Deadline deadline);

private:
    friend class BrowserHandle;
    std::string target_id_;
    bool known_ = false;
    std::shared_ptr<EventStream> events_;
};

// The browser: its connection (root session) and, when this client started it, its process.
// Move-only; releasing it closes the connection and ends a launched process.
class BrowserHandle {
public:
    BrowserHandle() = default;
    BrowserHandle(BrowserHandle&&) noexcept = default;
    BrowserHandle& operator=(BrowserHandle&&) noexcept;
    ~BrowserHandle();

    // Starts the browser and connects to it. Not bounded here beyond the announcement limit.
    static Task<Result<BrowserHandle>> launch(std::shared_ptr<runtime::Runtime> rt, LaunchConfig config,
                                              ConnectOptions options = {});
    // Attaches to a running browser (any endpoint form of Connection::open).
    static Task<Result<BrowserHandle>> connect(std::shared_ptr<runtime::Runtime> rt, std::string endpoint,
                                               ConnectOptions options = {});

    explicit operator bool() const { return static_cast<bool>(connection_); }
    const Connection& connection() const { return connection_; }
    bool launched() const { return process_ != nullptr; }
    std::optional<std::uint32_t> pid() const;
    Process* process() const { return process_.get(); }

    Task<Result<Json>> call(std::string method, Json params = {}) const {
        return connection_.call(std::string(), std::move(method), std::move(params));
    }
    EventStream subscribe(std::vector<std::string> methods) const {
        return connection_.subscribe(std::string(), std::move(methods));
    }
    Task<std::optional<Error>> pump() const { return connection_.pump(); }

    // Target.getTargets{} (also refreshes the registry).
    Task<Result<std::vector<TargetInfo>>> get_targets() const;
    // Target.createTarget{url}: the new target id.
    Task<Result<std::string>> create_target(std::string url) const;
    // Target.closeTarget{targetId}.
    Task<Result<void>> close_target(std::string target_id) const;
    // Starts watching for the target's end (see TargetExit).
    TargetExit watch_exit(std::string target_id) const;
    // The page of a target, its session set up as this browser wants (cache and certificate
    // switches of a launch). Unknown target: "Requested value not found.". `created`: the
    // target was just made for this page (see Connection::attach).
    Task<Result<PageHandle>> page(std::string target_id, bool created = false) const;

    // Waits for a launched process to exit (true), false at the deadline; true when attached.
    Task<bool> wait_exit(runtime::Deadline deadline) const;

private:
    void release();
    Connection connection_;
    std::unique_ptr<Process> process_;
    SessionSetup setup_;
};

}  // namespace quorvale::platform::cdp
