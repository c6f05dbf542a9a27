// Which frame holds an element and where that frame's content lies in the top-level viewport.
//
// A frame that runs in another renderer process has a session of its own (its elements carry
// it): within that session the same holds, and its own viewport starts at its owner's content
// box in the session above, added level by level up to the page's session.
//
// The element's own document answers the first question: `ownerDocument.defaultView` is the
// element's window, `frameElement` of that window is the iframe that shows it (also when the
// element sits in a shadow tree, or the iframe does), and DOM.describeNode of that owner names
// the frame it shows. The owner's content box (not its border box: borders and padding come
// before the frame's content) answers the second; box quads of nodes in nested frames are
// already top-level viewport coordinates, so the outer frames are not added again.
#include <array>
#include <cmath>

#include <boost/json/value.hpp>

#include "element/element.hpp"
#include "element/script.hpp"
#include "settings.hpp"

namespace quorvale {

namespace json = boost::json;
namespace cdp = platform::cdp;

namespace {

using Point = std::pair<double, double>;

// null: the element is in the top-level document; the owner element of its frame; a string
// when neither can be told (no window, or an owner that this document may not see).
constexpr std::string_view kFrameOwnerScript =
    "function() { const doc = this.ownerDocument; const win = doc ? doc.defaultView : null; "
    "if (!win) return 'no window'; if (win === win.top) return null; "
    "return win.frameElement || 'owner unreachable'; }";

// The owner of the element's frame as a remote object of the element's session, released with
// its last handle.
class FrameOwner {
public:
    FrameOwner(cdp::PageHandle page, std::string object_id)
        : handle_(cdp::make_element_handle(std::move(page), std::move(object_id))) {}
    const std::string& object_id() const { return handle_.object_id; }
    const cdp::PageHandle& session() const { return handle_.page; }

private:
    cdp::ElementHandle handle_;
};

// Where the element's document is: the page's top document; a frame whose owner its session
// can reach; or the top frame of the element's frame session (a frame that runs in a process of
// its own, whose owner lives in the session above).
struct Placement {
    bool top = false;
    bool session_root = false;
    std::optional<FrameOwner> owner;
};

QuorvaleError owner_unreachable() {
    return QuorvaleError::PageOperation(settings::localized(settings::fixed_text::element_frame_owner_unreachable));
}

// The frame of the element's document, as the protocol names it (its root element tells).
Result<std::string> document_frame_id(const Element& e) {
    constexpr const char* label = "Element::describe_frame_id()";
    auto reply = page::block_on(*e.runtime,
                                e.call_js_fn_with_timeout("function() { return this.ownerDocument && this.ownerDocument.documentElement; }",
                                                          std::max<std::uint64_t>(e.js_timeout_ms, 1)),
                                label);
    if (!reply) return fail(std::move(reply.error()));
    const auto* object_id = reply->result.if_contains("objectId");
    if (reply->exception_details || !object_id || !object_id->is_string()) return fail(owner_unreachable());
    // Released with the handle.
    const auto root = cdp::make_element_handle(e.cdp_element.page, std::string(object_id->as_string()));
    page::Json params;
    params["objectId"] = root.object_id;
    auto node = page::block_on(*e.runtime, page::execute_page_command_async(root.page, label, "DOM.describeNode", std::move(params)),
                               label);
    if (!node) return fail(std::move(node.error()));
    if (auto* n = node->if_contains("node"); n && n->is_object())
        if (auto* id = n->as_object().if_contains("frameId"); id && id->is_string() && !id->as_string().empty())
            return std::string(id->as_string());
    return fail(owner_unreachable());
}

// The owner of a frame of the element's session, as a remote object of that session.
Result<std::string> owner_in_session(const Element& e, const std::string& frame_id) {
    constexpr const char* label = "Element::describe_frame_id()";
    page::Json params;
    params["frameId"] = frame_id;
    auto owner = page::block_on(
        *e.runtime, page::execute_page_command_async(e.cdp_element.page, label, "DOM.getFrameOwner", std::move(params)), label);
    if (!owner) return fail(std::move(owner.error()));
    const auto* backend = owner->if_contains("backendNodeId");
    if (!backend || !backend->is_number()) return fail(owner_unreachable());
    page::Json resolve;
    resolve["backendNodeId"] = backend->to_number<std::int64_t>();
    auto resolved = page::block_on(
        *e.runtime, page::execute_page_command_async(e.cdp_element.page, label, "DOM.resolveNode", std::move(resolve)), label);
    if (!resolved) return fail(std::move(resolved.error()));
    if (auto* object = resolved->if_contains("object"); object && object->is_object())
        if (auto* id = object->as_object().if_contains("objectId"); id && id->is_string()) return std::string(id->as_string());
    return fail(owner_unreachable());
}

Result<Placement> element_placement(const Element& e) {
    auto reply = page::block_on(*e.runtime,
                                e.call_js_fn_with_timeout(std::string(kFrameOwnerScript), std::max<std::uint64_t>(e.js_timeout_ms, 1)),
                                "element frame owner");
    if (!reply) {
        return fail(QuorvaleError::PageOperation(
            settings::localized_error_with_detail(settings::label::element_top_frame_check_failed, reply.error().message())));
    }
    if (reply->exception_details) {
        return fail(QuorvaleError::PageOperation(settings::localized_error_with_detail(
            settings::label::element_top_frame_check_failed, cdp::exception_text(*reply->exception_details))));
    }
    Placement out;
    const auto* subtype = reply->result.if_contains("subtype");
    const auto* object_id = reply->result.if_contains("objectId");
    const auto* value = reply->result.if_contains("value");
    const cdp::Session& session = e.cdp_element.page.session();
    if (subtype && subtype->is_string() && subtype->as_string() == "null") {
        out.top = !session.is_frame_session();
        out.session_root = !out.top;
    } else if (object_id && object_id->is_string()) {
        out.owner.emplace(e.cdp_element.page, std::string(object_id->as_string()));
    } else if (value && value->is_string() && value->as_string() == "owner unreachable") {
        // A frame session's top frame, whose owner is in another process; or a frame of another
        // origin in this one (a data: URL, a site's other port or host), whose window may not
        // see its owner: the protocol can.
        auto frame_id = document_frame_id(e);
        if (!frame_id) return fail(std::move(frame_id.error()));
        if (session.is_frame_session() && *frame_id == session.target_id()) {
            out.session_root = true;
            return out;
        }
        auto owner = owner_in_session(e, *frame_id);
        if (!owner) return fail(std::move(owner.error()));
        out.owner.emplace(e.cdp_element.page, std::move(*owner));
    } else {
        return fail(owner_unreachable());
    }
    return out;
}

Result<std::string> main_frame_of(const Element& e) {
    if (auto frames = e.cdp_page.session().frames()) {
        if (auto id = frames->main_frame_id(); !id.empty()) return id;
    }
    auto tree = page::block_on(*e.runtime,
                               page::execute_page_command_async(e.cdp_page, "Page::main_frame_id()", "Page.getFrameTree"),
                               "Page::main_frame_id()");
    if (!tree) return fail(std::move(tree.error()));
    if (auto* ft = tree->if_contains("frameTree"); ft && ft->is_object())
        if (auto* frame = ft->as_object().if_contains("frame"); frame && frame->is_object())
            if (auto* id = frame->as_object().if_contains("id"); id && id->is_string()) return std::string(id->as_string());
    return fail(page::page_operation_error("Page::main_frame_id()", "frame tree without a main frame id"));
}

// The frame an owner element shows.
Result<std::string> shown_frame_id(const Element& e, const FrameOwner& owner) {
    page::Json params;
    params["objectId"] = owner.object_id();
    auto reply = page::block_on(*e.runtime,
                                page::execute_page_command_async(owner.session(), "Element::describe_frame_id()", "DOM.describeNode",
                                                                 std::move(params)),
                                "Element::describe_frame_id()");
    if (!reply) return fail(std::move(reply.error()));
    if (auto* node = reply->if_contains("node"); node && node->is_object())
        if (auto* id = node->as_object().if_contains("frameId"); id && id->is_string() && !id->as_string().empty())
            return std::string(id->as_string());
    return fail(QuorvaleError::PageOperation(settings::localized(settings::fixed_text::frame_element_has_no_frame_id)));
}

QuorvaleError frame_id_failure(const QuorvaleError& inner) {
    return QuorvaleError::PageOperation(
        settings::localized_error_with_detail(settings::label::resolve_element_frame_id_failed, inner.message()));
}

// A box's four corners, clockwise from the top-left.
using Quad = std::array<Point, 4>;

// DOM.getBoxModel of an owner in its session: its content quad, in that session's viewport;
// none when the owner has no box (display: none and the like).
Result<std::optional<Quad>> owner_content_quad(const Element& e, const cdp::PageHandle& session, page::Json target) {
    constexpr const char* label = "Element::frame_owner_viewport_location()";
    auto model = page::block_on(*e.runtime, page::execute_page_command_async(session, label, "DOM.getBoxModel", std::move(target)),
                                label);
    if (!model) {
        if (model.error().kind() == QuorvaleError::Kind::PageOperation &&
            model.error().detail().find("Could not compute box model") != std::string::npos)
            return std::optional<Quad>{};
        return fail(std::move(model.error()));
    }
    const json::array* content = nullptr;
    if (auto* m = model->if_contains("model"); m && m->is_object())
        if (auto* c = m->as_object().if_contains("content"); c && c->is_array()) content = &c->as_array();
    const auto invalid = [] { return QuorvaleError::PageOperation("frame owner box model did not contain a valid quad"); };
    if (!content || content->size() < 8) return fail(invalid());
    Quad quad;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& x = (*content)[2 * i];
        const auto& y = (*content)[2 * i + 1];
        if (!x.is_number() || !y.is_number()) return fail(invalid());
        quad[i] = Point{x.to_number<double>(), y.to_number<double>()};
    }
    return std::optional<Quad>(quad);
}

Result<std::optional<Point>> owner_content_corner(const Element& e, const cdp::PageHandle& session, page::Json target) {
    auto quad = owner_content_quad(e, session, std::move(target));
    if (!quad) return fail(std::move(quad.error()));
    if (!*quad) return std::optional<Point>{};
    return std::optional<Point>((**quad)[0]);
}

// The point at (u, v) of the unit square carried onto the quad, the square's corners onto the
// quad's in order: the projective map, exact for any transform of a plane (scale, rotation, skew,
// perspective). None for a quad that covers no area.
std::optional<Point> quad_point(const Quad& q, double u, double v) {
    const auto [x0, y0] = q[0];
    const auto [x1, y1] = q[1];
    const auto [x2, y2] = q[2];
    const auto [x3, y3] = q[3];
    const double sx = x0 - x1 + x2 - x3, sy = y0 - y1 + y2 - y3;
    const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
    const double den = dx1 * dy2 - dx2 * dy1;
    if (std::fabs(den) < 1e-9) return std::nullopt;
    const double g = (sx * dy2 - dx2 * sy) / den, h = (dx1 * sy - sx * dy1) / den;
    const double a = x1 - x0 + g * x1, b = x3 - x0 + h * x3, d = y1 - y0 + g * y1, f = y3 - y0 + h * y3;
    const double w = g * u + h * v + 1;
    if (std::fabs(w) < 1e-9) return std::nullopt;
    return Point{(a * u + b * v + x0) / w, (d * u + f * v + y0) / w};
}

// A point of a frame's viewport (of that size) where the frame's owner draws it.
std::optional<Point> through_owner(const Quad& owner, Point local, Point viewport) {
    if (!(viewport.first > 0) || !(viewport.second > 0)) return std::nullopt;
    return quad_point(owner, local.first / viewport.first, local.second / viewport.second);
}

// The size of the viewport of a frame session's own frame.
Result<Point> session_viewport(const Element& e, const cdp::Session& session) {
    constexpr const char* label = "Element::frame_owner_viewport_location()";
    page::Json params;
    params["expression"] = "JSON.stringify([window.innerWidth, window.innerHeight])";
    params["returnByValue"] = true;
    auto reply = page::block_on(
        *e.runtime, page::execute_page_command_async(cdp::PageHandle(session), label, "Runtime.evaluate", std::move(params)),
        label);
    if (!reply) return fail(std::move(reply.error()));
    const json::value* value = nullptr;
    if (auto* r = reply->if_contains("result"); r && r->is_object()) value = r->as_object().if_contains("value");
    return element::value_as_f64_pair(value ? *value : json::value(nullptr), "frame viewport size");
}

// DOM.getFrameOwner of a frame in the session that holds its owner.
Result<page::Json> frame_owner(const Element& e, const cdp::PageHandle& session, const std::string& frame_id,
                               const char* label) {
    page::Json params;
    params["frameId"] = frame_id;
    return page::block_on(*e.runtime, page::execute_page_command_async(session, label, "DOM.getFrameOwner", std::move(params)),
                          label);
}

// A DOM.getFrameOwner reply as a box-model target.
page::Json target_of(const page::Json& owner) {
    page::Json target;
    if (auto* node = owner.if_contains("nodeId"); node && node->is_number() && node->to_number<std::int64_t>() != 0)
        target["nodeId"] = node->to_number<std::int64_t>();
    else if (auto* backend = owner.if_contains("backendNodeId"); backend && backend->is_number())
        target["backendNodeId"] = backend->to_number<std::int64_t>();
    return target;
}

// The owner of a frame in the session that holds it, as a box-model target.
Result<page::Json> owner_target(const Element& e, const cdp::PageHandle& session, const std::string& frame_id) {
    auto owner = frame_owner(e, session, frame_id, "Element::frame_owner_viewport_location()");
    if (!owner) return fail(std::move(owner.error()));
    return target_of(*owner);
}

// Where a session's viewport starts in the top-level one: (0, 0) for the page's own session;
// for a frame session, its frame owner's content corner in the session above, plus that
// session's own place. None when an owner on the way has no box.
Result<std::optional<Point>> session_offset(const Element& e, cdp::Session session) {
    Point sum{0.0, 0.0};
    while (session.is_frame_session()) {
        const cdp::PageHandle above(session.parent_session());
        auto target = owner_target(e, above, session.target_id());
        if (!target) return fail(std::move(target.error()));
        auto corner = owner_content_corner(e, above, std::move(*target));
        if (!corner || !*corner) return corner;
        sum.first += (*corner)->first;
        sum.second += (*corner)->second;
        session = above.session();
    }
    return std::optional<Point>(sum);
}

QuorvaleError location_failure(std::string_view frame_id, const QuorvaleError& inner) {
    return QuorvaleError::PageOperation(settings::resolve_frame_owner_viewport_location_failed_message(frame_id, inner.message()));
}

// The content quad of the owner of the element's frame, in the element's session; a failure
// names the frame.
Result<std::optional<Quad>> element_owner_quad(const Element& e, const FrameOwner& owner) {
    page::Json target;
    target["objectId"] = owner.object_id();
    auto quad = owner_content_quad(e, owner.session(), std::move(target));
    if (quad) return quad;
    auto frame_id = shown_frame_id(e, owner);
    if (!frame_id) return fail(frame_id_failure(frame_id.error()));
    return fail(location_failure(*frame_id, quad.error()));
}

}  // namespace

