// Typing into an element and clearing it.
#include <thread>

#include "element/element.hpp"
#include "element/script.hpp"
#include "platform/cdp/input.hpp"
#include "platform/text/unicode.hpp"
#include "settings.hpp"

namespace quorvale {

namespace json = boost::json;
namespace cdp = platform::cdp;

namespace {

constexpr auto kPreparePoll = std::chrono::milliseconds(10);
// A text field whose readonly attribute holds takes no text (the browser ignores the attribute
// on the other input types).
constexpr std::string_view kReadOnlyScript =
    "return (this.localName === 'textarea' || (this.localName === 'input' && ['text', 'search', 'url', 'tel', "
    "'email', 'password', 'date', 'month', 'week', 'time', 'datetime-local', 'number'].includes(this.type))) && "
    "!!this.readOnly;";
// A shadow host that delegates its focus is cleared in the control that takes it.
constexpr std::string_view kClearSupportScript =
    "return typeof this.select === 'function' || !!this.isContentEditable || "
    "(!!this.shadowRoot && this.shadowRoot.delegatesFocus);";
// Whether what has the focus now (this element, or one inside it) takes inserted text. Other
// controls (a select, a checkbox, a date, a button) drop it, or the browser puts it into the
// text field that had the caret before. A custom element may keep the focus in a closed shadow
// root, and a frame of another site its own, which are not looked into; a frame of this site
// takes text only in what has the focus inside it, or in a document that is editable.
// Where it does, the document that gets the text is watched for an input event of what the
// text goes into, which is noted (kTookTextScript reads what came of it): the browser drops text
// that does not fit a maxlength or a number field, and a beforeinput handler may cancel it, all
// without an input event; an editor that cancels it to insert the text itself has none either.
// A page may move the focus on after it came here: the text would go to another field, whose
// input event is not this one's. The insertion's beforeinput there is kept from the page, which
// cancels it. Events in the window's capture phase, before the page's handlers can stop them;
// one inside a closed shadow tree around the field counts as the field's.
// args[0]: the milliseconds the guard lives at most (an insertion cut short leaves it unread).
constexpr std::string_view kTakesTextScript =
    "const key = Symbol.for('quorvale-input-watch'); if (window[key]) window[key](); "
    "const until = performance.now() + args[0]; "
    "const watch = (win, node, read) => { const before = read(); "
    "const within = e => { const path = e.composedPath(); "
    "for (let n = node; n; n = n.getRootNode().host) if (path.includes(n)) return true; return false; }; "
    "const guard = e => { if (!e.isTrusted) return; win.removeEventListener('beforeinput', guard, true); "
    "if (!within(e) && performance.now() <= until) { e.preventDefault(); e.stopImmediatePropagation(); } }; "
    "const done = e => { if (within(e)) { stop(); delete window[key]; } }; "
    "const stop = () => { win.removeEventListener('beforeinput', guard, true); win.removeEventListener('input', done, true); }; "
    "win.addEventListener('beforeinput', guard, true); win.addEventListener('input', done, true); "
    "Object.defineProperty(window, key, {configurable: true, value: () => { stop(); return read() !== before; }}); "
    "return true; }; "
    "let active = this.getRootNode().activeElement; let win = window; "
    "if (!active || (active !== this && !this.contains(active))) return false; "
    "for (;;) { "
    "while (active && active.shadowRoot && active.shadowRoot.activeElement) active = active.shadowRoot.activeElement; "
    "if (!active || !['iframe', 'frame'].includes(active.localName)) break; "
    "let doc = null; try { doc = active.contentDocument; } catch (e) {} "
    "if (!doc) return true; "
    "win = doc.defaultView; "
    "if (doc.designMode === 'on') return watch(win, doc.documentElement, () => doc.documentElement.innerHTML); "
    "active = doc.activeElement; } "
    "if (!active) return false; "
    "const node = active; "
    "if (node.isContentEditable) return watch(win, node, () => node.innerHTML); "
    "if (node.localName === 'textarea') return watch(win, node, () => node.value); "
    "if (node.localName === 'input') return ['text', 'search', 'url', 'tel', 'email', 'password', 'number'].includes(node.type) && watch(win, node, () => node.value); "
    "return node.localName.includes('-') && !node.shadowRoot;";
// After the insertion: false when what the text went into got no input event and is as it was
// (none of it went in), true otherwise; the watch is gone either way.
constexpr std::string_view kTookTextScript =
    "const key = Symbol.for('quorvale-input-watch'); const changed = window[key]; "
    "if (!changed) return true; delete window[key]; return changed();";
// Whether the keys left the element empty: a handler may have kept them from it, and some
// controls (a checkbox, a range, a colour) keep a value whatever is deleted.
constexpr std::string_view kEmptiedScript =
    "let el = this; "
    "while (el.shadowRoot && el.shadowRoot.delegatesFocus && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement; "
    "if (el.isContentEditable) return el.textContent === ''; "
    "return typeof el.value !== 'string' || el.value === '';";
constexpr std::uint64_t kCtrl = 2;
// After focusing: "elsewhere" when the focus is not in the element (a handler moved it), else
// the caret goes after the content: by selection where the field has one, "key" for the text
// fields that have none (email, number: End does it). A frame of this site whose document is
// editable gets it after that document's content; a shadow host that passed the focus on, in
// the control that took it (which selects all it holds).
constexpr std::string_view kCaretScript =
    "const root = this.getRootNode(); const active = root.activeElement; "
    "if (!active || (active !== this && !this.contains(active))) return 'elsewhere'; "
    "if (active !== this) return 'inside'; "
    "let el = this; "
    "while (el.shadowRoot && el.shadowRoot.delegatesFocus && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement; "
    "const toEnd = (win, node) => { const sel = win.getSelection(); if (sel) { const range = win.document.createRange(); "
    "range.selectNodeContents(node); range.collapse(false); sel.removeAllRanges(); sel.addRange(range); } return 'end'; }; "
    "if (el.isContentEditable) return toEnd(window, el); "
    "if (el.localName === 'iframe' || el.localName === 'frame') { let doc = null; try { doc = el.contentDocument; } catch (e) {} "
    "if (doc && doc.body && (doc.designMode === 'on' || doc.body.isContentEditable)) return toEnd(doc.defaultView, doc.body); "
    "return 'end'; } "
    "if (typeof el.value === 'string' && typeof el.setSelectionRange === 'function') { "
    "try { const n = el.value.length; el.setSelectionRange(n, n); return 'end'; } "
    "catch (e) { return (el.type === 'email' || el.type === 'number') && el.value ? 'key' : 'end'; } } "
    "return 'end';";

QuorvaleError not_editable() {
    return QuorvaleError::PageOperation(settings::localized(settings::fixed_text::input_element_not_editable));
}

// Whether the element is an <input type="file">. The browser reads the type in any letter case
// ("File" too); typed text would go nowhere in such an input.
Result<bool> is_file_input(const Element& e) {
    auto tag = e.tag();
    if (!tag) return fail(std::move(tag.error()));
    if (*tag != "input") return false;
    auto type = e.attr("type");
    if (!type) return fail(std::move(type.error()));
    if (!*type || (*type)->size() != 4) return false;
    std::string lower = **type;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "file";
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

Result<bool> is_read_only_field(const Element& e) {
    auto value = e.run_action_js(kReadOnlyScript);
    if (!value) return fail(std::move(value.error()));
    return element::value_as_bool(*value, "read-only field");
}

// Clearing by keys, after re-location: Ctrl+A, then Delete. Elements that cannot be cleared so
// (read-only fields among them) fail at once, before any waiting.
Result<element::InputOutcome> clear_by_keys(const Element& e, std::uint64_t timeout_ms, cdp::SessionTurn& turn) {
    return element::with_relocation(e, "Element::clear()", [&](const Element& self) -> Result<element::InputOutcome> {
        auto value = self.run_js_with_options(kClearSupportScript, json::array{}, false, std::nullopt);
        if (!value) return fail(std::move(value.error()));
        auto editable = element::value_as_bool(*value, "keyboard clear support");
        if (!editable) return fail(std::move(editable.error()));
        if (!*editable) return fail(not_editable());
        if (auto read_only = is_read_only_field(self); !read_only || *read_only)
            return read_only ? fail(not_editable()) : fail(std::move(read_only.error()));
        auto ready = element::prepare_for_keyboard_input(self, timeout_ms, turn);
        if (!ready || *ready == element::InputOutcome::DialogOpened) return ready;
        // The page may move the focus on meanwhile: the keys would empty another field.
        auto holds = element::arm_key_check(self, 2);
        if (!holds) return fail(std::move(holds.error()));
        if (!*holds) return fail(not_editable());
        auto selected = element::dispatch_key_with_modifiers(self, "a", kCtrl);
        if (!selected || *selected == element::InputOutcome::DialogOpened) return selected;
        auto deleted = element::dispatch_typing(self, "Delete");
        if (!deleted || *deleted == element::InputOutcome::DialogOpened) return deleted;
        auto reached = element::read_key_check(self);
        if (!reached && element::document_gone(self, reached.error())) return deleted;
        if (!reached) return fail(std::move(reached.error()));
        if (!*reached) return fail(not_editable());
        auto emptied = self.run_action_js(kEmptiedScript);
        // A handler of the keys took the page elsewhere: they reached the field, as a user's.
        if (!emptied && element::document_gone(self, emptied.error())) return deleted;
        if (!emptied) return fail(std::move(emptied.error()));
        auto empty = element::value_as_bool(*emptied, "cleared");
        if (!empty) return fail(std::move(empty.error()));
        if (!*empty) return fail(QuorvaleError::PageOperation(settings::localized(settings::fixed_text::clear_left_content)));
        return deleted;
    });
}

// Gets the element ready to type into: cleared first when asked and the text allows it. Text
// for a read-only field fails at once; a lone Enter (`inserts` false) still goes to it.
Result<element::InputOutcome> ready_to_type(const Element& e, bool clear, bool inserts, std::uint64_t timeout_ms,
                                            cdp::SessionTurn& turn) {
    if (clear) return clear_by_keys(e, timeout_ms, turn);
    if (inserts) {
        auto read_only = is_read_only_field(e);
        if (!read_only) return fail(std::move(read_only.error()));
        if (*read_only) return fail(not_editable());
    }
    return element::prepare_for_keyboard_input(e, timeout_ms, turn);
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
    return element::with_relocation(*this, "Element::input()", [&](const Element& self) -> Result<void> {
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
        const bool inserts = element::should_clear_before_typing(text);
        // Held from the focus to the check of what the text did.
        auto turn = element::focus_turn(self);
        auto ready = ready_to_type(self, clear && inserts, inserts, left(), turn);
        if (!ready) return fail(std::move(ready.error()));
        if (*ready == element::InputOutcome::DialogOpened) return {};
        if (text.empty()) return {};
        auto takes = self.run_action_js(kTakesTextScript, json::array{element::check_life_ms()});
        if (!takes) return fail(std::move(takes.error()));
        auto accepted = element::value_as_bool(*takes, "text field");
        if (!accepted) return fail(std::move(accepted.error()));
        if (!*accepted) return fail(not_editable());
        page::Json params;
        params["text"] = text;
        auto sent = element::dispatch_input(self, "Element::input_with_options()", "Input.insertText", std::move(params));
        if (!sent) return fail(std::move(sent.error()));
        // The watch ends with the input event it waits for; a handler's dialog came after it.
        if (*sent == element::InputOutcome::DialogOpened) return {};
        auto took = self.run_action_js(kTookTextScript);
        // A handler of the input took the page elsewhere: the text had gone in.
        if (!took && element::document_gone(self, took.error())) return {};
        if (!took) return fail(std::move(took.error()));
        auto any = element::value_as_bool(*took, "took text");
        if (!any) return fail(std::move(any.error()));
        // A lone line break is an Enter: it may submit and insert nothing.
        if (!*any && inserts)
            return fail(QuorvaleError::PageOperation(settings::localized(settings::fixed_text::input_text_refused)));
        return {};
    });
}

Result<void> Element::input_keys_with_options_and_timeout(ActionsInput keys, bool clear, bool by_js,
                                                          std::uint64_t timeout_ms) const {
    const auto deadline = element::action_deadline(timeout_ms);
    page::DeadlineScope scope(deadline, "Element::input()", timeout_ms);
    return element::with_relocation(*this, "Element::input()", [&](const Element& self) -> Result<void> {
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
        const bool inserts = element::should_clear_before_typing_sequence(texts);
        auto turn = element::focus_turn(self);
        auto ready = ready_to_type(self, clear && inserts, inserts, element::remaining_ms(deadline), turn);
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

// The checks in their order, each polled as before (10 ms), but every look answers all of them
// in one script; a still box is one frame's wait. The action has re-located already, so the
// scroll and the focus do not again.
Result<element::InputOutcome> Element::prepare_for_keyboard_input(std::uint64_t timeout_ms) const {
    auto turn = element::focus_turn(*this);
    return element::prepare_for_keyboard_input(*this, timeout_ms, turn);
}

Result<element::InputOutcome> element::prepare_for_keyboard_input(const Element& e, std::uint64_t timeout_ms,
                                                                  cdp::SessionTurn& turn) {
    using element::InputOutcome;
    const auto deadline = element::action_deadline(timeout_ms);
    if (auto scrolled = element::scroll_into_view(e); !scrolled) return fail(std::move(scrolled.error()));

    enum class Step { Ready, Still, Reach };
    Step step = Step::Ready;
    element::MotionWatch motion;
    bool reach_polled = false;
    bool centred = false;
    bool focused = false;  // as the last look found it
    for (;;) {
        const bool expired_before = deadline.expired();
        auto look = element::read_readiness(e, {step != Step::Reach, false, false, std::nullopt});
        if (!look) return fail(std::move(look.error()));
        focused = look->focused;
        if (step == Step::Ready) {
            if (!look->box || !look->displayed || !look->enabled) {
                if (deadline.expired()) return fail(not_editable());
                std::this_thread::sleep_for(kPreparePoll);
                continue;
            }
            if (expired_before) return fail(not_editable());
            step = Step::Still;
        }
        if (step == Step::Still) {
            const auto moved = motion.judge(*look);
            if (moved == element::Motion::Vanished) return fail(not_editable());
            if (moved != element::Motion::Still) {
                if (deadline.expired()) return fail(not_editable());
                if (moved == element::Motion::Pause) element::MotionWatch::pause();
                continue;
            }
            step = Step::Reach;
        }
        // The first look after stillness asks only for the viewport and coverage; later polls
        // for all four.
        const bool usable = !reach_polled || (look->displayed && look->enabled);
        if (usable && look->in_viewport && !look->covered) break;
        if (deadline.expired()) return fail(not_editable());
        reach_polled = true;
        // A scroll still under way (a PageDown's, say) carries the element off after it was
        // scrolled to: scroll to it again.
        if (!look->in_viewport) {
            if (auto scrolled = element::scroll_into_view(e); !scrolled) return fail(std::move(scrolled.error()));
        } else if (look->covered && !centred) {
            // Scrolled into view under a fixed or sticky bar: centred, once, it comes out.
            centred = true;
            if (auto moved = element::uncover_in_view(e); !moved) return fail(std::move(moved.error()));
        }
        std::this_thread::sleep_for(kPreparePoll);
    }
    if (auto taken = element::take_focus_turn(turn); !taken) return fail(std::move(taken.error()));
    auto focus = element::focus_element(e);
    if (!focus || *focus == InputOutcome::DialogOpened) return focus;
    // A field that had the focus keeps its caret or selection; one focused here gets the caret
    // after what it holds, as a click into it and End would give (focusing puts it first).
    if (focused) return InputOutcome::Delivered;
    auto placed = e.run_action_js(kCaretScript);
    if (!placed) return fail(std::move(placed.error()));
    auto where = element::value_as_string(*placed, "caret");
    if (!where) return fail(std::move(where.error()));
    if (*where == "elsewhere") return fail(not_editable());
    if (*where == "key") return element::dispatch_key_with_modifiers(e, "End", 0);
    return InputOutcome::Delivered;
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
        return element::with_relocation(*this, "Element::clear()",
                                        [](const Element& self) { return self.set_text_value(""); });
    auto turn = element::focus_turn(*this);
    return element::delivered(clear_by_keys(*this, element::remaining_ms(deadline), turn));
}

Result<void> Element::clear_with_mode(element::ClearMode mode) const {
    return clear_with_mode_and_timeout(mode, element::kActionTimeoutMs);
}

Result<void> Element::clear_with_timeout(std::uint64_t timeout_ms) const {
    return clear_with_mode_and_timeout(element::ClearMode::Keyboard, timeout_ms);
}

Result<void> Element::clear() const { return clear_with_mode_and_timeout(element::ClearMode::Keyboard, element::kActionTimeoutMs); }

}  // namespace quorvale
