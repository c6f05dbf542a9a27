#include "platform/cdp/connection_impl.hpp"

namespace quorvale::platform::cdp {

using detail::Call;

namespace {

// The most a thread keeps of the buffer it writes commands in.
constexpr std::size_t kKeptText = 256 * 1024;

// The browser reads a DevTools message into a buffer of 100 MiB and closes the connection on a
// larger one, which loses every page; such a command fails here, unsent. The margin is for the
// frame's own header.
constexpr std::size_t kMaxCommandText = 100 * 1024 * 1024 - 64;

}  // namespace

void Connection::Impl::count_sent(std::string_view method) {
    std::lock_guard lock(sent_mutex);
    auto it = sent_by_method.find(method);
    if (it == sent_by_method.end()) it = sent_by_method.emplace(std::string(method), 0).first;
    ++it->second;
    ++sent_total;
}

Connection::Impl::Written Connection::Impl::write(std::uint64_t id, const std::string& session, std::string_view method,
                                                  const Json& params, std::uint64_t token) {
    thread_local std::string text;
    detail::write_command(text, id, session, method, params);
    const Written written = text.size() > kMaxCommandText ? Written::TooLarge
                            : transport->send(text, token) ? Written::Sent
                                                           : Written::Closed;
    // A large command's buffer is not kept for the thread's life.
    if (text.capacity() > kKeptText) text = std::string();
    return written;
}

Result<std::shared_ptr<Call>> Connection::Impl::send(const std::shared_ptr<Session::Core>& core,
                                                     const std::string& session, Method method, Json params,
                                                     std::chrono::milliseconds limit) {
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

void Connection::Impl::send_detached(const std::string& session, std::string method, Json params) {
    if (closed) return;
    auto id = dispatcher.untracked_id();
    if (!id) return;
    count_sent(method);
    (void)write(*id, session, method, params, 0);
}

Task<Result<Json>> Connection::Impl::call_on(std::shared_ptr<Session::Core> core, std::string session,
                                             std::string method, Json params, std::chrono::milliseconds limit) {
    auto sent = send(core, session, std::move(method), std::move(params), limit);
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await await_reply(shared_from_this(), std::move(*sent));
}

}  // namespace quorvale::platform::cdp
