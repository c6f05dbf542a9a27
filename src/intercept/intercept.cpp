#include "intercept/intercept.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "platform/runtime/interrupt.hpp"
#include "target/runner.hpp"
#include "tracker/session.hpp"
#include "platform/text/base64.hpp"
#include "settings.hpp"

namespace quorvale {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;

namespace {

constexpr const char* kPaused = "Fetch.requestPaused";
constexpr const char* kRendererGone = "Inspector.targetCrashed";
constexpr const char* kTaskLabel = "Interceptor::on_request_paused()";
constexpr const char* kContinueLabel = "Interceptor::continue_request()";
// The browser's answer for a paused request it has dropped since (its load was stopped, its
// tab navigated): nothing can answer it any more.
constexpr std::string_view kDroppedRequest = "Invalid InterceptionId";

std::string text_member(const cdp::Json& o, const char* name) {
    const auto* v = o.if_contains(name);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

boost::json::array header_entries(const InterceptHeaderMap& headers) {
    boost::json::array list;
    list.reserve(headers.size());
    for (const auto& [name, value] : headers) {
        boost::json::object entry;
        entry["name"] = name;
        entry["value"] = value;
        list.emplace_back(std::move(entry));
    }
    return list;
}

QuorvaleError not_running_error(const std::optional<std::string>& last_error) {
    if (last_error) {
        return QuorvaleError::BrowserOperation(
            settings::component_not_running_with_error_message(settings::component::interceptor, *last_error));
    }
    return QuorvaleError::BrowserOperation(settings::component_not_running_message(settings::component::interceptor));
}

using tracker::reporting_session;  // the session that paused a request

using PendingList = std::vector<std::pair<std::string, std::string>>;  // request id, session id

rt::Task<Result<void>> send_command(cdp::PageHandle page, std::string operation, std::string method,
                                    cdp::Json params = {}, rt::Deadline deadline = {}) {
    auto done = co_await page::execute_page_command_async(std::move(page), std::move(operation), std::move(method),
                                                          std::move(params), deadline);
    if (!done) co_return fail(std::move(done.error()));
    co_return Result<void>{};
}

// Lets requests go on unchanged. Sent without waiting for the answers, whose failures are of no
// use to anyone here (the request may be gone): nothing can cut the releases short, and each
// session handles them before what is sent to it next (a Fetch.disable, say).
void release_all(const cdp::PageHandle& page, PendingList ids) {
    for (auto& [id, session] : ids) {
        cdp::Json params;
        params["requestId"] = std::move(id);
        reporting_session(page, session).session().send_detached("Fetch.continueRequest", std::move(params));
    }
}

// Fetch on or off in every frame session of the page too, and in those that come later. What a
// frame answers is of no use here (it may be gone).
rt::Task<Result<void>> fetch_in_frames(cdp::PageHandle page, std::optional<cdp::Json> enable) {
    if (enable) page.session().set_frame_setup("Fetch", std::vector<cdp::FrameCommand>{{"Fetch.enable", *enable}});
    else page.session().set_frame_setup("Fetch", std::nullopt);
    for (auto& frame : page.session().frame_sessions())
        (void)co_await cdp::PageHandle(frame).call(enable ? cdp::Method("Fetch.enable") : cdp::Method("Fetch.disable"),
                                                   enable.value_or(cdp::Json{}));
    co_return Result<void>{};
}

// Fetch off on the page and in its frame sessions, best effort, by a task of its own; `mark` is
// the disabling_epoch it clears at the end, which a start waits for, so that this late disable
// cannot undo a fresh enable.
rt::Task<void> switch_fetch_off(cdp::PageHandle page, std::shared_ptr<InterceptShared> shared, std::uint64_t mark) {
    // One command time-out for the page and its frames: a start waits for this to end.
    const auto deadline = rt::Deadline::after(settings::cdp_timeout_duration());
    (void)co_await send_command(page, kTaskLabel, "Fetch.disable", {}, deadline);
    (void)co_await rt::with_timeout(fetch_in_frames(page, std::nullopt), deadline);
    shared->update([&](InterceptState& s) {
        if (s.disabling_epoch == mark) s.disabling_epoch.reset();
    });
}

rt::Task<void> run_paused_task(cdp::PageHandle page, std::shared_ptr<InterceptShared> shared, std::uint64_t epoch,
                               cdp::EventStream events) {
    std::optional<std::string> failure;
    bool done = false;
    while (!done) {
        auto event = co_await events.next();
        if (!event) break;
        if (event->method != kRendererGone) {
            auto handled = co_await intercept::on_request_paused(page, shared, epoch, *event);
            if (!handled) {
                failure = handled.error().message();
                done = true;
            }
        }
        // Once it is queued or released: a wait that ends on a crash hands out the requests paused
        // before it first.
        shared->update([&](InterceptState& s) {
            if (s.epoch == epoch) tracker::note_handled(s.crashes_handled, *event, page);
        });
    }
    if (!failure) {
        intercept::set_interceptor_stopped(*shared, epoch, std::nullopt);
        co_return;
    }
    // A failed release leaves Fetch on, and every later request of the page would stay paused
    // with nobody to release it: switch it off (best effort) once the state says why we ended.
    const bool current = shared->update([&](InterceptState& s) {
        if (s.epoch != epoch) return false;
        s.disabling_epoch = epoch;
        return true;
    });
    if (!current) co_return;
    intercept::set_interceptor_stopped(*shared, epoch, std::move(failure));
    co_await switch_fetch_off(std::move(page), std::move(shared), epoch);
}

}  // namespace

InterceptedRequestInfo InterceptedRequestInfo::from_event(const cdp::Json& params) {
    InterceptedRequestInfo info;
    info.request_id = text_member(params, "requestId");
    info.frame_id = text_member(params, "frameId");
    info.resource_type = text_member(params, "resourceType");
    const auto* req = params.if_contains("request");
    if (!req || !req->is_object()) return info;
    const auto& r = req->as_object();
    info.url = text_member(r, "url");
    info.method = text_member(r, "method");
    if (const auto* h = r.if_contains("headers"); h && h->is_object()) {
        for (const auto& [name, value] : h->as_object()) {
            info.headers.emplace(std::string(name),
                                 value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value));
        }
    }
    if (const auto* entries = r.if_contains("postDataEntries"); entries && entries->is_array())
        info.post_data_entry_count = entries->as_array().size();
    if (const auto* has = r.if_contains("hasPostData"); has && has->is_bool()) info.has_post_data = has->as_bool();
    return info;
}

Result<InterceptFilters> InterceptFilters::compile(const std::optional<std::vector<std::string>>& targets,
                                                   bool is_regex,
                                                   const std::optional<std::vector<std::string>>& methods,
                                                   const std::optional<std::vector<std::string>>& resource_types) {
    auto matcher = TargetMatcher::compile(targets, is_regex, settings::rule_kind::intercept);
    if (!matcher) return fail(std::move(matcher.error()));
    InterceptFilters f;
    f.target_matcher = std::move(*matcher);
    if (methods) f.methods = tracker::upper_set(*methods);
    if (resource_types) f.resource_types = tracker::upper_set(*resource_types);
    return f;
}

bool InterceptFilters::matches(std::string_view url, std::string_view method, std::string_view resource_type) const {
    if (methods && !methods->contains(tracker::ascii_upper(method))) return false;
    if (resource_types && !resource_types->contains(tracker::ascii_upper(resource_type))) return false;
    return target_matcher.matches(url);
}

std::string_view network_error_reason_name(NetworkErrorReason reason) {
    switch (reason) {
        case NetworkErrorReason::Failed: return "Failed";
        case NetworkErrorReason::Aborted: return "Aborted";
        case NetworkErrorReason::TimedOut: return "TimedOut";
        case NetworkErrorReason::AccessDenied: return "AccessDenied";
        case NetworkErrorReason::ConnectionClosed: return "ConnectionClosed";
        case NetworkErrorReason::ConnectionReset: return "ConnectionReset";
        case NetworkErrorReason::ConnectionRefused: return "ConnectionRefused";
        case NetworkErrorReason::ConnectionAborted: return "ConnectionAborted";
        case NetworkErrorReason::ConnectionFailed: return "ConnectionFailed";
        case NetworkErrorReason::NameNotResolved: return "NameNotResolved";
        case NetworkErrorReason::InternetDisconnected: return "InternetDisconnected";
        case NetworkErrorReason::AddressUnreachable: return "AddressUnreachable";
        case NetworkErrorReason::BlockedByClient: return "BlockedByClient";
        case NetworkErrorReason::BlockedByResponse: return "BlockedByResponse";
    }
    return "Failed";
}

// --- answers ---------------------------------------------------------------------------------

Result<void> InterceptedRequest::answer(rt::Task<Result<cdp::Json>> command, std::string_view operation) const {
    const auto& id = info_.request_id;
    std::uint64_t generation = 0;
    // Take the id out first: a second answer, also one racing this one, finds it gone.
    const bool taken = shared_->update([&](InterceptState& s) {
        if (s.pending.erase(id) == 0) return false;
        generation = s.generation;
        return true;
    });
    auto no_longer_pending = [&] {
        return quorvale::fail(
            QuorvaleError::BrowserOperation(settings::intercepted_request_no_longer_pending_message(id)));
    };
    if (!taken) return no_longer_pending();
    auto sent = page::block_on(*runtime_, std::move(command), operation);
    if (sent) {
        shared_->notify_all();
        return {};
    }
    if (sent.error().message().find(kDroppedRequest) != std::string::npos) return no_longer_pending();
    // The browser did not take the answer: the request may be answered again, unless the
    // interceptor has forgotten it meanwhile.
    shared_->update([&](InterceptState& s) {
        if (s.generation == generation) s.pending.emplace(id, info_.session_id);
    });
    return quorvale::fail(std::move(sent.error()));
}

Result<void> InterceptedRequest::continue_request(std::optional<std::string> url, std::optional<std::string> method,
                                                  std::optional<InterceptHeaderMap> headers,
                                                  std::optional<std::string> post_data) const {
    auto command = [](cdp::PageHandle page, std::string id, std::optional<std::string> url,
                      std::optional<std::string> method, std::optional<InterceptHeaderMap> headers,
                      std::optional<std::string> post_data) -> rt::Task<Result<cdp::Json>> {
        auto done = co_await intercept::continue_request(page, std::move(id), std::move(url),
                                                         std::move(method), std::move(headers), std::move(post_data));
        if (!done) co_return quorvale::fail(std::move(done.error()));
        co_return cdp::Json{};
    };
    return answer(command(reporting_session(page_, info_.session_id), info_.request_id, std::move(url), std::move(method), std::move(headers),
                          std::move(post_data)),
                  kContinueLabel);
}

Result<void> InterceptedRequest::fulfill(std::int64_t status, std::optional<std::string> body,
                                         std::optional<InterceptHeaderMap> headers,
                                         std::optional<std::string> phrase) const {
    cdp::Json params;
    params["requestId"] = info_.request_id;
    params["responseCode"] = status;
    if (headers) params["responseHeaders"] = header_entries(*headers);
    if (body) params["body"] = platform::text::base64_encode(*body);
    if (phrase) params["responsePhrase"] = *phrase;
    return answer(page::execute_page_command_async(reporting_session(page_, info_.session_id), "InterceptedRequest::fulfill()", "Fetch.fulfillRequest",
                                                   std::move(params)),
                  "InterceptedRequest::fulfill()");
}

Result<void> InterceptedRequest::fail(NetworkErrorReason reason) const {
    cdp::Json params;
    params["requestId"] = info_.request_id;
    params["errorReason"] = network_error_reason_name(reason);
    return answer(page::execute_page_command_async(reporting_session(page_, info_.session_id), "InterceptedRequest::fail()", "Fetch.failRequest",
                                                   std::move(params)),
                  "InterceptedRequest::fail()");
}

// --- control ---------------------------------------------------------------------------------

Result<void> Interceptor::start(std::optional<std::vector<std::string>> targets, bool is_regex,
                                std::optional<std::vector<std::string>> methods,
                                std::optional<std::vector<std::string>> resource_types) const {
    auto filters = InterceptFilters::compile(targets, is_regex, methods, resource_types);
    if (!filters) return fail(std::move(filters.error()));

    std::lock_guard control(shared_->control);
    // One command time-out for the wait below, the page and its frames together: a browser that
    // stopped answering would otherwise cost one for each of them.
    const auto limit = settings::cdp_timeout_duration();
    const auto deadline = rt::Deadline::after(limit);
    page::DeadlineScope scope(deadline, "Interceptor::start()", settings::timeout_duration_millis(limit));
    // A task that ended on an error may still be switching Fetch off; let it finish first.
    (void)shared_->wait(deadline.time_point(),
                        [](InterceptState& s) -> std::optional<bool> {
                            if (s.disabling_epoch) return std::nullopt;
                            return true;
                        });
    boost::json::array patterns = intercept::fetch_request_patterns(*filters);
    const std::string wanted = boost::json::serialize(patterns);
    // On the page and in every frame session (frames in another process pause theirs there).
    auto enable = [&]() -> Result<void> {
        cdp::Json params;
        params["patterns"] = patterns;
        // Known to the frames' set-up first: a frame that comes back into the page's process
        // has the page's Fetch sent again from there, which must not undo this one.
        page_.session().set_frame_setup("Fetch", std::vector<cdp::FrameCommand>{{"Fetch.enable", params}});
        auto enabled = page::block_on(*runtime_, send_command(page_, "Interceptor::start()", "Fetch.enable", params),
                                      "Interceptor::start()");
        if (!enabled) return enabled;
        (void)page::block_on(*runtime_, fetch_in_frames(page_, std::move(params)), "Interceptor::start()");
        return {};
    };
    PendingList forgotten;
    bool repattern = false;
    const bool running = shared_->update([&](InterceptState& s) {
        forgotten.assign(s.pending.begin(), s.pending.end());
        s.queue.clear();
        s.pending.clear();
        s.generation += 1;
        s.last_error.reset();
        s.filters = std::move(*filters);
        if (!s.task) return false;
        s.active = true;
        repattern = s.fetch_patterns != wanted;
        return true;
    });
    // Requests of the earlier start that nobody will answer now: let them go on, or they stay
    // paused for ever.
    release_all(page_, std::move(forgotten));
    if (running) {
        // The task runs on; only what the browser pauses changes.
        if (!repattern) return {};
        auto enabled = enable();
        shared_->update([&](InterceptState& s) {
            if (s.task) s.fetch_patterns = enabled ? std::optional<std::string>(wanted) : std::nullopt;
        });
        if (!enabled) return fail(std::move(enabled.error()));
        return {};
    }

    // Subscribed before Fetch is on, so the task sees the first paused request; frames that run
    // in another process pause theirs in their own sessions.
    std::uint64_t crashes = 0;
    cdp::EventStream events = page_.session().subscribe_tree({kPaused, kRendererGone}, &crashes);
    auto enabled = enable();
    if (!enabled) {
        // The browser may have taken the enable all the same (the call ran out of time, or
        // Ctrl-C ended it): with no task to release them, the page's requests would stay
        // paused for ever.
        std::uint64_t mark = 0;
        shared_->update([&](InterceptState& s) {
            mark = ++s.epoch;
            s.disabling_epoch = mark;
        });
        runtime_->spawn(switch_fetch_off(page_, shared_, mark));
        return fail(std::move(enabled.error()));
    }
    shared_->update([&](InterceptState& s) {
        s.active = true;
        s.epoch += 1;
        s.fetch_patterns = wanted;
        s.crashes_handled = crashes;
        s.task = runtime_->spawn(run_paused_task(page_, shared_, s.epoch, std::move(events)));
    });
    return {};
}

Result<void> Interceptor::stop() const {
    std::lock_guard control(shared_->control);
    PendingList ids;
    shared_->update([&](InterceptState& s) {
        ids.assign(s.pending.begin(), s.pending.end());
        s.queue.clear();
        s.pending.clear();
        s.generation += 1;
        s.stops += 1;
        s.last_error.reset();
        s.active = false;
    });
    release_all(page_, std::move(ids));
    // Switching Fetch off lets go of what the page paused since: it runs to its end whatever
    // interrupts the caller, who gets the interrupt right after.
    rt::InterruptShield shield;
    // One command time-out for the frames and the page together: a browser that stopped
    // answering would otherwise cost one for each frame, and the caller cannot interrupt.
    page::CommandTimeScope scope("Interceptor::stop()");
    (void)page::block_on(*runtime_, fetch_in_frames(page_, std::nullopt), "Interceptor::stop()");
    auto disabled = page::block_on(*runtime_, send_command(page_, "Interceptor::stop()", "Fetch.disable"),
                                   "Interceptor::stop()");
    // Fetch may still be on: the task stays and, inactive, releases every request it sees.
    if (!disabled) return fail(std::move(disabled.error()));
    rt::TaskHandle task;
    shared_->update([&](InterceptState& s) {
        task = std::move(s.task);
        s.task = {};
        s.fetch_patterns.reset();
        s.epoch += 1;  // whatever the task still does touches nothing
    });
    if (task) task.abort();
    return {};
}

Result<std::optional<InterceptedRequest>> Interceptor::wait(std::optional<std::uint64_t> timeout_ms) const {
    // 0 gives a deadline already passed: a queued request is still taken, nothing is waited for.
    const tracker::WaitDeadline deadline = timeout_ms ? tracker::deadline_after_ms(*timeout_ms) : std::nullopt;
    using Outcome = Result<InterceptedRequestInfo>;
    std::uint64_t stops = 0;
    auto refused = shared_->read([&](const InterceptState& s) -> std::optional<QuorvaleError> {
        stops = s.stops;
        if (!s.task) return not_running_error(s.last_error);
        if (!s.active) {
            return QuorvaleError::BrowserOperation(
                settings::component_not_active_start_message(settings::component::interceptor));
        }
        return std::nullopt;
    });
    if (refused) return fail(std::move(*refused));
    auto stopped = [] {
        return Outcome(fail(QuorvaleError::BrowserOperation(
            settings::component_stopped_while_waiting_message(settings::component::interceptor))));
    };
    // A tab whose renderer has gone pauses nothing until a navigation starts another: a wait
    // ends then, after the requests paused before the end, and one begun meanwhile at once.
    // Interception goes on for the next renderer.
    const tracker::CrashWatch crash(page_.session());
    auto outcome = shared_->wait(deadline, [&](InterceptState& s) -> std::optional<Outcome> {
        if (!s.queue.empty()) {
            Outcome info(std::move(s.queue.front()));
            s.queue.pop_front();
            return info;
        }
        // A stop takes the task away too: look at the stop count first, so a waiter that
        // wakes late still learns that it was stopped.
        if (s.stops != stops) return stopped();
        if (!s.task) return Outcome(fail(not_running_error(s.last_error)));
        if (!s.active) return stopped();
        if (crash.ended(s.crashes_handled))
            return Outcome(fail(page::page_operation_error("Interceptor::wait()", cdp::kPageRendererGone)));
        return std::nullopt;
    });
    if (!outcome) return std::optional<InterceptedRequest>();
    if (!*outcome) return fail(std::move(outcome->error()));
    return std::optional<InterceptedRequest>(std::in_place, runtime_, page_, shared_, std::move(**outcome));
}

Result<bool> Interceptor::is_listening() const {
    return shared_->read([](const InterceptState& s) { return s.active; });
}

namespace intercept {

rt::Task<Result<void>> on_request_paused(cdp::PageHandle page, std::shared_ptr<InterceptShared> shared,
                                         std::uint64_t epoch, cdp::Event event) {
    const auto& params = event.params();
    std::string id = text_member(params, "requestId");
    // Decided and queued in one critical section: a stop that runs meanwhile either sees the
    // request in pending and releases it, or the request is released here.
    const bool queued = shared->update([&](InterceptState& s) {
        if (!s.active || s.epoch != epoch) return false;
        const auto* req = params.if_contains("request");
        std::string url, method;
        if (req && req->is_object()) {
            url = text_member(req->as_object(), "url");
            method = text_member(req->as_object(), "method");
        }
        if (!s.filters.matches(url, method, text_member(params, "resourceType"))) return false;
        const std::string session = event.session_id == page.session_id() ? std::string() : event.session_id;
        s.pending.emplace(id, session);
        s.queue.push_back(InterceptedRequestInfo::from_event(params));
        s.queue.back().session_id = session;
        return true;
    });
    if (queued) co_return Result<void>{};
    co_return co_await continue_request(reporting_session(page, event.session_id), std::move(id), std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, kTaskLabel);
}

void set_interceptor_stopped(InterceptShared& shared, std::uint64_t epoch, std::optional<std::string> error) {
    shared.update([&](InterceptState& s) {
        if (s.epoch != epoch) return;
        s.active = false;
        s.pending.clear();
        s.generation += 1;
        s.task = {};
        s.fetch_patterns.reset();
        s.last_error = std::move(error);
    });
}

namespace {

// "*text*" with the pattern's own characters escaped.
std::string contains_pattern(std::string_view text) {
    std::string out = "*";
    for (char c : text) {
        if (c == '*' || c == '?' || c == '\\') out += '\\';
        out += c;
    }
    return out + "*";
}

}  // namespace

// Resource types are left to the task: the browser's own pattern matching classifies some
// requests differently from what it reports (a fetch() pauses under "Fetch" and is reported
// as "XHR"), so a type pattern could let through a request the filters would take.
boost::json::array fetch_request_patterns(const InterceptFilters& filters) {
    boost::json::array patterns;
    if (filters.target_matcher.kind() == TargetMatcher::Kind::Substrings) {
        for (const auto& text : filters.target_matcher.entries())
            patterns.push_back(boost::json::object{{"urlPattern", contains_pattern(text)}});
    }
    if (patterns.empty()) patterns.push_back(boost::json::object{{"urlPattern", "*"}});
    return patterns;
}

rt::Task<Result<void>> continue_request(cdp::PageHandle page, std::string request_id, std::optional<std::string> url,
                                        std::optional<std::string> method, std::optional<InterceptHeaderMap> headers,
                                        std::optional<std::string> post_data, std::string operation) {
    cdp::Json params;
    params["requestId"] = std::move(request_id);
    if (url) params["url"] = std::move(*url);
    if (method) params["method"] = std::move(*method);
    if (post_data) params["postData"] = platform::text::base64_encode(*post_data);
    if (headers) params["headers"] = header_entries(*headers);
    co_return co_await send_command(std::move(page), std::move(operation), "Fetch.continueRequest", std::move(params));
}

}  // namespace intercept
}  // namespace quorvale