cdp::Session element::frame_owner_session(const cdp::Session& page, const std::string& frame_id) {
    auto session = page.session_of_frame(frame_id);
    if (session.is_frame_session() && session.target_id() == frame_id) return session.parent_session();
    return session;
}

Result<std::string> Element::element_frame_id() const {
    auto placement = element_placement(*this);
    if (!placement) return fail(frame_id_failure(placement.error()));
    if (placement->top) {
        auto main = main_frame_of(*this);
        if (!main) return fail(frame_id_failure(main.error()));
        return main;
    }
    if (placement->session_root) return cdp_element.page.target_id();
    auto id = shown_frame_id(*this, *placement->owner);
    if (!id) return fail(frame_id_failure(id.error()));
    return id;
}

Result<std::optional<Point>> Element::frame_owner_viewport_location(const std::string& frame_id) const {
    const cdp::Session session = element::frame_owner_session(cdp_page.session(), frame_id);
    const cdp::PageHandle holder(session);
    auto target = owner_target(*this, holder, frame_id);
    if (!target) return fail(std::move(target.error()));
    auto corner = owner_content_corner(*this, holder, std::move(*target));
    if (!corner || !*corner) return corner;
    auto base = session_offset(*this, session);
    if (!base || !*base) return base;
    return std::optional<Point>(Point{(*corner)->first + (*base)->first, (*corner)->second + (*base)->second});
}

