#pragma once
// One DevTools event as it came, and the queue its subscribers take events from.

#include "platform/runtime/runtime.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace quorvale::platform::cdp {

using Json = boost::json::object;

// One event as it came: method, session (empty for the root) and its params, shared by all
// subscribers.
struct Event {
    std::string session_id;
    std::string method;
    std::shared_ptr<const Json> params_ptr;
    // The session's crash count (Session::crash_count) as the event came, this one counted for an
    // Inspector.targetCrashed: a consumer that has handled it has handled all that came before
    // those crashes.
    std::uint64_t crashes = 0;

    const Json& params() const {
        static const Json empty;
        return params_ptr ? *params_ptr : empty;
    }
};

using EventStream = runtime::EventQueue<Event>;

}  // namespace quorvale::platform::cdp
