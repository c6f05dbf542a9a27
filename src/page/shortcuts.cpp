// Page shortcuts: wait for a locator, then click, type, read or remove the element found, click
// it to answer a file chooser, or click it to open a new tab.

#include "page/shortcuts.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "page/page.hpp"
#include "page/poll.hpp"
#include "target/runner.hpp"
#include "platform/cdp/fields.hpp"
#include "platform/cdp/turn.hpp"
#include "tracker/session.hpp"

namespace quorvale {

namespace rt = platform::runtime;

namespace {

// How a shortcut counts the elements it had matched when it failed.
enum class MatchRule {
    Action,  // click, fill: 0 for no element, 1 when the action failed, else unknown
    Read,    // attr, text: 0 for no element, else 1
};

// `found`: whether the locator had matched an element. One that never did has no state.
QuorvaleError diagnosed(const Page& page, QuorvaleError error, std::string_view operation, const std::string& locator,
                        std::uint64_t timeout_ms, MatchRule rule, std::string_view element_state, bool found) {
    ErrorDiagnostic d;
    d.operation = std::string(operation);
    d.locator = locator;
    // An unreadable URL only leaves the field out.
    if (auto url = page.url()) d.url = std::move(*url);
    d.timeout_ms = timeout_ms;
    const auto kind = error.root().kind();
    if (!found || kind == QuorvaleError::Kind::ElementNotFound) {
        d.matched_count = 0;
    } else if (rule == MatchRule::Read || kind == QuorvaleError::Kind::PageOperation) {
        d.matched_count = 1;
    }
    if (found) d.element_state = std::string(element_state);
    d.failure_reason = error.message();
    return std::move(error).diagnosed(std::move(d));
}

// now + max(ms, 1), saturating.
rt::Deadline shortcut_deadline(std::uint64_t timeout_ms) { return rt::Deadline::after_ms(std::max<std::uint64_t>(timeout_ms, 1)); }

// A diagnosed shortcut that waits for its element and runs `act` on it within one deadline
// (click and fill).
template <class Act>
Result<void> act_within_deadline(const Page& page, std::string_view text, std::uint64_t timeout_ms,
                                 std::string_view operation, std::string_view element_state, Act&& act) {
    auto locator = Locator::parse(text);
    if (!locator) return fail(std::move(locator.error()));
    const auto deadline = shortcut_deadline(timeout_ms);
    // Also bounds the read of the URL for the diagnostic: a stalled page leaves it out.
    page::DeadlineScope scope(deadline, "Page::" + std::string(operation) + "()", timeout_ms);
    bool found = false;
    auto done = [&]() -> Result<void> {
        auto element = page.wait_for_raw(locator->original, timeout_ms);
        if (!element) return fail(std::move(element.error()));
        found = true;
        return act(*element, page::remaining_ms(deadline));
    }();
    if (done) return done;
    return fail(diagnosed(page, std::move(done.error()), operation, locator->original, timeout_ms, MatchRule::Action,
                          element_state, found));
}

// A diagnosed read of the element the locator finds within the implicit wait (attr and text).
template <class Read>
Result<std::optional<std::string>> read_after_wait(const Page& page, std::string_view text, std::string_view operation,
                                                   std::string_view element_state, Read&& read) {
    auto locator = Locator::parse(text);
    if (!locator) return fail(std::move(locator.error()));
    auto timeout_ms = page.implicit_wait_timeout_ms();
    if (!timeout_ms) return fail(std::move(timeout_ms.error()));
    // The read and the URL of the diagnostic, too, end within the wait's slack on a page that
    // stops answering.
    page::DeadlineScope scope(shortcut_deadline(*timeout_ms), "Page::" + std::string(operation) + "()", *timeout_ms);
    bool found = false;
    auto value = [&]() -> Result<std::optional<std::string>> {
        auto element = page.wait_for_raw(locator->original, *timeout_ms);
        if (!element) return fail(std::move(element.error()));
        found = true;
        return read(*element);
    }();
    if (value) return value;
    return fail(diagnosed(page, std::move(value.error()), operation, locator->original, *timeout_ms, MatchRule::Read,
                          element_state, found));
}

}  // namespace

Result<void> Page::click_with_timeout(std::string_view locator, std::uint64_t timeout_ms) const {
    return act_within_deadline(*this, locator, timeout_ms, "click", "not actionable",
                               [](const Element& e, std::uint64_t left) { return e.click_with_timeout(left); });
}

Result<void> Page::fill(std::string_view locator, std::string_view text) const {
    auto timeout_ms = implicit_wait_timeout_ms();
    if (!timeout_ms) return fail(std::move(timeout_ms.error()));
    return fill_with_timeout(locator, text, *timeout_ms);
}

Result<void> Page::fill_with_timeout(std::string_view locator, std::string_view text, std::uint64_t timeout_ms) const {
    return act_within_deadline(*this, locator, timeout_ms, "fill", "not editable",
                               [&](const Element& e, std::uint64_t left) {
                                   return e.input_with_options_and_timeout(ActionsInput(std::string(text)), false, false,
                                                                           left);
                               });
}

Result<std::optional<std::string>> Page::attr(std::string_view locator, std::string_view name) const {
    return read_after_wait(*this, locator, "attr", "attribute unavailable",
                           [&](const Element& e) { return e.attr(name); });
}

Result<std::optional<std::string>> Page::text(std::string_view locator) const {
    return read_after_wait(*this, locator, "text", "text unavailable", [](const Element& e) { return e.text(); });
}

Result<bool> Page::remove_element(const PageElementTarget& target) const {
    // The DOM's own members: a form's controls shadow the form's by name. True only once the
    // element has left the document (a page's own remove() may keep it, or throw, which element
    // scripts do not report).
    auto removed = [](const Element& element) -> Result<bool> {
        auto ran = element.run_js(
            "Element.prototype.remove.call(this);"
            " return !Object.getOwnPropertyDescriptor(Node.prototype, 'isConnected').get.call(this);");
        if (!ran) return fail(std::move(ran.error()));
        if (!ran->is_bool() || !ran->as_bool())
            return fail(page::page_operation_error("remove element", settings::element_still_in_document_message()));
        return true;
    };
    if (const auto* element = std::get_if<Element>(&target.value)) return removed(*element);
    auto locator = Locator::from_input(std::get<LocatorInput>(target.value));
    if (!locator) return fail(std::move(locator.error()));
    auto element = find(locator->original);
    if (!element) {
        // A dialog that holds the look-up back says nothing about the element, nor does a query
        // the browser refused, which never ran: not "no match".
        const auto& e = element.error();
        if (e.kind() == QuorvaleError::Kind::ElementNotFound && e.code() != QuorvaleError::Code::InvalidQuery &&
            !page::page_cannot_answer(*this))
            return false;
        return fail(std::move(element.error()));
    }
    return removed(*element);
}

Result<bool> Page::click_to_upload(std::string_view text, const std::vector<std::string>& files,
                                   std::optional<std::uint64_t> timeout, bool by_js) const {
    std::uint64_t timeout_ms = 0;
    if (timeout) {
        timeout_ms = *timeout;
    } else {
        auto implicit = implicit_wait_timeout_ms();
        if (!implicit) return fail(std::move(implicit.error()));
        timeout_ms = *implicit;
    }
    // The tracker answers the tab's next file chooser, whichever click opened it: uploads of
    // several threads on one tab take turns, so that each call's files go to its own click's.
    // The wait for the turn is part of the time-out, and interruptible.
    platform::cdp::SessionTurn turn(cdp_page_.session(), "upload turn");
    // One deadline for the whole call: each step gets what is left of it, so that a control
    // that shows up late and a chooser that opens late cannot each take a whole time-out.
    const auto call_deadline = shortcut_deadline(timeout_ms);
    if (!turn.take(call_deadline)) return fail(settings::timeout_error("Page::click_to_upload()", timeout_ms));
    auto left = [&]() -> std::uint64_t {
        if (call_deadline.is_never()) return page::remaining_ms(call_deadline);
        return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(call_deadline.remaining()).count());
    };
    auto request = trackers_->upload.register_files(UploadFilesInput(&files));
    if (!request) return fail(std::move(request.error()));
    // From here the tracker would hand these local files to the page's next file chooser,
    // whatever opens it: a request that is not served here is withdrawn again.
    auto withdraw = [&] { trackers_->upload.cancel(*request); };
    auto served = [&]() -> Result<bool> {
        // Also for the steps that take no deadline of their own: a page that stops answering
        // holds the chooser's switch back.
        page::DeadlineScope scope(call_deadline, "Page::click_to_upload()", timeout_ms);
        if (auto on = trackers_->upload.intercept_file_chooser(); !on) return fail(std::move(on.error()));
        auto locator = Locator::parse(text);
        if (!locator) return fail(std::move(locator.error()));
        auto element = wait_for_raw(locator->original, left());
        if (!element) return fail(std::move(element.error()));
        if (auto clicked = element->click_with_options(by_js, left(), true); !clicked) {
            return fail(std::move(clicked.error()));
        }
        return wait_for_upload_paths_inputted(left());
    }();
    if (!served || !*served) withdraw();
    return served;
}