Result<std::optional<Point>> Element::frame_viewport_offset() const {
    auto placement = element_placement(*this);
    if (!placement) return fail(frame_id_failure(placement.error()));
    if (placement->top) return std::optional<Point>(Point{0.0, 0.0});

    Point local{0.0, 0.0};
    if (placement->owner) {
        auto quad = element_owner_quad(*this, *placement->owner);
        if (!quad) return fail(std::move(quad.error()));
        if (!*quad) return std::optional<Point>{};
        local = (**quad)[0];
    }
    const cdp::Session& session = cdp_element.page.session();
    auto base = session_offset(*this, session);
    if (!base) return fail(location_failure(session.target_id(), base.error()));
    if (!*base) return base;
    return std::optional<Point>(Point{local.first + (*base)->first, local.second + (*base)->second});
}

namespace {

// A short name of a node of a session for failure texts ("div#cover.a.b"), as the readiness
// script names what it finds.
std::string describe_node(const Element& e, const cdp::PageHandle& session, std::int64_t backend) {
    constexpr const char* label = "Element::frame_hit()";
    page::Json params;
    params["backendNodeId"] = backend;
    auto reply = page::block_on(*e.runtime, page::execute_page_command_async(session, label, "DOM.describeNode", std::move(params)),
                                label);
    const json::object* node = nullptr;
    if (reply)
        if (auto* n = reply->if_contains("node"); n && n->is_object()) node = &n->as_object();
    if (!node) return "something outside the element's frame";
    std::string out;
    if (auto* name = node->if_contains("localName"); name && name->is_string()) out = std::string(name->as_string());
    if (out.empty()) return "something outside the element's frame";
    if (auto* attrs = node->if_contains("attributes"); attrs && attrs->is_array()) {
        const auto& a = attrs->as_array();
        std::string id, classes;
        for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
            if (!a[i].is_string() || !a[i + 1].is_string()) continue;
            if (a[i].as_string() == "id") id = std::string(a[i + 1].as_string());
            if (a[i].as_string() == "class") classes = std::string(a[i + 1].as_string());
        }
        if (!id.empty()) out += "#" + id;
        int n = 0;
        std::size_t pos = 0;
        while (n < 3 && pos < classes.size()) {
            const auto begin = classes.find_first_not_of(" \t\n\r\f", pos);
            if (begin == std::string::npos) break;
            const auto stop = classes.find_first_of(" \t\n\r\f", begin);
            out += "." + classes.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin);
            pos = stop == std::string::npos ? classes.size() : stop;
            ++n;
        }
    }
    return out.size() > 80 ? out.substr(0, 77) + "..." : out;
}

