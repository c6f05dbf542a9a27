#pragma once
// What a page of a browser reads and asks of it. The browser's state derives from BrowserLink,
// and a page holds it through this base: the page neither includes the browser nor reads its
// settings back through it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/guarded.hpp"
#include "platform/runtime/runtime.hpp"

namespace quorvale {

class Page;

struct TimeoutConfig {
    std::uint64_t page_load_ms = 30000;
    std::uint64_t script_ms = 30000;
    std::uint64_t base_ms = 10000;

    bool operator==(const TimeoutConfig&) const = default;
};

// How navigation waits for the document.
class LoadMode {
public:
    enum Value : std::uint8_t {
        Normal = 0,  // until the document is complete
        Eager = 1,   // until it is interactive, then stop loading
        None = 2,    // no wait
    };

    constexpr LoadMode(Value value = Normal) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // "normal"/"n", "eager"/"e", "none"; trimmed, ASCII case-insensitive.
    static Result<LoadMode> parse(std::string_view text);

private:
    Value value_;
};

class BrowserLink {
public:
    // The settings every page of the browser shares: the browser's setters write them, its
    // pages read them at the time they need them.
    platform::Guarded<TimeoutConfig> timeouts;
    platform::Guarded<std::uint64_t> retry_times;
    platform::Guarded<std::uint64_t> retry_interval_millis;

    // The tab operations a page passes on to its browser.
    virtual Result<std::vector<std::string>> tab_ids(const platform::runtime::Deadline& deadline = {}) = 0;
    virtual Result<std::size_t> tabs_count() = 0;
    virtual Result<Page> new_tab(std::optional<std::string> url, bool new_window, bool background, bool new_context) = 0;
    virtual Result<void> activate_tab(std::string_view selector, const platform::runtime::Deadline& deadline) = 0;
    // `origin_gone` true ends the wait early with none: a tab that has closed or crashed opens no
    // other.
    virtual Result<std::optional<std::string>> wait_for_new_tab_from(const std::vector<std::string>& before,
                                                                     const std::optional<std::string>& origin,
                                                                     std::uint64_t timeout_ms,
                                                                     const std::function<bool()>& origin_gone = {}) = 0;
    virtual Result<Page> wait_for_page(const std::string& target_id, std::uint64_t timeout_ms) = 0;
    virtual Result<void> close_target(const std::string& target_id) = 0;
    virtual Result<std::size_t> close_tabs(std::string_view target, bool others) = 0;
    virtual Result<std::optional<std::string>> page_download_path(const std::string& target_id) = 0;

protected:
    BrowserLink() = default;
    ~BrowserLink() = default;
};

}  // namespace quorvale
