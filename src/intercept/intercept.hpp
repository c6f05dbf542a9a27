#pragma once
// The request interceptor of a page. Built idle with the page: no DevTools traffic and no task
// until it is started.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/cdp/browser.hpp"
#include "platform/runtime/runtime.hpp"
#include "tracker/shared.hpp"

namespace quorvale {

struct InterceptedRequestInfo {
    std::string request_id;
    std::string frame_id;
    std::string url;
    std::string method;
    std::map<std::string, std::string> headers;
    std::string resource_type;
    std::uint64_t post_data_entry_count = 0;
    bool has_post_data = false;
};

// The compiled filters of the last start; the default lets everything through.
struct InterceptFilters {
    std::optional<std::set<std::string>> methods;
    std::optional<std::set<std::string>> resource_types;
};

struct InterceptState {
    std::deque<InterceptedRequestInfo> queue;
    std::set<std::string> pending;
    InterceptFilters filters;
    platform::runtime::TaskHandle task;
    std::optional<std::string> last_error;
    bool active = false;
};

using InterceptShared = tracker::Shared<InterceptState>;

class Interceptor {
public:
    Interceptor(std::shared_ptr<platform::runtime::Runtime> runtime, platform::cdp::PageHandle page)
        : runtime_(std::move(runtime)), page_(std::move(page)), shared_(std::make_shared<InterceptShared>()) {}

    const std::shared_ptr<platform::runtime::Runtime>& runtime() const { return runtime_; }
    const platform::cdp::PageHandle& page() const { return page_; }
    const std::shared_ptr<InterceptShared>& shared() const { return shared_; }

private:
    std::shared_ptr<platform::runtime::Runtime> runtime_;
    platform::cdp::PageHandle page_;
    std::shared_ptr<InterceptShared> shared_;
};

}  // namespace quorvale