// What the browser hits at a point of a session's top-level viewport, through the frames of
// that session's process: the node and the frame that holds it. None where nothing is.
struct Hit {
    std::int64_t backend = 0;
    std::string frame_id;
};
Result<std::optional<Hit>> hit_at(const Element& e, const cdp::PageHandle& session, Point at) {
    constexpr const char* label = "Element::frame_hit()";
    // The hit test takes document coordinates of the session's top frame.
    page::Json scroll;
    scroll["expression"] = "JSON.stringify([window.scrollX, window.scrollY])";
    scroll["returnByValue"] = true;
    auto reply = page::block_on(*e.runtime, page::execute_page_command_async(session, label, "Runtime.evaluate", std::move(scroll)),
                                label);
    if (!reply) return fail(std::move(reply.error()));
    const json::value* value = nullptr;
    if (auto* r = reply->if_contains("result"); r && r->is_object()) value = r->as_object().if_contains("value");
    auto offset = element::value_as_f64_pair(value ? *value : json::value(nullptr), "frame scroll offset");
    if (!offset) return fail(std::move(offset.error()));
    page::Json params;
    params["x"] = element::round_to_i64(at.first + offset->first);
    params["y"] = element::round_to_i64(at.second + offset->second);
    auto found = page::block_on(*e.runtime, page::execute_page_command_async(session, label, "DOM.getNodeForLocation", std::move(params)),
                                label);
    if (!found) {
        if (found.error().detail().find("No node found") != std::string::npos) return std::optional<Hit>{};
        return fail(std::move(found.error()));
    }
    Hit hit;
    if (auto* b = found->if_contains("backendNodeId"); b && b->is_number()) hit.backend = b->to_number<std::int64_t>();
    if (auto* f = found->if_contains("frameId"); f && f->is_string()) hit.frame_id = std::string(f->as_string());
    return std::optional<Hit>(hit);
}

