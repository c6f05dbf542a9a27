#include "browser/tabs.hpp"

#include <algorithm>
#include <set>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/cdp/fields.hpp"
#include "settings.hpp"

namespace quorvale {
namespace {

using platform::cdp::text_of;

QuorvaleError tab_not_found() {
    return QuorvaleError::BrowserOperation(settings::localized_message("target tab not found", "没有找到指定标签页"));
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

namespace browser {

bool is_tab_target(std::string_view type, std::string_view url) {
    return (type == "page" || type == "tab") && !url.starts_with("devtools://");
}

std::vector<TabInfo> tab_infos_from_targets(const boost::json::array& target_infos) {
    std::vector<TabInfo> tabs;
    for (const auto& entry : target_infos) {
        if (!entry.is_object()) continue;
        const auto& o = entry.as_object();
        TabInfo tab{text_of(o, "targetId"), text_of(o, "type"), text_of(o, "title"), text_of(o, "url"), false, {}};
        if (!is_tab_target(tab.type, tab.url)) continue;
        if (const auto* a = o.if_contains("attached"); a && a->is_bool()) tab.attached = a->as_bool();
        if (auto opener = text_of(o, "openerId"); !opener.empty()) tab.opener = std::move(opener);
        tabs.push_back(std::move(tab));
    }
    return tabs;
}

void move_newest_tab_info_to_front(std::vector<TabInfo>& tabs, const std::optional<std::string>& newest) {
    if (!newest) return;
    auto it = std::find_if(tabs.begin(), tabs.end(), [&](const TabInfo& t) { return t.id == *newest; });
    if (it != tabs.end()) std::rotate(tabs.begin(), it, it + 1);
}

std::vector<std::string> tab_ids_openable_by(const std::vector<TabInfo>& tabs, const std::vector<std::string>& known,
                                             const std::optional<std::string>& origin) {
    const auto fresh = [&](const TabInfo& t) { return !contains(known, t.id); };
    const bool origin_opened =
        origin && std::any_of(tabs.begin(), tabs.end(), [&](const TabInfo& t) { return fresh(t) && t.opener == origin; });
    std::vector<std::string> ids;
    for (const auto& tab : tabs) {
        if (origin && fresh(tab) && tab.opener != origin && (tab.opener || origin_opened)) continue;
        ids.push_back(tab.id);
    }
    return ids;
}

}  // namespace browser

namespace launch {

Result<std::optional<TabInfo>> select_browser_tab_info_by_selector(const std::vector<TabInfo>& tabs,
                                                                    BrowserTabSelector selector) {
    const auto n = static_cast<std::int64_t>(tabs.size());
    if (const auto* index = std::get_if<BrowserTabSelector::Index>(&selector.value())) {
        const std::int64_t i = index->value;
        if (i == 0) {
            return fail(QuorvaleError::BrowserOperation(settings::localized_message(
                "tab index must start from 1 or use negative indices from -1",
                "标签页序号必须从 1 开始，或使用从 -1 开始的负序号")));
        }
        if (i > 0) {
            if (i <= n) return tabs[static_cast<std::size_t>(i - 1)];
            return std::optional<TabInfo>{};
        }
        // -i would overflow for the smallest value, which selects nothing anyway.
        if (i >= -n) return tabs[static_cast<std::size_t>(n + i)];
        return std::optional<TabInfo>{};
    }
    const auto& id = std::get<BrowserTabSelector::Id>(selector.value()).value;
    for (const auto& tab : tabs) {
        if (tab.id == id) return tab;
    }
    return std::optional<TabInfo>{};
}

Result<std::string> resolve_browser_tab_target_id(const std::vector<TabInfo>& tabs, BrowserTabSelector selector) {
    auto chosen = select_browser_tab_info_by_selector(tabs, std::move(selector));
    if (!chosen) return fail(std::move(chosen.error()));
    if (!*chosen) return fail(tab_not_found());
    return (*chosen)->id;
}

Result<std::vector<std::string>> resolve_browser_tab_target_ids(const std::vector<TabInfo>& tabs,
                                                                 std::vector<BrowserTabSelector> selectors) {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (auto& selector : selectors) {
        auto id = resolve_browser_tab_target_id(tabs, std::move(selector));
        if (!id) return fail(std::move(id.error()));
        if (seen.insert(*id).second) ids.push_back(std::move(*id));
    }
    return ids;
}

std::optional<std::string> find_new_tab_id(const std::vector<std::string>& known,
                                           const std::vector<std::string>& current,
                                           const std::optional<std::string>& origin,
                                           const std::optional<std::string>& candidate) {
    if (origin && candidate && !current.empty()) {
        if (contains(current, *candidate) && !contains(known, *candidate) && *candidate != *origin) return candidate;
    }
    if (current.empty()) return std::nullopt;
    if (known.empty()) return current.front();
    for (const auto& id : current) {
        if (!contains(known, id)) return id;
    }
    return std::nullopt;
}

}  // namespace launch
}  // namespace quorvale
