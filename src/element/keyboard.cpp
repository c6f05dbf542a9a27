// Typing into an element and clearing it.
#include <thread>

#include "element/element.hpp"
#include "element/script.hpp"
#include "platform/text/unicode.hpp"
#include "settings.hpp"

namespace quorvale {

namespace json = boost::json;

namespace {

constexpr auto kPreparePoll = std::chrono::milliseconds(10);
constexpr std::string_view kClearSupportScript = "return typeof this.select === 'function' || !!this.isContentEditable;";
constexpr std::uint64_t kCtrl = 2;

QuorvaleError not_editable() {
    return QuorvaleError::PageOperation(settings::localized(settings::fixed_text::input_element_not_editable));
}

// Whether the element is an <input type="file"> (the type compared exactly: "File" is none).
Result<bool> is_file_input(const Element& e) {
    auto tag = e.tag();
    if (!tag) return fail(std::move(tag.error()));
    if (*tag != "input") return false;
    auto type = e.attr("type");
    if (!type) return fail(std::move(type.error()));
    return *type && **type == "file";
}

// The lines of a text for a file input, trimmed, the empty ones dropped.
std::vector<std::string> path_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        const auto piece = platform::text::trim(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Displayed, enabled, in the viewport and not covered, checked in that order up to the first
// that fails.
Result<bool> reachable(const Element& e) {
    for (auto check : {&Element::is_displayed, &Element::is_enabled, &Element::is_in_viewport}) {
        auto ok = (e.*check)();
        if (!ok || !*ok) return ok;
    }
    auto covered = e.is_covered();
    if (!covered) return fail(std::move(covered.error()));
    return !*covered;
}

// Clearing by keys, after re-location: Ctrl+A, then Delete. Elements that cannot be cleared so
// fail at once, before any waiting.
Result<element::InputOutcome> clear_by_keys(const Element& e, std::uint64_t timeout_ms) {
    return element::with_relocation(e, [&](const Element& self) -> Result<element::InputOutcome> {
        auto value = self.run_js_with_options(kClearSupportScript, json::array{}, false, std::nullopt);
        if (!value) return fail(std::move(value.error()));
        auto editable = element::value_as_bool(*value, "keyboard clear support");
        if (!editable) return fail(std::move(editable.error()));
        if (!*editable) return fail(not_editable());
        if (auto ready = self.prepare_for_keyboard_input(timeout_ms); !ready) return fail(std::move(ready.error()));
        auto selected = element::dispatch_key_with_modifiers(self, "a", kCtrl);
        if (!selected || *selected == element::InputOutcome::DialogOpened) return selected;
        return element::dispatch_typing(self, "Delete");
    });
}

// Gets the element ready to type into: cleared first when asked and the text allows it.
Result<element::InputOutcome> ready_to_type(const Element& e, bool clear, std::uint64_t timeout_ms) {
    if (clear) return clear_by_keys(e, timeout_ms);
    if (auto ready = e.prepare_for_keyboard_input(timeout_ms); !ready) return fail(std::move(ready.error()));
    return element::InputOutcome::Delivered;
}

}  // namespace

bool element::should_clear_before_typing(std::string_view text) {
    return !(text == "\n" || text == "\xEE\x80\x86" /* U+E006 */ || text == "\xEE\x80\x87" /* U+E007 */);
}

bool element::should_clear_before_typing_sequence(const std::vector<std::string>& texts) {
    return texts.size() != 1 || should_clear_before_typing(texts.front());
}

Result<void> Element::input_with_options_and_timeout(ActionsInput input, bool clear, bool by_js,
                                                     std::uint64_t timeout_ms) const {
    const auto deadline = element::action_deadline(timeout_ms);
    page::DeadlineScope scope(deadline, "Element::input()", timeout_ms);
    const auto left = [&] { return element::remaining_ms(deadline); };
    return element::with_relocation(*this, [&](const Element& self) -> Result<void> {
        auto texts = element::select_input_values(input);
        if (texts.size() != 1) return self.input_keys_with_options_and_timeout(std::move(texts), clear, by_js, left());
        const std::string& text = texts.front();
        auto file = is_file_input(self);
        if (!file) return fail(std::move(file.error()));
        if (*file) return self.set_file_input_files(UploadFilesInput(path_lines(text)));
        if (by_js) {
            if (clear)
                if (auto cleared = self.clear_with_mode(element::ClearMode::Script); !cleared) return cleared;
            return self.set_text_value(text);
        }
        auto ready = ready_to_type(self, clear && element::should_clear_before_typing(text), left());
        if (!ready) return fail(std::move(ready.error()));
        if (*ready == element::InputOutcome::DialogOpened) return {};
        page::Json params;
        params["text"] = text;
        auto sent = element::dispatch_input(self, "Element::input_with_options()", "Input.insertText", std::move(params));
        if (!sent) return fail(std::move(sent.error()));
        return {};
    });
}

Result<void> Element::input_keys_with_options_and_timeout(ActionsInput keys, bool clear, bool by_js,
                                                          std::uint64_t timeout_ms) const {
    const auto deadline = element::action_deadline(timeout_ms);
    page::DeadlineScope scope(deadline, "Element::input()", timeout_ms);
    return element::with_relocation(*this, [&](const Element& self) -> Result<void> {
        const auto texts = element::select_input_values(keys);
        auto file = is_file_input(self);
        if (!file) return fail(std::move(file.error()));
        if (*file) return self.set_file_input_files(UploadFilesInput(texts));
        if (by_js) {
            if (clear)
                if (auto cleared = self.clear_with_mode(element::ClearMode::Script); !cleared) return cleared;
            std::string joined;
            for (const auto& t : texts) joined += t;
            return self.set_text_value(joined);
        }
        auto ready = ready_to_type(self, clear && element::should_clear_before_typing_sequence(texts),
                                   element::remaining_ms(deadline));
        if (!ready) return fail(std::move(ready.error()));
        if (*ready == element::InputOutcome::DialogOpened) return {};
        const auto [mask, split] = element::split_text_or_keys_with_modifiers(texts);
        for (const auto& entry : mask == 0 ? texts : split) {
            auto sent = mask == 0 ? element::dispatch_typing(self, entry)
                                  : element::dispatch_key_with_modifiers(self, entry, mask);
            if (!sent) return fail(std::move(sent.error()));
            if (*sent == element::InputOutcome::DialogOpened) break;
        }
        return {};
    });
}

Result<void> Element::prepare_for_keyboard_input(std::uint64_t timeout_ms) const {
    const auto deadline = element::action_deadline(timeout_ms);
    if (auto scrolled = scroll_to_see(element::ScrollMode::Plain); !scrolled) return scrolled;

    auto ready = [this]() -> Result<bool> {
        auto corners = rect_viewport_corners();
        if (!corners) return fail(std::move(corners.error()));
        if (!*corners) return false;
        auto displayed = is_displayed();
        if (!displayed || !*displayed) return displayed;
        return is_enabled();
    };
    for (auto ok = ready();; ok = ready()) {
        if (!ok) return fail(std::move(ok.error()));
        if (*ok) break;
        if (deadline.expired()) return fail(not_editable());
        std::this_thread::sleep_for(kPreparePoll);
    }

    const auto left = element::remaining_ms(deadline);
    if (left == 0) return fail(not_editable());
    auto still = wait_until_stop_moving(left);
    if (!still) return fail(std::move(still.error()));
    if (!*still) return fail(not_editable());

    auto inside = is_in_viewport();
    if (!inside) return fail(std::move(inside.error()));
    bool reached = false;
    if (*inside) {
        auto covered = is_covered();
        if (!covered) return fail(std::move(covered.error()));
        reached = !*covered;
    }
    while (!reached) {
        if (deadline.expired()) return fail(not_editable());
        std::this_thread::sleep_for(kPreparePoll);
        auto ok = reachable(*this);
        if (!ok) return fail(std::move(ok.error()));
        reached = *ok;
    }
    return focus();
}

Result<void> Element::set_text_value(std::string_view text) const {
    auto quoted = element::json_string(text);
    if (!quoted) return fail(std::move(quoted.error()));
    const std::string script = "const value = " + *quoted +
                               "; if ('value' in this) { this.value = value; } else { this.textContent = value; } "
                               "this.dispatchEvent(new Event('input', { bubbles: true })); "
                               "this.dispatchEvent(new Event('change', { bubbles: true })); return true;";
    auto done = run_js_with_options(script, json::array{}, false, std::nullopt);
    if (!done) return fail(std::move(done.error()));
    return {};
}

Result<void> Element::clear_with_mode_and_timeout(element::ClearMode mode, std::uint64_t timeout_ms) const {
    const auto deadline = element::action_deadline(timeout_ms);
    page::DeadlineScope scope(deadline, "Element::clear()", timeout_ms);
    if (mode == element::ClearMode::Script)
        return element::with_relocation(*this, [](const Element& self) { return self.set_text_value(""); });
    auto cleared = clear_by_keys(*this, element::remaining_ms(deadline));
    if (!cleared) return fail(std::move(cleared.error()));
    return {};
}

Result<void> Element::clear_with_mode(element::ClearMode mode) const {
    return clear_with_mode_and_timeout(mode, element::kActionTimeoutMs);
}

Result<void> Element::clear_with_timeout(std::uint64_t timeout_ms) const {
    return clear_with_mode_and_timeout(element::ClearMode::Keyboard, timeout_ms);
}

Result<void> Element::clear() const { return clear_with_mode_and_timeout(element::ClearMode::Keyboard, element::kActionTimeoutMs); }

}  // namespace quorvale