// Whether `frame_id` is `ancestor` or one of its frames, in the session's frame tree.
bool within_frame(const cdp::Session& session, std::string frame_id, const std::string& ancestor) {
    const auto frames = session.frames();
    for (int depth = 0; depth < 64 && !frame_id.empty(); ++depth) {
        if (frame_id == ancestor) return true;
        if (!frames) return false;
        auto parent = frames->parent_id(frame_id);
        if (!parent) return false;
        frame_id = *parent;
    }
    return false;
}

// The point of the element's viewport mapped up to the top-level one, frame owner by frame
// owner; with `blocked`, also what the browser hits on the way: at each session's viewport the
// point must reach the element's frame (or a frame inside it, which the element holds there),
// or the owner of the frame below. `*blocked` names what is there instead; empty where nothing
// is (outside what the browser draws of the frame).
Result<std::optional<Point>> map_up(const Element& e, Point local, std::optional<Point> viewport,
                                    std::optional<std::string>* blocked) {
    auto placement = element_placement(e);
    if (!placement) return fail(frame_id_failure(placement.error()));
    if (placement->top) return std::optional<Point>(local);
    if (!viewport) {
        auto size = e.run_action_js("return JSON.stringify([window.innerWidth, window.innerHeight]);");
        if (!size) return fail(std::move(size.error()));
        auto pair = element::value_as_f64_pair(*size, "frame viewport size");
        if (!pair) return fail(std::move(pair.error()));
        viewport = *pair;
    }
    Point at = local;
    // The size of the viewport `at` is in; unknown once mapped into a session's top frame
    // (until asked of that frame).
    Point size = *viewport;
    bool size_known = true;
    cdp::Session session = e.cdp_element.page.session();
    if (placement->owner) {
        auto quad = element_owner_quad(e, *placement->owner);
        if (!quad) return fail(std::move(quad.error()));
        if (!*quad) return std::optional<Point>{};
        // Quads of nodes in frames of the same process are in the session's top-level viewport
        // already, through every frame between.
        auto mapped = through_owner(**quad, at, size);
        if (!mapped) return std::optional<Point>{};
        at = *mapped;
        size_known = false;
        if (blocked) {
            auto frame_id = shown_frame_id(e, *placement->owner);
            if (!frame_id) return fail(frame_id_failure(frame_id.error()));
            auto hit = hit_at(e, e.cdp_element.page, at);
            if (!hit) return fail(std::move(hit.error()));
            if (!*hit || !within_frame(session, (*hit)->frame_id, *frame_id)) {
                *blocked = *hit ? describe_node(e, e.cdp_element.page, (*hit)->backend) : std::string();
                return std::optional<Point>(at);
            }
        }
    }
    while (session.is_frame_session()) {
        if (!size_known) {
            auto asked = session_viewport(e, session);
            if (!asked) return fail(location_failure(session.target_id(), asked.error()));
            size = *asked;
        }
        const cdp::PageHandle above(session.parent_session());
        auto owner = frame_owner(e, above, session.target_id(), "Element::frame_owner_viewport_location()");
        if (!owner) return fail(location_failure(session.target_id(), owner.error()));
        auto quad = owner_content_quad(e, above, target_of(*owner));
        if (!quad) return fail(location_failure(session.target_id(), quad.error()));
        if (!*quad) return std::optional<Point>{};
        auto mapped = through_owner(**quad, at, size);
        if (!mapped) return std::optional<Point>{};
        at = *mapped;
        size_known = false;
        if (blocked) {
            const auto* b = owner->if_contains("backendNodeId");
            const std::int64_t owner_node = b && b->is_number() ? b->to_number<std::int64_t>() : 0;
            auto hit = hit_at(e, above, at);
            if (!hit) return fail(std::move(hit.error()));
            if (!*hit || (*hit)->backend != owner_node) {
                *blocked = *hit ? describe_node(e, above, (*hit)->backend) : std::string();
                return std::optional<Point>(at);
            }
        }
        session = above.session();
    }
    return std::optional<Point>(at);
}

}  // namespace

