#pragma once
// The request interceptor of a page. Built idle with the page: no DevTools traffic and no task
// until it is started. Once started, the browser pauses the page's requests that the targets
// can match (Fetch, with a URL pattern per substring target; every request otherwise); a task
// releases at once those that miss the filters and queues the others, which the caller takes
// with wait() and answers exactly once.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "error.hpp"
#include "platform/cdp/browser.hpp"
#include "platform/runtime/runtime.hpp"
#include "tracker/filter.hpp"
#include "tracker/shared.hpp"

namespace quorvale {

using InterceptHeaderMap = std::map<std::string, std::string>;

struct InterceptedRequestInfo {
    std::string request_id;
    std::string session_id;  // the frame session that paused it; empty for the page's own
    std::string frame_id;
    std::string url;
    std::string method;
    InterceptHeaderMap headers;
    std::string resource_type;
    std::uint64_t post_data_entry_count = 0;
    bool has_post_data = false;

    // From the params of one Fetch.requestPaused event.
    static InterceptedRequestInfo from_event(const platform::cdp::Json& params);
};

// The compiled filters of the last start; the default lets everything through.
struct InterceptFilters {
    TargetMatcher target_matcher;
    std::optional<std::set<std::string>> methods;         // upper case; absent: every method
    std::optional<std::set<std::string>> resource_types;  // upper case; absent: every type

    // Unlike the listener's, a given but empty method or type list matches nothing.
    static Result<InterceptFilters> compile(const std::optional<std::vector<std::string>>& targets, bool is_regex,
                                            const std::optional<std::vector<std::string>>& methods,
                                            const std::optional<std::vector<std::string>>& resource_types);
    bool matches(std::string_view url, std::string_view method, std::string_view resource_type) const;
};

struct InterceptState {
    std::deque<InterceptedRequestInfo> queue;
    // Queued or handed out, not yet answered: request id to the session that paused it (empty
    // for the page's own; a frame that runs in another process pauses in its own session).
    std::map<std::string, std::string> pending;
    InterceptFilters filters;
    platform::runtime::TaskHandle task;
    std::optional<std::string> last_error;
    bool active = false;

    // Bumped whenever pending is emptied (start, stop, end of the task): a failed answer puts
    // its id back only within the generation that took it out.
    std::uint64_t generation = 0;
    // The running task's stamp; a task whose stamp is gone (stopped, replaced) touches nothing.
    std::uint64_t epoch = 0;
    // Counts stops, so a wait can tell a stop from the task's own end.
    std::uint64_t stops = 0;
    // The crash count of the page's own events the running task has handled
    // (tracker::note_handled): a wait ends on the end of the page's renderer once this has
    // reached it, after every request paused before.
    std::uint64_t crashes_handled = 0;
    // A task that ended on an error is switching Fetch off; start waits for that, so the late
    // disable cannot undo a fresh enable.
    std::optional<std::uint64_t> disabling_epoch;
    // The request patterns the running task's Fetch.enable put in force (serialised); none
    // when unknown, so the next start sends them again.
    std::optional<std::string> fetch_patterns;
};

struct InterceptShared : tracker::Shared<InterceptState> {
    // Serialises start and stop (never held by the task, never taken under the state lock).
    std::mutex control;
};

// The DevTools Network.ErrorReason values.
enum class NetworkErrorReason {
    Failed,
    Aborted,
    TimedOut,
    AccessDenied,
    ConnectionClosed,
    ConnectionReset,
    ConnectionRefused,
    ConnectionAborted,
    ConnectionFailed,
    NameNotResolved,
    InternetDisconnected,
    AddressUnreachable,
    BlockedByClient,
    BlockedByResponse,
};
std::string_view network_error_reason_name(NetworkErrorReason reason);

// One paused request handed out by Interceptor::wait. Copies answer the same browser request;
// only the first answer is accepted. Dropping it unanswered sends nothing: the request stays
// paused until the interceptor releases it (stop, or a new start).
class InterceptedRequest {
public:
    InterceptedRequest(std::shared_ptr<platform::runtime::Runtime> runtime, platform::cdp::PageHandle page,
                       std::shared_ptr<InterceptShared> shared, InterceptedRequestInfo info)
        : runtime_(std::move(runtime)), page_(std::move(page)), shared_(std::move(shared)), info_(std::move(info)) {}

