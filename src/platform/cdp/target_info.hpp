#pragma once
// What the connection knows of one browser target (Target.TargetInfo).

#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace quorvale::platform::cdp {

struct TargetInfo {
    std::string target_id;
    std::string type;
    std::string title;
    std::string url;
    bool attached = false;
    std::optional<std::string> opener_id;
    std::optional<std::string> browser_context_id;

    // From a Target.TargetInfo object; nullopt without a targetId.
    static std::optional<TargetInfo> from_json(const boost::json::object& info);
    bool operator==(const TargetInfo&) const = default;
};

}  // namespace quorvale::platform::cdp
