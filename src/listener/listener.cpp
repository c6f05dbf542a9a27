#include "listener/listener.hpp"

#include "target/events.hpp"
#include "target/runner.hpp"
#include "tracker/session.hpp"
#include "platform/cdp/fields.hpp"
#include "platform/text/base64.hpp"
#include "settings.hpp"

namespace quorvale {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;

namespace {

constexpr const char* kBodyLabel = "Listener::fetch_response_body()";
constexpr const char* kPostDataLabel = "Listener::fetch_request_post_data()";
// A fixed English text in every language.
constexpr const char* kNotEnoughPackets = "listener did not capture enough packets in time";

std::vector<std::string> network_methods() {
    return {std::string(listener::kRequestWillBeSent), std::string(listener::kResponseReceived),
            std::string(listener::kRequestExtraInfo),  std::string(listener::kResponseExtraInfo),
            std::string(listener::kLoadingFinished),   std::string(listener::kLoadingFailed),
            std::string(listener::kDataReceived),      std::string(listener::kFrameNavigated),
            std::string(listener::kFrameDetached),     std::string(listener::kAttachedToTarget),
            std::string(listener::kRendererGone)};
}

std::vector<ListenerPacket> pop_packets(ListenerState& s, std::size_t count) {
    std::vector<ListenerPacket> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count && !s.queue.empty(); ++i) {
        out.push_back(std::move(s.queue.front()));
        s.queue.pop_front();
    }
    return out;
}

// Handles one loadingFinished: asks for what a recorded request needs, with the lock released,
// then records it if this task is still the current one.
rt::Task<void> finish_loading(const cdp::PageHandle& page, ListenerShared& shared, std::uint64_t epoch,
                              std::string id) {
    const auto plan = shared.read([&](const ListenerState& s) {
        if (s.epoch != epoch || !s.running) return listener::FetchPlan{};
        return listener::fetch_plan(s, id);
    });
    std::optional<FetchedBody> body;
    std::optional<std::string> post_data;
    if (plan.body) body = co_await listener::fetch_response_body(page, id);
    if (plan.post_data) post_data = co_await listener::fetch_request_post_data(page, id);
    shared.update([&](ListenerState& s) {
        if (s.epoch != epoch || !s.running) return;
        listener::on_loading_finished(s, id, std::move(body), std::move(post_data));
        listener::note_seen(s, id, listener::Clock::now());
    });
}

// Delivers requests whose loading will not finish, each with whatever body the browser still
// has for it.
rt::Task<void> deliver_unfinished(const cdp::PageHandle& page, ListenerShared& shared, std::uint64_t epoch,
                                  std::vector<std::string> ids) {
    for (const auto& id : ids) {
        std::string session_id;
        const auto plan = shared.read([&](const ListenerState& s) {
            if (s.epoch != epoch || !s.running) return listener::FetchPlan{};
            if (auto it = s.pending.find(id); it != s.pending.end()) session_id = it->second.session_id;
            return listener::fetch_plan(s, id);
        });
        if (!plan.body) continue;
        const cdp::PageHandle loader = tracker::reporting_session(page, session_id);
        std::optional<FetchedBody> body = co_await listener::fetch_response_body(loader, id);
        std::optional<std::string> post_data;
        if (plan.post_data) post_data = co_await listener::fetch_request_post_data(loader, id);
        shared.update([&](ListenerState& s) {
            if (s.epoch != epoch || !s.running) return;
            listener::on_loading_unfinished(s, id, std::move(body), std::move(post_data));
        });
    }
}

// A page whose session has gone captures nothing: start fails as every other call on it does.
std::optional<QuorvaleError> page_gone(const cdp::PageHandle& page, const PageEvents& events) {
    if (!page.session().ended() && !events.ended()) return std::nullopt;
    return page::page_operation_error("Listener::start()",
                                      page.connection().closed() ? cdp::kConnectionClosed : cdp::kSessionDetached);
}

// A browser whose connection has gone answers nothing more: a wait ends as every other call on
// its pages does, not as if the packets were late.
std::optional<QuorvaleError> connection_gone(const cdp::PageHandle& page) {
    const auto connection = page.connection();
    if (!connection || !connection.closed()) return std::nullopt;
    return page::page_operation_error("Listener::wait()", cdp::kConnectionClosed);
}

}  // namespace