    const std::string& url() const { return info_.url; }
    const std::string& method() const { return info_.method; }
    const InterceptHeaderMap& headers() const { return info_.headers; }
    const std::string& resource_type() const { return info_.resource_type; }
    const std::string& request_id() const { return info_.request_id; }
    const InterceptedRequestInfo& info() const { return info_; }
    const std::shared_ptr<platform::runtime::Runtime>& runtime() const { return runtime_; }

    // Fetch.continueRequest with the given changes (post data as Base64 of its UTF-8 bytes).
    Result<void> continue_request(std::optional<std::string> url = std::nullopt,
                                  std::optional<std::string> method = std::nullopt,
                                  std::optional<InterceptHeaderMap> headers = std::nullopt,
                                  std::optional<std::string> post_data = std::nullopt) const;
    // Fetch.fulfillRequest; `body` is raw bytes, sent as Base64. The status is not checked.
    Result<void> fulfill(std::int64_t status, std::optional<std::string> body = std::nullopt,
                         std::optional<InterceptHeaderMap> headers = std::nullopt,
                         std::optional<std::string> phrase = std::nullopt) const;
    // Fetch.failRequest.
    Result<void> fail(NetworkErrorReason reason) const;
    Result<void> abort() const { return fail(NetworkErrorReason::Aborted); }

private:
    Result<void> answer(platform::runtime::Task<Result<platform::cdp::Json>> command, std::string_view operation) const;

    std::shared_ptr<platform::runtime::Runtime> runtime_;
    platform::cdp::PageHandle page_;
    std::shared_ptr<InterceptShared> shared_;
    InterceptedRequestInfo info_;
};

class Interceptor {
public:
    Interceptor(std::shared_ptr<platform::runtime::Runtime> runtime, platform::cdp::PageHandle page)
        : runtime_(std::move(runtime)), page_(std::move(page)), shared_(std::make_shared<InterceptShared>()) {}

    // Compiles the filters, releases whatever an earlier start left queued or handed out, and
    // makes the interceptor active. Without a running task it subscribes, enables Fetch and
    // starts one; it returns once the task is subscribed, so no later request slips past.
    Result<void> start(std::optional<std::vector<std::string>> targets = std::nullopt, bool is_regex = false,
                       std::optional<std::vector<std::string>> methods = std::nullopt,
                       std::optional<std::vector<std::string>> resource_types = std::nullopt) const;
    // Releases every pending request unchanged, disables Fetch and ends the task.
    Result<void> stop() const;
    // The oldest queued request, waiting for one; none when the time-out passes (0: no wait;
    // absent: no limit).
    Result<std::optional<InterceptedRequest>> wait(std::optional<std::uint64_t> timeout_ms) const;
    Result<bool> is_listening() const;

    const std::shared_ptr<platform::runtime::Runtime>& runtime() const { return runtime_; }
    const platform::cdp::PageHandle& page() const { return page_; }
    const std::shared_ptr<InterceptShared>& shared() const { return shared_; }

private:
    std::shared_ptr<platform::runtime::Runtime> runtime_;
    platform::cdp::PageHandle page_;
    std::shared_ptr<InterceptShared> shared_;
};

namespace intercept {

// The Fetch.enable request patterns that pause at least every request the filters can match:
// one per substring target, else "*". Expressions, methods and types are left to the task.
boost::json::array fetch_request_patterns(const InterceptFilters& filters);

// The task's handling of one paused request: queue it when the interceptor is active for this
// task and the filters match, otherwise release it at once.
platform::runtime::Task<Result<void>> on_request_paused(platform::cdp::PageHandle page,
                                                        std::shared_ptr<InterceptShared> shared, std::uint64_t epoch,
                                                        platform::cdp::Event event);
// The stopped path of the task stamped `epoch` (nothing when that task is no longer current).
void set_interceptor_stopped(InterceptShared& shared, std::uint64_t epoch, std::optional<std::string> error);
// Fetch.continueRequest through the command runner.
platform::runtime::Task<Result<void>> continue_request(platform::cdp::PageHandle page, std::string request_id,
                                                       std::optional<std::string> url,
                                                       std::optional<std::string> method,
                                                       std::optional<InterceptHeaderMap> headers,
                                                       std::optional<std::string> post_data,
                                                       std::string operation = "Interceptor::continue_request()");

}  // namespace intercept
}  // namespace quorvale
