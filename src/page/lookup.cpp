// Page look-up: find, find_all and the waits for a locator.

#include <chrono>
#include <optional>

#include "element/element.hpp"
#include "page/lookup.hpp"
#include "page/page.hpp"
#include "page/poll.hpp"

namespace quorvale {

namespace cdp = platform::cdp;

namespace {

// The longest pause between two attempts of a wait for a locator.
constexpr std::chrono::milliseconds kLookupInterval{100};

}  // namespace

namespace page {

Element page_element(const Page& page, cdp::ElementHandle handle, std::uint64_t js_timeout_ms) {
    Element e;
    e.runtime = page.runtime();
    e.cdp_page = page.cdp_page();
    e.browser = page.browser();
    e.upload_tracker = page.upload_tracker();
    e.cdp_element = std::move(handle);
    e.js_timeout_ms = js_timeout_ms;
    e.element_config = page.element_config();
    e.frame_cache = page.frame_cache();
    e.frame_config_cache = page.frame_config_cache();
    return e;
}

}  // namespace page

Result<Element> Page::find(std::string_view text) const {
    auto locator = Locator::parse(text);
    if (!locator) return fail(std::move(locator.error()));
    auto js_timeout = javascript_timeout_ms();
    if (!js_timeout) return fail(std::move(js_timeout.error()));
    const bool xpath = locator->kind == LocatorKind::XPath;
    const char* label = xpath ? "find element by xpath" : "find element";
    auto request = xpath ? cdp::find_first_xpath(cdp_page(), locator->query) : cdp::find_first_css(cdp_page(), locator->query);
    auto found = page::block_on(*runtime(),
                                page::run_page_lookup_future_with_cdp_timeout<cdp::FirstMatch>(std::move(request), label,
                                                                                              *js_timeout),
                                label);
    if (!found) return fail(std::move(found.error()));
    // The first of several matches is no unique query source: the locator could find another
    // one of them again once the page replaced it.
    std::optional<std::vector<Locator>> path;
    if (!found->more) path = std::vector<Locator>{std::move(*locator)};
    return page::page_element(*this, std::move(found->element), *js_timeout).with_query_path(std::move(path));
}

Result<std::vector<Element>> Page::find_all(std::string_view text) const {
    auto locator = Locator::parse(text);
    if (!locator) return fail(std::move(locator.error()));
    auto js_timeout = javascript_timeout_ms();
    if (!js_timeout) return fail(std::move(js_timeout.error()));
    const bool xpath = locator->kind == LocatorKind::XPath;
    const char* label = xpath ? "find elements by xpath" : "find elements";
    auto request = xpath ? cdp::find_all_xpath(cdp_page(), locator->query) : cdp::find_all_css(cdp_page(), locator->query);
    auto handles = page::block_on(
        *runtime(), page::run_page_lookup_future_with_cdp_timeout<std::vector<cdp::ElementHandle>>(std::move(request), label,
                                                                                                  *js_timeout),
        label);
    if (!handles) return fail(std::move(handles.error()));
    std::vector<Element> out;
    out.reserve(handles->size());
    for (auto& h : *handles) out.push_back(page::page_element(*this, std::move(h), *js_timeout));
    return out;
}

Result<Element> Page::wait_for(std::string_view text, std::uint64_t timeout_ms) const {
    auto locator = Locator::parse(text);
    if (!locator) return fail(std::move(locator.error()));
    return wait_for_raw(locator->original, timeout_ms);
}

Result<Element> Page::wait_for_raw(std::string_view text, std::uint64_t timeout_ms) const {
    std::optional<Element> found;
    std::optional<QuorvaleError> miss;
    bool invalid = false;
    const auto deadline = platform::runtime::Deadline::after_ms(timeout_ms);
    // A look-up the page is slow to answer (its renderer spins) is cut at the wait's deadline and
    // its slack, not at the command time-out.
    page::DeadlineScope scope(deadline, "Page::wait_for()", timeout_ms);
    // A page whose session ended, or whose dialog holds every look-up back, answers no later
    // attempt either: the wait then ends with the cause; so does a query the browser refuses.
    // The next attempt comes when the page reports a change, 100 ms later at the latest.
    auto done = page::poll_until(*this, deadline, kLookupInterval,
                                 [&]() -> Result<bool> {
                                     auto element = find(text);
                                     if (element) {
                                         found.emplace(std::move(*element));
                                         return true;
                                     }
                                     invalid = element.error().code() == QuorvaleError::Code::InvalidQuery;
                                     // One cut at the deadline tells only that: the wait ends with
                                     // what the attempt before it found.
                                     if (invalid || !miss || !deadline.expired()) miss = element.error();
                                     if (invalid) return true;
                                     return fail(std::move(element.error()));
                                 });
    if (!done) return fail(std::move(done.error()));
    if (invalid) return fail(std::move(*miss));
    if (*done) return std::move(*found);
    return fail(QuorvaleError::Timeout(settings::wait_for_locator_timed_out_message(text, miss->message())));
}

}  // namespace quorvale
