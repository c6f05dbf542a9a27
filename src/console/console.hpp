#pragma once
// The console tracker of a page: Runtime.consoleAPICalled turned into ConsoleMessage values.
// Messages are kept only while `listening` is set, which nothing sets, so they are dropped.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "error.hpp"
#include "platform/cdp/browser.hpp"
#include "platform/runtime/runtime.hpp"
#include "tracker/shared.hpp"

namespace quorvale {

struct ConsoleMessage {
    std::string source;
    std::string level;
    std::string text;
    std::optional<std::string> url;
    std::optional<std::int64_t> line;
    std::optional<std::int64_t> column;
    std::vector<boost::json::value> args;
    boost::json::value raw;
};

struct ConsoleState {
    std::deque<ConsoleMessage> messages;
    std::optional<std::string> last_error;
    platform::runtime::TaskHandle task;
    bool listening = false;
};

using ConsoleShared = tracker::Shared<ConsoleState>;

class Console {
public:
    // Subscribes on the calling thread, then starts the task. Never fails.
    static Console create(std::shared_ptr<platform::runtime::Runtime> runtime, platform::cdp::PageHandle page);

    bool task_finished() const;
    const std::shared_ptr<ConsoleShared>& shared() const { return shared_; }

private:
    Console(std::shared_ptr<platform::runtime::Runtime> r, platform::cdp::PageHandle p,
            std::shared_ptr<ConsoleShared> s)
        : runtime_(std::move(r)), page_(std::move(p)), shared_(std::move(s)) {}

    std::shared_ptr<platform::runtime::Runtime> runtime_;
    platform::cdp::PageHandle page_;
    std::shared_ptr<ConsoleShared> shared_;
};

namespace console {

ConsoleMessage console_message_from_api_call(const platform::cdp::Json& event);
std::string remote_object_text(const boost::json::value& arg);
boost::json::value cdp_value(const boost::json::value& value);
Result<void> push_console_message(ConsoleShared& shared, ConsoleMessage message);
Result<void> set_console_stopped(ConsoleShared& shared, std::optional<std::string> error);

}  // namespace console
}  // namespace quorvale