Result<Page> Page::click_for_new_tab(std::string_view text, std::optional<std::uint64_t> timeout, bool by_js) const {
    auto state = browser_backed_ref("click_for_new_tab");
    if (!state) return fail(std::move(state.error()));
    BrowserLink& browser = **state;
    std::uint64_t timeout_ms = 0;
    if (timeout) {
        timeout_ms = *timeout;
    } else {
        timeout_ms = browser.timeouts.get().base_ms;
    }
    // One deadline for the whole call: each step gets what is left of it, so a new tab that is
    // slow to answer (its server stalls) cannot stretch the call past its time-out.
    const auto deadline = shortcut_deadline(timeout_ms);
    // Also for the steps on either page that take no deadline of their own.
    page::DeadlineScope scope(deadline, "Page::click_for_new_tab()", timeout_ms);
    // Rounded up, so that no step's own deadline comes before the call's.
    auto left = [&]() -> std::uint64_t {
        if (deadline.is_never()) return page::remaining_ms(deadline);
        return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining()).count());
    };
    const std::string own_id = target_id();
    if (auto front = browser.activate_tab(own_id, deadline); !front) return fail(std::move(front.error()));
    auto locator = Locator::parse(text);
    if (!locator) return fail(std::move(locator.error()));
    auto element = wait_for_raw(locator->original, left());
    if (!element) return fail(std::move(element.error()));
    // Taken before the listing: a popup that closes again at once can be gone from the listing
    // before the wait first looks at it, but its opening and its end still come as events.
    auto tab_events = cdp_page_.connection().subscribe(std::string(), {"Target.targetCreated", "Target.targetDestroyed"});
    auto before = browser.tab_ids(deadline);
    if (!before) return fail(std::move(before.error()));
    if (auto clicked = element->click_with_options(by_js, left(), true); !clicked) {
        return fail(std::move(clicked.error()));
    }
    std::vector<std::string> popups;  // tabs this page opened since the listing
    bool popup_closed = false;
    auto popup_went = [&] {
        while (auto event = tab_events.try_next()) {
            const auto& params = event->params();
            if (event->method == "Target.targetCreated") {
                const auto* info = params.if_contains("targetInfo");
                if (!info || !info->is_object()) continue;
                const auto& o = info->as_object();
                const auto id = platform::cdp::text_of(o, "targetId");
                const auto type = platform::cdp::text_of(o, "type");
                if ((type == "page" || type == "tab") && platform::cdp::text_of(o, "openerId") == own_id &&
                    std::find(before->begin(), before->end(), id) == before->end())
                    popups.push_back(id);
            } else if (std::erase(popups, platform::cdp::text_of(params, "targetId")) > 0) {
                popup_closed = true;
            }
        }
        return popup_closed;
    };
    // A tab that closed (its session ended) or whose renderer went opens no tab any more; one
    // that it opened and that closed again is not waited for either.
    const auto& session = cdp_page_.session();
    auto opened = browser.wait_for_new_tab_from(*before, own_id, left(),
                                                [&] { return tracker::session_gone(session) || popup_went(); });
    if (!opened) return fail(std::move(opened.error()));
    if (!*opened && tracker::session_gone(session))
        return fail(page::page_operation_error("Page::click_for_new_tab()", tracker::session_end_text(session)));
    if (!*opened && popup_closed) return fail(QuorvaleError::BrowserOperation(settings::new_tab_closed_message()));
    if (!*opened) return fail(QuorvaleError::PageOperation(settings::no_new_tab_message()));
    // However the browser words it (an unknown target, a detached session), a new tab that has
    // left the listing closed by itself (a popup's own close, or a download) before it was taken.
    auto closed_again = [&] {
        auto listed = browser.tab_ids(deadline);
        return listed && std::find(listed->begin(), listed->end(), **opened) == listed->end();
    };
    auto page = browser.wait_for_page(**opened, left());
    if (!page) {
        if (page.error().kind() == QuorvaleError::Kind::BrowserOperation && closed_again())
            return fail(QuorvaleError::BrowserOperation(settings::new_tab_closed_message()));
        return fail(std::move(page.error()));
    }

    // The tab starts at about:blank: what is left goes to reaching its address and loading. A
    // read cut short by the deadline only ends that wait.
    for (;;) {
        auto url = page->url_until(deadline);
        if (!url) {
            if (deadline.expired()) break;
            if (closed_again()) return fail(QuorvaleError::BrowserOperation(settings::new_tab_closed_message()));
            return fail(std::move(url.error()));
        }
        if (*url != "about:blank" || deadline.expired()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    auto loaded = page->wait_for_doc_loaded_until(deadline);
    if (!loaded) {
        if (closed_again()) return fail(QuorvaleError::BrowserOperation(settings::new_tab_closed_message()));
        return fail(std::move(loaded.error()));
    }
    return std::move(*page);
}

}  // namespace quorvale
