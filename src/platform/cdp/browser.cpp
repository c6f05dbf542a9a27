/*
 * Drives a browser and its pages by sending DevTools commands over a connection and turning the
 * JSON replies into typed results or errors. launch() starts a process and connects to it, while
 * connect() joins a running browser; both fill a BrowserHandle, whose release() closes the
 * connection before it drops the process. page() attaches to a target with the setup kept since
 * launch and wraps the session in a PageHandle. To await a target's end, call watch_exit() first,
 * then send the command that ends it, then await TargetExit::wait().
 */
#include "platform/cdp/browser.hpp"
#include "platform/cdp/fields.hpp"

#include <boost/json/serialize.hpp>

namespace quorvale::platform::cdp {

namespace json = boost::json;

// ---------------------------------------------------------------- page

Task<Result<json::value>> PageHandle::evaluate(std::string expression) const {
    Json params;
    params["expression"] = expression;
    params["returnByValue"] = true;
    params["awaitPromise"] = true;
    auto r = co_await call("Runtime.evaluate", std::move(params));
    if (!r) co_return std::unexpected(r.error());
    // Tested before the result, because the reply to a script that throws carries a result object
    // as well, and that would be taken for the script's value.
    if (auto* details = object_at(*r, "exceptionDetails")) co_return fail(Error::Kind::Script, exception_text(*details));
    if (auto* res = r->if_contains("result"); res && res->is_object())
        if (auto* v = res->as_object().if_contains("value")) co_return *v;
    // Reached for a script that yields undefined, whose result object has a type but no value. A
    // script that yields null does have a value and returns a JSON null above.
    co_return fail(Error::Kind::NoValue, "No value found");
}

Task<Result<Json>> PageHandle::navigate(std::string url, std::chrono::milliseconds limit) const {
    Json params;
    params["url"] = url;
    auto r = co_await session_.call_with_limit("Page.navigate", std::move(params), limit);
    if (!r) co_return r;
    // A download carries an errorText too, yet the browser did what it was asked.
    if (const auto* download = r->if_contains("isDownload"); download && download->is_bool() && download->as_bool())
        co_return r;
    if (auto text = text_of(*r, "errorText"); !text.empty()) co_return fail(Error::Kind::Navigation, std::move(text));
    co_return r;
}

Task<Result<void>> PageHandle::close() const {
    auto conn = connection();
    if (!conn) co_return fail(Error::Kind::Closed, kConnectionClosed);
    Json params;
    params["targetId"] = target_id();
    // Sent with an empty session id, so on the browser root: the page's own session goes away with
    // the target that this command closes.
    auto r = co_await conn.call("", "Target.closeTarget", std::move(params));
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void>{};
}

// ---------------------------------------------------------------- browser

BrowserHandle& BrowserHandle::operator=(BrowserHandle&& o) noexcept {
    // Without this test a self-move would release the very connection and process it is about to
    // take over.
    if (this != &o) {
        release();
        connection_ = std::move(o.connection_);
        process_ = std::move(o.process_);
        setup_ = o.setup_;
    }
    return *this;
}

BrowserHandle::~BrowserHandle() { release(); }

void BrowserHandle::release() {
    // The connection goes first, while the process is still held. Copies of it, such as those
    // inside page sessions, share its state and so find it closed too.
    if (connection_) connection_.close();
    connection_ = Connection();
    process_.reset();
}

Task<Result<BrowserHandle>> BrowserHandle::launch(std::shared_ptr<runtime::Runtime> rt, LaunchConfig config,
                                                  ConnectOptions options) {
    // Read before config is moved into launch_process() on the next line; afterwards its fields
    // could no longer be relied on.
    SessionSetup setup{config.disable_cache, config.ignore_certificate_errors, config.scripts_disabled};
    auto launched = co_await launch_process(std::move(config));
    if (!launched) co_return std::unexpected(launched.error());
    EndIfHeld end_if_given_up{launched->process};  // here, so that what it leaves is gone on return
    auto conn = co_await Connection::open(std::move(rt), launched->ws_url, options);
    if (!conn) co_return std::unexpected(conn.error());
    BrowserHandle h;
    h.connection_ = std::move(*conn);
    // Moving the pointer out leaves launched->process empty, so the guard above finds nothing held
    // on success. On the failed connect above it is still set.
    h.process_ = std::move(launched->process);
    h.setup_ = setup;
    co_return h;
}

Task<Result<BrowserHandle>> BrowserHandle::connect(std::shared_ptr<runtime::Runtime> rt, std::string endpoint,
                                                   ConnectOptions options) {
    auto conn = co_await Connection::open(std::move(rt), std::move(endpoint), options);
    if (!conn) co_return std::unexpected(conn.error());
    // process_ stays null and setup_ keeps its defaults: pid() then gives nullopt and wait_exit()
    // is true at once.
    BrowserHandle h;
    h.connection_ = std::move(*conn);
    co_return h;
}

std::optional<std::uint32_t> BrowserHandle::pid() const {
    if (!process_) return std::nullopt;
    return process_->pid();
}

Task<Result<std::vector<TargetInfo>>> BrowserHandle::get_targets() const {
    auto r = co_await call("Target.getTargets", Json{});
    if (!r) co_return std::unexpected(r.error());
    // Entries that are no object or that from_json() rejects are skipped, and a reply without a
    // targetInfos array gives an empty list, not an error.
    std::vector<TargetInfo> out;
    if (auto* infos = r->if_contains("targetInfos"); infos && infos->is_array())
        for (auto& v : infos->as_array())
            if (v.is_object())
                if (auto t = TargetInfo::from_json(v.as_object())) out.push_back(std::move(*t));
    co_return out;
}

Task<Result<std::string>> BrowserHandle::create_target(std::string url) const {
    Json params;
    params["url"] = url;
    auto r = co_await call("Target.createTarget", std::move(params));
    if (!r) co_return std::unexpected(r.error());
    auto id = text_of(*r, "targetId");
    if (id.empty()) co_return fail(Error::Kind::Decode, "Target.createTarget gave no targetId");
    co_return id;
}

Task<Result<void>> BrowserHandle::close_target(std::string target_id) const {
    Json params;
    params["targetId"] = target_id;
    auto r = co_await call("Target.closeTarget", std::move(params));
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void>{};
}

TargetExit BrowserHandle::watch_exit(std::string target_id) const {
    TargetExit w;
    // Subscribed before the registry is asked. In the other order, a target destroyed between the
    // two steps would count as known while its event was missed, and wait() would sit until the
    // deadline.
    w.events_ = std::make_shared<EventStream>(subscribe({"Target.targetDestroyed"}));
    w.known_ = connection_.target(target_id).has_value();
    w.target_id_ = std::move(target_id);
    return w;
}

Task<bool> TargetExit::wait(runtime::Deadline deadline) {
    // Covers a default-made watch, which has no queue, as well as a target that was unknown at the
    // start.
    if (!events_ || !known_) co_return true;
    auto events = events_;
    std::optional<bool> gone;
    while (!gone) {
        auto event = co_await events->next(deadline);
        if (!event) {
            // A closed queue means that the connection has ended and the target counts as gone;
            // the other way to end, the deadline, gives false.
            gone = event.error() == runtime::QueueEnd::Closed;
            break;
        }
        // Events of other targets are taken from the queue and dropped, and the loop goes on with
        // the same deadline.
        if (text_of(event->params(), "targetId") == target_id_) gone = true;
    }
    co_return *gone;
}

Task<Result<PageHandle>> BrowserHandle::page(std::string target_id, bool created) const {
    auto s = co_await connection_.attach(std::move(target_id), setup_, created);
    if (!s) co_return std::unexpected(s.error());
    co_return PageHandle(std::move(*s));
}

Task<bool> BrowserHandle::wait_exit(runtime::Deadline deadline) const {
    if (!process_) co_return true;
    co_return co_await process_->wait_exit(deadline);
}

}  // namespace quorvale::platform::cdp