Listener Listener::new_with_scope(std::shared_ptr<rt::Runtime> runtime, cdp::PageHandle page,
                                  std::shared_ptr<PageEvents> events, std::optional<std::string> scope_frame_id) {
    ListenerState state;
    state.target_id = page.target_id();
    state.scope_frame_id = std::move(scope_frame_id);
    auto shared = std::make_shared<ListenerShared>(std::move(state));
    return Listener(std::move(runtime), std::move(page), std::move(events), std::move(shared));
}

Result<void> Listener::start(std::optional<std::vector<std::string>> targets, bool is_regex,
                             std::optional<std::vector<std::string>> methods,
                             std::optional<std::vector<std::string>> resource_types) const {
    std::lock_guard control(shared_->control);
    if (auto gone = page_gone(page_, *events_)) return fail(std::move(*gone));
    auto updated = shared_->update([&](ListenerState& s) -> Result<bool> {
        s.reset_capture();
        s.last_error.reset();
        auto filters = listener::update_listener_filters(s.filters, s.filter_config, std::move(targets), is_regex,
                                                         std::move(methods), std::move(resource_types));
        if (!filters) return fail(std::move(filters.error()));
        if (!s.running) return false;
        s.paused = false;
        return true;
    });
    if (!updated) return fail(std::move(updated.error()));
    if (*updated) return {};

    // Subscribed before start returns, so the first request after it is seen. One queue for
    // all six methods keeps the events in the order the session received them.
    std::uint64_t crashes = 0;
    cdp::EventStream events = events_->subscribe(network_methods(), /*with_frames=*/true, &crashes);
    // Gone between the check and the subscription: the stream would end at once.
    if (auto gone = page_gone(page_, *events_)) return fail(std::move(*gone));
    shared_->update([&](ListenerState& s) {
        s.epoch += 1;
        s.running = true;
        s.paused = false;
        s.crashes_handled = crashes;
        s.task = runtime_->spawn(listener::run_listener(page_, shared_, s.epoch, std::move(events)));
    });
    return {};
}

Result<void> Listener::stop() const {
    std::lock_guard control(shared_->control);
    rt::TaskHandle task;
    shared_->update([&](ListenerState& s) {
        s.reset_capture();
        s.last_error.reset();
        s.running = false;
        s.paused = false;
        s.epoch += 1;  // whatever the old task still does touches nothing
        task = std::move(s.task);
        s.task = {};
    });
    if (task) task.abort();
    return {};
}

Result<void> Listener::clear() const {
    shared_->update([](ListenerState& s) { s.reset_capture(); });
    return {};
}

Result<bool> Listener::is_listening() const {
    return shared_->read([](const ListenerState& s) { return s.capturing(); });
}

