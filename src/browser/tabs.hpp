#pragma once
// Tab listing records and tab selectors; pure functions over a listing.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>

#include "error.hpp"

namespace quorvale {

struct TabInfo {
    std::string id;
    std::string type;  // "page" or "tab"
    std::string title;
    std::string url;
    bool attached = false;
    std::optional<std::string> opener;  // the target id of the page that opened it

    bool operator==(const TabInfo&) const = default;
};

// A target id, or a 1-based index into a listing (negative counts from the end).
class BrowserTabSelector {
public:
    struct Id {
        std::string value;
    };
    struct Index {
        std::int64_t value;
    };

    static BrowserTabSelector id(std::string value) { return BrowserTabSelector(Id{std::move(value)}); }
    static BrowserTabSelector index(std::int64_t value) { return BrowserTabSelector(Index{value}); }

    const std::variant<Id, Index>& value() const { return value_; }

private:
    explicit BrowserTabSelector(std::variant<Id, Index> v) : value_(std::move(v)) {}
    std::variant<Id, Index> value_;
};

namespace browser {

// A tab is a "page" or "tab" target whose url does not begin with "devtools://".
bool is_tab_target(std::string_view type, std::string_view url);

// The tabs of a Target.getTargets targetInfos array, in the browser's order.
std::vector<TabInfo> tab_infos_from_targets(const boost::json::array& target_infos);

// Moves the first tab with the newest id to the front; nothing moves when it is not listed.
void move_newest_tab_info_to_front(std::vector<TabInfo>& tabs, const std::optional<std::string>& newest);

// The ids of the listed tabs that a click on `origin` may have opened, with those in `known`:
// a new tab that another page opened is not among them, and once a new tab names `origin` as
// its opener, no new tab without an opener is either. Without `origin`, every listed tab.
std::vector<std::string> tab_ids_openable_by(const std::vector<TabInfo>& tabs, const std::vector<std::string>& known,
                                             const std::optional<std::string>& origin);

}  // namespace browser

namespace launch {

Result<std::optional<TabInfo>> select_browser_tab_info_by_selector(const std::vector<TabInfo>& tabs,
                                                                    BrowserTabSelector selector);
Result<std::string> resolve_browser_tab_target_id(const std::vector<TabInfo>& tabs, BrowserTabSelector selector);
// Each chosen id once, in the order of the first selector that chose it.
Result<std::vector<std::string>> resolve_browser_tab_target_ids(const std::vector<TabInfo>& tabs,
                                                                 std::vector<BrowserTabSelector> selectors);

// The tab that appeared since `known`, preferring the candidate (the tracked newest tab).
std::optional<std::string> find_new_tab_id(const std::vector<std::string>& known,
                                           const std::vector<std::string>& current,
                                           const std::optional<std::string>& origin,
                                           const std::optional<std::string>& candidate);

}  // namespace launch
}  // namespace quorvale
