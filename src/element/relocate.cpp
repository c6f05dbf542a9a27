// Re-location: an element whose node left its document is found again by its query path.
#include "element/element.hpp"
#include "element/script.hpp"
#include "settings.hpp"

namespace quorvale {

namespace cdp = platform::cdp;
namespace rt = platform::runtime;

// Checks whether an element's node is still usable and, when it is not, walks the stored query
// path down to a fresh handle. resolved_for_operation runs the liveness script through
// run_action_js and turns to resolve_unique_query_path only if that check fails or answers false.
// The walk carries one handle from locator to locator: relocation_step searches the page for the
// first and inside the previous match for later ones. Each locator must match exactly one node, so
// an ambiguous path ends in an error rather than a guess.
Result<boost::json::value> Element::run_action_js(std::string_view body, const boost::json::array& args) const {
    auto declaration = element::build_js_invocation(body, args, false);
    if (!declaration) return fail(std::move(declaration.error()));
    // A js_timeout_ms of 0 is raised to 1, so the call is not given a zero limit.
    auto reply = page::block_on(*runtime, call_js_fn_with_timeout(std::move(*declaration), std::max<std::uint64_t>(js_timeout_ms, 1)),
                                "Element::run_action_js()");
    if (!reply) return fail(std::move(reply.error()));
    // A script that throws still produces a successful reply, so its exception is checked apart
    // from the call error above.
    if (reply->exception_details) return fail(QuorvaleError::JavaScript(cdp::exception_text(*reply->exception_details)));
    return reply->value ? std::move(*reply->value) : boost::json::value(nullptr);
}

// An empty optional means this element is still attached and can be used as it is; a filled one
// holds its replacement.
Result<std::optional<Element>> Element::resolved_for_operation() const {
    // A check that fails (a released remote object, a navigation, a time-out) means detached.
    if (auto alive = run_action_js(element::kAliveScript)) {
        auto connected = element::value_as_bool(*alive, "alive");
        // A reply that is not a boolean is returned as an error and does not start a relocation.
        if (!connected) return fail(std::move(connected.error()));
        if (*connected) return std::optional<Element>{};
    }
    auto found = resolve_unique_query_path();
    if (!found) return fail(std::move(found.error()));
    return std::optional<Element>(std::move(*found));
}

namespace {

Result<std::vector<cdp::ElementHandle>> relocation_step(const Element& element, const std::optional<cdp::ElementHandle>& current,
                                                        const Locator& locator) {
    const bool xpath = locator.kind == LocatorKind::XPath;
    if (!current) {
        const char* label = xpath ? "relocate element by xpath" : "relocate element";
        auto request = xpath ? cdp::find_all_xpath(element.cdp_page, locator.query)
                             : cdp::find_all_css(element.cdp_page, locator.query);
        return page::block_on(*element.runtime,
                              element::run_element_lookup_future_with_cdp_timeout<std::vector<cdp::ElementHandle>>(
                                  std::move(request), label),
                              label);
    }
    if (!xpath) {
        constexpr const char* label = "relocate child element";
        return page::block_on(*element.runtime,
                              element::run_element_lookup_future_with_cdp_timeout<std::vector<cdp::ElementHandle>>(
                                  cdp::find_all_css_in(*current, locator.query), label),
                              label);
    }
    // The handle is wrapped in a temporary Element to reuse its scoped XPath search; only the raw
    // handles of the results are kept.
    auto found = Element::from_resolved_inner(element, *current).find_all_by_xpath(locator.query);
    if (!found) return fail(std::move(found.error()));
    std::vector<cdp::ElementHandle> handles;
    handles.reserve(found->size());
    for (auto& e : *found) handles.push_back(std::move(e.cdp_element));
    return handles;
}

}  // namespace

Result<Element> Element::resolve_unique_query_path() const {
    if (!query_path)
        return fail(QuorvaleError::ElementDetached(
            settings::localized(settings::fixed_text::original_node_detached_without_unique_source)));
    if (query_path->empty())
        return fail(QuorvaleError::ElementDetached(settings::localized(settings::fixed_text::element_has_no_query_source)));
    std::optional<cdp::ElementHandle> current;
    // With two locators, a first step matching 1 node and a second matching 3 ends in
    // ElementAmbiguous carrying the count 3.
    for (const auto& locator : *query_path) {
        auto matches = relocation_step(*this, current, locator);
        if (!matches) return fail(std::move(matches.error()));
        if (matches->empty())
            return fail(QuorvaleError::ElementNotFound(
                settings::localized_fill(settings::template_text::relocation_matched_none, {locator.original})));
        if (matches->size() > 1)
            return fail(QuorvaleError::ElementAmbiguous(settings::localized_fill(
                settings::template_text::relocation_matched_many, {matches->size(), locator.original})));
        current = std::move(matches->front());
    }
    // The empty path was rejected earlier, so the loop ran at least once and current holds a
    // handle.
    return from_resolved_inner(*this, std::move(*current));
}

}  // namespace quorvale