Result<std::vector<ListenerPacket>> Listener::wait(std::uint64_t count, std::optional<std::uint64_t> timeout_ms,
                                                   bool exact) const {
    using Outcome = Result<std::vector<ListenerPacket>>;
    // 0 gives a deadline already passed; one too far for the clock means no limit.
    const tracker::WaitDeadline deadline = timeout_ms ? tracker::deadline_after_ms(*timeout_ms) : std::nullopt;
    if (count == 0) count = 1;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, SIZE_MAX));

    // A tab whose renderer has gone sends nothing until a navigation starts another: a wait
    // ends then, once what came before the end has been captured, and one begun meanwhile at
    // once. Capture goes on for the next renderer.
    const tracker::CrashWatch crash(page_.session());
    // After the deadline, or once the listener stopped running.
    auto finish = [&](ListenerState& s) -> Outcome {
        if (!exact && !s.queue.empty()) return pop_packets(s, s.queue.size());
        if (auto gone = connection_gone(page_)) return fail(std::move(*gone));
        if (s.running || !s.last_error) return fail(QuorvaleError::Timeout(kNotEnoughPackets));
        return fail(listener::listener_not_running_error(s));
    };
    bool first = true;
    auto outcome = shared_->wait(deadline, [&](ListenerState& s) -> std::optional<Outcome> {
        if (first) {
            first = false;
            // Only a listener whose capture ended (its tab closed) still holds packets, since stop
            // drops them: it hands out what it captured before it refuses.
            const bool served = s.queue.size() >= wanted || (!exact && !s.queue.empty());
            if (!s.capturing() && !served) {
                if (auto gone = connection_gone(page_)) return Outcome(fail(std::move(*gone)));
                return Outcome(fail(listener::listener_not_running_error(s)));
            }
        }
        if (s.queue.size() >= wanted) return Outcome(pop_packets(s, wanted));
        if (!s.capturing()) return finish(s);
        if (crash.ended(s.crashes_handled)) {
            if (!exact && !s.queue.empty()) return Outcome(pop_packets(s, s.queue.size()));
            return Outcome(fail(page::page_operation_error("Listener::wait()", cdp::kPageRendererGone)));
        }
        return std::nullopt;
    });
    if (outcome) return std::move(*outcome);
    return shared_->update([&](ListenerState& s) {
        if (s.queue.size() >= wanted) return Outcome(pop_packets(s, wanted));
        return finish(s);
    });
}

Result<ListenerPacket> Listener::wait_one(std::optional<std::uint64_t> timeout_ms) const {
    auto packets = wait(1, timeout_ms, true);
    if (!packets) return fail(std::move(packets.error()));
    return std::move(packets->front());
}

