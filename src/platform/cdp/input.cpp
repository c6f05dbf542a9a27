/*
 * Turns pointer and keyboard requests into DevTools Protocol commands on a page, awaiting each
 * reply and passing a failure on as the task's error. Requests on an element first resolve it to a
 * backend node id for the DOM commands; hovering goes on from there through scrolling and the
 * element's quad to a single mouse move. Keys take another path: a name is looked up in the key
 * table and its row becomes a down and up pair, for which the element supplies only its page. A
 * caller who wants the keys to land in that element has to focus it beforehand.
 */
#include "platform/cdp/input.hpp"

#include <atomic>
#include <memory>

#include <boost/json/array.hpp>

#include "platform/text/utf8.hpp"

namespace quorvale::platform::cdp {

namespace {

Json by_backend_node(std::int64_t backend) {
    Json p;
    p["backendNodeId"] = backend;
    return p;
}

// Whether a key-down or mouse press that failed so has reached the page, so that its release
// is owed: not when the browser refused it, nor when it was held back by a dialog already open
// or its own handler opened one (the page then never sees a release either), nor when the
// renderer that would have had it is gone.
bool pressed_anyway(const Error& e) {
    // A kind not listed here leaves it open whether the page had the press, and counts as reached;
    // a kind added to Error later owes a release unless it is named here.
    return e.kind != Error::Kind::Protocol && e.kind != Error::Kind::Dialog && e.kind != Error::Kind::DialogOpened &&
           e.kind != Error::Kind::Crashed;
}

Task<Result<void>> dispatch_key(const PageHandle& page, const KeyDef& def) {
    std::string text;
    // "Enter" takes "\r" from its row and "a" takes its own name, so both go as "keyDown"; "Shift"
    // has neither a text nor a one-character name and goes as "rawKeyDown".
    if (def.text) text = std::string(*def.text);
    else if (text::utf8_chars(def.key).size() == 1) text = std::string(def.key);
    Json down;
    down["type"] = text.empty() ? "rawKeyDown" : "keyDown";
    down["key"] = def.key;
    down["code"] = def.code;
    down["windowsVirtualKeyCode"] = def.key_code;
    down["nativeVirtualKeyCode"] = def.key_code;
    if (const auto own = own_modifier(def)) down["modifiers"] = own;
    add_key_location(down, def);
    if (!text.empty()) {
        down["text"] = text;
        down["unmodifiedText"] = text;
    }
    Json up;
    up["type"] = "keyUp";
    up["key"] = def.key;
    up["code"] = def.code;
    up["windowsVirtualKeyCode"] = def.key_code;
    up["nativeVirtualKeyCode"] = def.key_code;
    add_key_location(up, def);
    // Owed from the moment the key-down is sent, also when this task is given up while it waits.
    struct Release {
        Session session;
        Json up;
        bool owed = true;
        // Also runs when the waiting coroutine is destroyed, where nothing can be awaited: hence
        // the detached send, from a session and a key-up that the struct holds itself.
        ~Release() {
            if (owed) session.send_detached("Input.dispatchKeyEvent", std::move(up));
        }
    } release{page.session(), up};
    auto pressed = co_await page.call("Input.dispatchKeyEvent", std::move(down));
    if (!pressed) {
        // When the release is still owed, the destructor sends it on the return below, and the
        // caller gets the key-down's error.
        release.owed = pressed_anyway(pressed.error());
        co_return std::unexpected(pressed.error());
    }
    // Cleared before the awaited key-up goes out; left set, the destructor would send a second
    // one.
    release.owed = false;
    auto released = co_await page.call("Input.dispatchKeyEvent", std::move(up));
    if (!released) co_return std::unexpected(released.error());
    co_return Result<void>{};
}

Error missing_key(std::string_view key) {
    return Error::make(Error::Kind::Invalid, "no key definition for " + std::string(key));
}

}  // namespace

void add_key_location(Json& event, const KeyDef& def) {
    const int location = key_location(def);
    if (location == 1 || location == 2) event["location"] = location;
    if (location == 3) event["isKeypad"] = true;
}

Task<Result<void>> scroll_into_view(ElementHandle element) {
    auto backend = co_await backend_node_id(element);
    if (!backend) co_return std::unexpected(backend.error());
    auto r = co_await element.page.call("DOM.scrollIntoViewIfNeeded", by_backend_node(*backend));
    // The browser reports a missing layout box only as a Protocol error with this text, so both
    // the kind and the message are checked; other failures are passed on.
    if (!r && !(r.error().kind == Error::Kind::Protocol &&
                r.error().message.find("Node does not have a layout object") != std::string::npos))
        co_return std::unexpected(r.error());
    co_return Result<void>{};
}

Task<Result<void>> hover(ElementHandle element) {
    auto backend = co_await backend_node_id(element);
    if (!backend) co_return std::unexpected(backend.error());
    // Has to come before the quads are read: they are viewport coordinates, and scrolling moves
    // them.
    auto scrolled = co_await scroll_into_view(element);
    if (!scrolled) co_return std::unexpected(scrolled.error());
    auto quads = co_await element.page.call("DOM.getContentQuads", by_backend_node(*backend));
    if (!quads) co_return std::unexpected(quads.error());
    const boost::json::array* first = nullptr;
    if (auto* q = quads->if_contains("quads"); q && q->is_array() && !q->as_array().empty() && q->as_array()[0].is_array())
        first = &q->as_array()[0].as_array();
    if (!first || first->size() < 8) co_return fail(Error::Kind::Invalid, "element has no content quad to hover");
    double x = 0, y = 0;
    bool numeric = true;
    // The quad is four corners as x, y pairs, and the centre is their mean: 10,20, 110,20, 110,60,
    // 10,60 gives x = 240 / 4 = 60 and y = 160 / 4 = 40.
    for (std::size_t i = 0; i < 8 && numeric; ++i) {
        numeric = (*first)[i].is_number();
        if (numeric) (i % 2 == 0 ? x : y) += (*first)[i].to_number<double>() / 4;
    }
    if (!numeric) co_return fail(Error::Kind::Decode, "content quad is not numeric");
    co_return co_await move_mouse(element.page, x, y);
}

Task<Result<void>> move_mouse(PageHandle page, double x, double y) {
    Json p;
    p["type"] = "mouseMoved";
    p["x"] = x;
    p["y"] = y;
    auto r = co_await page.call("Input.dispatchMouseEvent", std::move(p));
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void>{};
}

Task<Result<void>> focus(ElementHandle element) {
    auto backend = co_await backend_node_id(element);
    if (!backend) co_return std::unexpected(backend.error());
    auto r = co_await element.page.call("DOM.focus", by_backend_node(*backend));
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void>{};
}

Task<Result<void>> keep_drawing(PageHandle page) {
    const auto sent = std::static_pointer_cast<std::atomic<bool>>(
        page.session().keep("input.keep-drawing", [] { return std::make_shared<std::atomic<bool>>(false); }));
    // Set before the first await, so that of two overlapping calls only one sends the commands;
    // the other returns success without waiting for them. A failure of either command clears the
    // flag, and the next call sends both again.
    if (sent->exchange(true)) co_return Result<void>{};
    Json focus;
    focus["enabled"] = true;
    auto focused = co_await page.call("Emulation.setFocusEmulationEnabled", std::move(focus));
    if (!focused) {
        sent->store(false);
        co_return std::unexpected(focused.error());
    }
    Json cast;
    cast["format"] = "jpeg";
    cast["quality"] = 1;
    cast["maxWidth"] = 1;
    cast["maxHeight"] = 1;
    cast["everyNthFrame"] = 2147483647;
    auto cast_started = co_await page.call("Page.startScreencast", std::move(cast));
    if (!cast_started) {
        sent->store(false);
        co_return std::unexpected(cast_started.error());
    }
    co_return Result<void>{};
}

Task<Result<void>> press_key(ElementHandle element, std::string key) {
    const KeyDef* def = find_key_definition(key);
    if (!def) co_return std::unexpected(missing_key(key));
    co_return co_await dispatch_key(element.page, *def);
}

Task<Result<void>> type_text(ElementHandle element, std::string text) {
    // A character without a key fails the text before any key of it is pressed.
    std::vector<const KeyDef*> keys;
    Result<void> typed;
    for (std::string_view c : text::utf8_chars(text)) {
        const KeyDef* def = find_key_definition(c);
        if (!def) {
            // For "a\n" the lookup of "\n" fails here, and the "a" already collected is never
            // pressed.
            typed = std::unexpected(missing_key(c));
            break;
        }
        keys.push_back(def);
    }
    if (!typed) co_return typed;
    for (const KeyDef* def : keys) {
        // Each key is down and up again before the next starts. Characters typed before a failure
        // stay typed.
        typed = co_await dispatch_key(element.page, *def);
        if (!typed) break;
    }
    co_return typed;
}

}  // namespace quorvale::platform::cdp