Result<std::optional<Point>> Element::viewport_point_in_top(Point local, std::optional<Point> viewport) const {
    return map_up(*this, local, viewport, nullptr);
}

Result<void> element::scroll_frame_owners_into_view(const Element& e) {
    constexpr const char* label = "Element::scroll_frame_owners_into_view()";
    std::vector<cdp::Session> levels;
    for (cdp::Session session = e.cdp_element.page.session(); session.is_frame_session() && levels.size() < 64;
         session = session.parent_session())
        levels.push_back(session);
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        const cdp::PageHandle above(level->parent_session());
        auto owner = frame_owner(e, above, level->target_id(), label);
        if (!owner) return fail(location_failure(level->target_id(), owner.error()));
        auto target = target_of(*owner);
        if (target.empty()) continue;
        auto scrolled = page::block_on(
            *e.runtime, page::execute_page_command_async(above, label, "DOM.scrollIntoViewIfNeeded", std::move(target)), label);
        // An owner without a box has nothing to show.
        if (!scrolled && scrolled.error().detail().find("Node does not have a layout object") == std::string::npos)
            return fail(std::move(scrolled.error()));
    }
    return {};
}

Result<element::PointInTop> element::reach_in_top(const Element& e, Point local, std::optional<Point> viewport) {
    PointInTop out;
    auto at = map_up(e, local, viewport, &out.blocked);
    if (!at) return fail(std::move(at.error()));
    out.at = *at;
    return out;
}

}  // namespace quorvale