namespace listener {

QuorvaleError listener_not_running_error(const ListenerState& state) {
    if (state.last_error) {
        return QuorvaleError::BrowserOperation(
            settings::component_not_running_with_error_message(settings::component::listener, *state.last_error));
    }
    return QuorvaleError::BrowserOperation(settings::component_not_running_message(settings::component::listener));
}

void set_listener_stopped(ListenerShared& shared, std::uint64_t epoch, std::optional<std::string> error) {
    shared.update([&](ListenerState& s) {
        if (s.epoch != epoch) return;
        s.running = false;
        s.paused = false;
        s.task = {};
        s.last_error = std::move(error);
    });
}

namespace {

// One event of the page's tree, applied to the capture of the task stamped `epoch`. The page's
// renderer going changes no request: the task only records how far it has got (run_listener).
rt::Task<void> handle_event(const cdp::PageHandle& page, ListenerShared& shared, std::uint64_t epoch,
                            const cdp::Event& event) {
    if (event.method == kRendererGone) co_return;
    const auto& params = event.params();
    if (event.method == kLoadingFinished) {
        co_await finish_loading(tracker::reporting_session(page, event.session_id), shared, epoch,
                                cdp::text_of(params, "requestId"));
        co_return;
    }
    if (event.method == kFrameNavigated) {
        // The documents it replaced end their loads without a word.
        auto left = shared.update([&](ListenerState& s) {
            if (s.epoch != epoch || !s.capturing()) return std::vector<std::string>{};
            const bool page_session = event.session_id == page.session_id();
            cancel_left_by_navigation(s, params, page_session);
            return left_by_navigation(s, params, page_session);
        });
        co_await deliver_unfinished(page, shared, epoch, std::move(left));
        co_return;
    }
    if (event.method == kFrameDetached) {
        shared.update([&](ListenerState& s) {
            if (s.epoch == epoch && s.capturing()) cancel_removed_frame(s, params);
        });
        co_return;
    }
    shared.update([&](ListenerState& s) {
        if (s.epoch != epoch || !s.capturing()) return;
        apply_event(s, event.method, params);
        note_seen(s, cdp::text_of(params, "requestId"), Clock::now(), event.session_id);
    });
}

}  // namespace

rt::Task<void> run_listener(cdp::PageHandle page, std::shared_ptr<ListenerShared> shared, std::uint64_t epoch,
                            cdp::EventStream events) {
    // No co_return inside the loop: g++ 12 mis-destroys loop locals on such exits.
    for (;;) {
        const auto quiet_at = shared->read([&](const ListenerState& s) -> std::optional<Clock::time_point> {
            if (s.epoch != epoch || !s.capturing()) return std::nullopt;
            return next_quiet_at(s);
        });
        // Events already queued come first, even when a deadline has passed meanwhile (a long
        // body fetch): they may be the very ones a quiet request waited for.
        auto event = co_await events.next(quiet_at ? rt::Deadline::at(*quiet_at) : rt::Deadline::never());
        if (!event) {
            if (event.error() == rt::QueueEnd::Closed) break;  // the page or the connection went away
            auto quiet = shared->update([&](ListenerState& s) {
                const auto now = Clock::now();
                if (s.epoch == epoch && s.capturing()) emit_overdue(s, now);
                return quiet_unfinished(s, now);
            });
            co_await deliver_unfinished(page, *shared, epoch, std::move(quiet));
            continue;
        }
        co_await handle_event(page, *shared, epoch, *event);
        // Once it is handled: a wait that ends on a crash hands out what came before it first.
        shared->update([&](ListenerState& s) {
            if (s.epoch != epoch) return;
            tracker::note_handled(s.crashes_handled, *event, page);
            // A page whose events never pause still lets go of what has waited out its grace.
            if (s.capturing()) emit_overdue(s, Clock::now());
        });
    }
    // Nothing more will come for what is still loading: it goes out as it is.
    shared->update([&](ListenerState& s) {
        if (s.epoch == epoch && s.capturing()) emit_all_unfinished(s);
    });
    set_listener_stopped(*shared, epoch, std::nullopt);
}

rt::Task<std::optional<FetchedBody>> fetch_response_body(cdp::PageHandle page, std::string request_id) {
    cdp::Json params;
    params["requestId"] = std::move(request_id);
    auto reply = co_await page::execute_page_command_async(std::move(page), kBodyLabel, "Network.getResponseBody",
                                                           std::move(params));
    // No body (a redirect, an error page, an evicted resource) is not a failure of the listener.
    if (!reply) co_return std::nullopt;
    const auto* body = reply->if_contains("body");
    if (!body || !body->is_string()) co_return std::nullopt;
    FetchedBody out;
    out.body = std::string(body->as_string());
    if (const auto* b64 = reply->if_contains("base64Encoded"); b64 && b64->is_bool()) out.base64_encoded = b64->as_bool();
    co_return out;
}

rt::Task<std::optional<std::string>> fetch_request_post_data(cdp::PageHandle page, std::string request_id) {
    cdp::Json params;
    params["requestId"] = std::move(request_id);
    auto reply = co_await page::execute_page_command_async(std::move(page), kPostDataLabel,
                                                           "Network.getRequestPostData", std::move(params));
    if (!reply) co_return std::nullopt;
    const auto* data = reply->if_contains("postData");
    if (!data || !data->is_string()) co_return std::nullopt;
    // A body that is not all UTF-8 (bytes, a multipart form with a file) comes in Base64: the
    // text is the body's, not its encoding.
    if (const auto* b64 = reply->if_contains("base64Encoded"); b64 && b64->is_bool() && b64->as_bool()) {
        auto decoded = platform::text::base64_decode(data->as_string());
        if (!decoded) co_return std::nullopt;
        co_return std::move(*decoded);
    }
    co_return std::string(data->as_string());
}

}  // namespace listener
}  // namespace quorvale
