#include "console/console.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "platform/cdp/fields.hpp"
#include "settings.hpp"

namespace quorvale {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;

namespace {

// The browser keeps every argument of a console call and every uncaught exception's value alive
// for the session that was told of it (object group "console") until that session lets go;
// nothing here reads them.
constexpr std::size_t kReleaseEvery = 256;

void release_console_objects(const cdp::Session& page, const std::vector<std::string>& sessions) {
    for (const auto& id : sessions) {
        const cdp::Session session = id == page.id() ? page : page.frame_session(id);
        if (!session || session.ended()) continue;
        cdp::Json params;
        params["objectGroup"] = "console";
        session.send_detached("Runtime.releaseObjectGroup", std::move(params));
    }
}

rt::Task<void> run_console(std::shared_ptr<ConsoleShared> shared, cdp::Session page, cdp::EventStream events) {
    std::vector<std::string> to_release;
    std::size_t unreleased = 0;
    for (;;) {
        auto event = co_await events.next();
        if (!event) break;
        if (event->method == "Runtime.consoleAPICalled")
            (void)console::push_console_message(*shared, console::console_message_from_api_call(event->params()));
        if (std::find(to_release.begin(), to_release.end(), event->session_id) == to_release.end())
            to_release.push_back(event->session_id);
        // once the calls that came together are done, and during a flood every so often
        if (++unreleased >= kReleaseEvery || events.size() == 0) {
            release_console_objects(page, to_release);
            to_release.clear();
            unreleased = 0;
        }
    }
    (void)console::set_console_stopped(*shared, std::nullopt);
}

}  // namespace

Console Console::create(std::shared_ptr<rt::Runtime> runtime, cdp::PageHandle page) {
    auto shared = std::make_shared<ConsoleShared>();
    // The page's frames that run in other processes log through their own sessions.
    // Uncaught exceptions come with their thrown values, held like the console's arguments.
    cdp::EventStream events = page.session().subscribe_tree({"Runtime.consoleAPICalled", "Runtime.exceptionThrown"});
    rt::TaskHandle task = runtime->spawn(run_console(shared, page.session(), std::move(events)));
    shared->update([&](ConsoleState& s) { s.task = std::move(task); });
    return Console(std::move(runtime), std::move(page), std::move(shared));
}

bool Console::task_finished() const {
    // The stopped step drops the handle, so an empty one means the task has ended.
    return shared_->read([](const ConsoleState& s) { return !s.task || s.task.finished(); });
}

namespace console {

boost::json::value cdp_value(const boost::json::value& value) { return value; }

std::string remote_object_text(const boost::json::value& arg) {
    if (!arg.is_object()) return boost::json::serialize(arg);
    const auto& o = arg.as_object();
    if (const auto* v = o.if_contains("value")) {
        if (v->is_string()) return std::string(v->as_string());
        return boost::json::serialize(*v);
    }
    for (const char* name : {"unserializableValue", "description", "type"}) {
        if (const auto* v = o.if_contains(name); v && v->is_string()) return std::string(v->as_string());
    }
    return "object";
}

ConsoleMessage console_message_from_api_call(const cdp::Json& event) {
    ConsoleMessage m;
    m.raw = event;
    m.source = "console";
    if (const auto* t = event.if_contains("type"); t && t->is_string()) m.level = t->as_string();
    if (const auto* args = event.if_contains("args"); args && args->is_array()) {
        bool first = true;
        for (const auto& a : args->as_array()) {
            if (!first) m.text.push_back(' ');
            first = false;
            m.text += remote_object_text(a);
            m.args.push_back(cdp_value(a));
        }
    }
    if (const auto* st = event.if_contains("stackTrace"); st && st->is_object()) {
        if (const auto* frames = st->as_object().if_contains("callFrames");
            frames && frames->is_array() && !frames->as_array().empty() && frames->as_array()[0].is_object()) {
            const auto& f = frames->as_array()[0].as_object();
            if (const auto* u = f.if_contains("url"); u && u->is_string() && !u->as_string().empty()) {
                m.url = std::string(u->as_string());
            }
            m.line = cdp::integer_of(f, "lineNumber");
            m.column = cdp::integer_of(f, "columnNumber");
        }
    }
    return m;
}

Result<void> push_console_message(ConsoleShared& shared, ConsoleMessage message) {
    shared.update([&](ConsoleState& s) {
        if (s.listening) s.messages.push_back(std::move(message));
    });
    return {};
}

Result<void> set_console_stopped(ConsoleShared& shared, std::optional<std::string> error) {
    shared.update([&](ConsoleState& s) {
        s.listening = false;
        s.task = {};
        s.last_error = std::move(error);
    });
    return {};
}

}  // namespace console
}  // namespace quorvale
