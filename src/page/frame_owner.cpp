// Frame owners and DOM nodes as elements.
#include "element/element.hpp"
#include "page/lookup.hpp"
#include "page/page.hpp"
#include "target/runner.hpp"
#include "settings.hpp"

namespace quorvale {

namespace cdp = platform::cdp;

namespace {

// Turns DOM nodes into page elements in two steps: a frame id is first exchanged for the backend
// node id of its owner, then that id is resolved to a remote object and wrapped as an Element.
// Callers that already hold a backend node id enter at the second step. Both steps must run on the
// same session.
std::int64_t int_member(const page::Json& o, std::string_view key) {
    if (auto* v = o.if_contains(key)) {
        if (v->is_int64()) return v->as_int64();
        if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
    }
    // Zero stands for a missing member and for one that is not an integer, so "7" sent as a string
    // also gives 0.
    return 0;
}

Result<Element> resolved_in(const Page& page, const cdp::PageHandle& session, std::int64_t backend_node_id) {
    constexpr const char* label = "Page::resolve_dom_backend_node_id()";
    // Read before anything is sent, so a failure here leaves no remote object behind in the
    // browser.
    auto js_timeout = page.javascript_timeout_ms();
    if (!js_timeout) return fail(std::move(js_timeout.error()));
    page::Json params;
    params["backendNodeId"] = backend_node_id;
    auto resolved = page::block_on(*page.runtime(), page::execute_page_command_async(session, label, "DOM.resolveNode", std::move(params)),
                                   label);
    if (!resolved) return fail(std::move(resolved.error()));
    std::string object_id;
    if (auto* object = resolved->if_contains("object"); object && object->is_object())
        if (auto* id = object->as_object().if_contains("objectId"); id && id->is_string()) object_id = id->as_string();
    if (object_id.empty())
        return fail(QuorvaleError::PageOperation(settings::localized(settings::fixed_text::resolved_frame_owner_has_no_object_id)));
    return page::page_element(page, cdp::make_element_handle(session, std::move(object_id), backend_node_id), *js_timeout);
}

}  // namespace

Result<Element> Page::frame_owner_element_by_id(const std::string& frame_id) const {
    constexpr const char* label = "Page::frame_owner_element_by_id()";
    const cdp::PageHandle session(element::frame_owner_session(cdp_page_.session(), frame_id));
    page::Json params;
    params["frameId"] = frame_id;
    auto owner = page::block_on(*runtime_, page::execute_page_command_async(session, label, "DOM.getFrameOwner", std::move(params)),
                                label);
    if (!owner) return fail(std::move(owner.error()));
    const auto backend = int_member(*owner, "backendNodeId");
    // Catches the 0 from int_member, so no resolve command is sent without a node.
    if (backend == 0)
        return fail(QuorvaleError::ElementNotFound("frame owner could not be resolved to an element"));
    return resolved_in(*this, session, backend);
}

Result<Element> Page::resolve_dom_backend_node_id(std::int64_t backend_node_id) const {
    // Uses the page's own session, so an id obtained through another frame's session does not
    // belong here.
    return resolved_in(*this, cdp_page_, backend_node_id);
}

}  // namespace quorvale
