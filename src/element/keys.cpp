// Key presses: one key through the client, or raw key events with a modifier mask.
#include "element/element.hpp"
#include "element/script.hpp"
#include "platform/cdp/input.hpp"
#include "platform/runtime/interrupt.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"
#include "settings.hpp"

namespace quorvale {

namespace cdp = platform::cdp;

namespace {

constexpr std::uint64_t kShift = 8;

std::uint64_t modifier_bit(std::string_view word) {
    const std::string w = platform::text::ascii_lower(word);
    if (w == "alt") return 1;
    if (w == "ctrl" || w == "control") return 2;
    if (w == "meta" || w == "cmd" || w == "command") return 4;
    if (w == "shift") return kShift;
    return 0;
}

bool is_one_character(std::string_view value) { return platform::text::utf8_chars(value).size() == 1; }

// args: the key-downs to judge, the milliseconds the check lives at most. In the capture phase
// of the element's window, first of the listeners a page adds later.
constexpr std::string_view kKeyCheckArm =
    "const KEY = Symbol.for('quorvale-key-check'); const el = this, root = el.getRootNode(); "
    "if (window[KEY]) window[KEY].off(); "
    "const holds = () => { const a = root.activeElement; return !!a && (a === el || el.contains(a)); }; "
    "const g = {el, missed: false, left: args[0], until: performance.now() + args[1]}; "
    "const handler = e => { if (!e.isTrusted) return; if (performance.now() > g.until) { g.off(); return; } "
    "if (--g.left <= 0) g.off(); "
    "if (holds()) return; g.missed = true; e.preventDefault(); e.stopImmediatePropagation(); }; "
    "g.off = () => window.removeEventListener('keydown', handler, true); "
    "window.addEventListener('keydown', handler, true); "
    "Object.defineProperty(window, KEY, {value: g, configurable: true}); return holds();";
constexpr std::string_view kKeyCheckRead =
    "const KEY = Symbol.for('quorvale-key-check'); const g = window[KEY]; "
    "if (!g || g.el !== this) return true; g.off(); delete window[KEY]; return !g.missed;";
constexpr std::uint64_t kCheckLifeMs = 60000;

}  // namespace

std::pair<std::uint64_t, std::vector<std::string>> element::split_text_or_keys_with_modifiers(
    const std::vector<std::string>& texts) {
    std::uint64_t mask = 0;
    std::vector<std::string> keys;
    for (const auto& text : texts) {
        if (const auto bit = modifier_bit(text)) {
            mask |= bit;
        } else if (cdp::find_key_definition(text)) {
            keys.push_back(text);
        } else {
            for (std::string_view c : platform::text::utf8_chars(text)) keys.emplace_back(c);
        }
    }
    return {mask, std::move(keys)};
}

cdp::Json element::build_key_event(const cdp::KeyDef& key, std::uint64_t modifiers, bool key_up) {
    std::optional<std::string_view> source = key.text;
    if (!source && key.key.size() == 1) source = key.key;
    std::optional<std::string> text;
    if (source) text = (modifiers & ~kShift) != 0 ? std::string() : std::string(*source);
    cdp::Json event;
    event["type"] = key_up ? "keyUp" : (text && !text->empty()) ? "keyDown" : "rawKeyDown";
    event["modifiers"] = key_up ? modifiers : modifiers | cdp::own_modifier(key);
    event["key"] = key.key;
    event["code"] = key.code;
    event["windowsVirtualKeyCode"] = key.key_code;
    event["nativeVirtualKeyCode"] = key.key_code;
    cdp::add_key_location(event, key);
    if (source) {
        event["text"] = *text;
        event["unmodifiedText"] = *source;
    }
    return event;
}

namespace {

// Keys go to the page's input, whichever session runs the element's frame.
cdp::ElementHandle keyboard_target(const Element& e) {
    cdp::ElementHandle target = e.cdp_element;
    target.page = e.cdp_page;
    return target;
}

// The client's key-down and key-up.
Result<element::InputOutcome> press_connected(const Element& self, std::string_view key) {
    // Ctrl-C may end the wait: the client sends the key-up of a key-down it gave up on.
    return page::block_on(*self.runtime,
                          element::run_element_future_with_cdp_timeout<element::InputOutcome>(
                              element::input_outcome(cdp::press_key(keyboard_target(self), std::string(key))), "press key"),
                          "press key");
}

// The same after re-location.
Result<element::InputOutcome> press_through_client(const Element& e, std::string_view key) {
    return element::with_relocation(e, "Element::press_key()", [&](const Element& self) { return press_connected(self, key); });
}

}  // namespace

std::uint64_t element::check_life_ms() {
    // An input sent at the end of the operation's time-out may still be answered within the
    // slack of its step.
    std::uint64_t life = kCheckLifeMs;
    if (const auto* scope = page::DeadlineScope::current())
        life = std::min(life, page::remaining_ms(scope->bound())) + static_cast<std::uint64_t>(page::kStepSlack.count());
    return life;
}

Result<bool> element::arm_key_check(const Element& e, std::uint32_t keys) {
    auto value = e.run_action_js(kKeyCheckArm, boost::json::array{keys, check_life_ms()});
    if (!value) return fail(std::move(value.error()));
    return value_as_bool(*value, "focus");
}

Result<bool> element::read_key_check(const Element& e) {
    auto value = e.run_action_js(kKeyCheckRead);
    if (!value) return fail(std::move(value.error()));
    return value_as_bool(*value, "key check");
}

Result<element::InputOutcome> element::dispatch_typing(const Element& e, std::string_view value) {
    if (value.empty()) return InputOutcome::Delivered;
    if (is_one_character(value) || cdp::find_key_definition(value)) return press_through_client(e, value);
    return page::block_on(*e.runtime,
                          element::run_element_future_with_cdp_timeout<InputOutcome>(
                              input_outcome(cdp::type_text(keyboard_target(e), std::string(value))), "type text"),
                          "type text");
}

Result<element::InputOutcome> element::dispatch_key_with_modifiers(const Element& e, std::string_view key,
                                                                   std::uint64_t modifiers) {
    const cdp::KeyDef* def = cdp::find_key_definition(key);
    if (!def) return fail(QuorvaleError::PageOperation(settings::unsupported_key_message(key)));
    return press_and_release(e, "Element::press_key_with_modifiers()", "Input.dispatchKeyEvent",
                             build_key_event(*def, modifiers, false), build_key_event(*def, modifiers, true));
}

Result<void> Element::type_or_press(std::string_view value) const {
    return element::delivered(element::dispatch_typing(*this, value));
}

Result<void> Element::press_key(std::string_view key) const {
    return element::with_relocation(*this, "Element::press_key()", [&](const Element& self) -> Result<void> {
        // An unknown key fails as the client reports it, before the focus is looked at. Keys go
        // to whatever has the focus: the element, or one inside it, must have it.
        auto turn = element::focus_turn(self);
        if (auto taken = element::take_focus_turn(turn); !taken) return taken;
        if (!cdp::find_key_definition(key)) return element::delivered(press_connected(self, key));
        const auto elsewhere = [] {
            return fail(QuorvaleError::PageOperation(settings::localized(settings::fixed_text::press_key_focus_elsewhere)));
        };
        auto holds = element::arm_key_check(self, 1);
        if (!holds) return fail(std::move(holds.error()));
        if (!*holds) return elsewhere();
        auto sent = press_connected(self, key);
        if (!sent || *sent == element::InputOutcome::DialogOpened) return element::delivered(std::move(sent));
        auto reached = element::read_key_check(self);
        // A handler of the key took the page elsewhere: it had reached the element.
        if (!reached && element::document_gone(self, reached.error())) return {};
        if (!reached) return fail(std::move(reached.error()));
        if (!*reached) return elsewhere();
        return {};
    });
}

Result<void> Element::press_key_with_modifiers(std::string_view key, std::uint64_t modifiers) const {
    return element::delivered(element::dispatch_key_with_modifiers(*this, key, modifiers));
}

}  // namespace quorvale
