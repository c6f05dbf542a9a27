// Focus, submit, and setting or removing one attribute; each re-locates first.
#include "element/element.hpp"
#include "element/script.hpp"
#include "platform/cdp/input.hpp"
#include "settings.hpp"

namespace quorvale {

Result<void> Element::set_attr(std::string_view name, std::string_view value) const {
    auto quoted_name = element::json_string(name);
    if (!quoted_name) return fail(std::move(quoted_name.error()));
    auto quoted_value = element::json_string(value);
    if (!quoted_value) return fail(std::move(quoted_value.error()));
    const std::string script = "this.setAttribute(" + *quoted_name + ", " + *quoted_value + "); return true;";
    return element::with_relocation(*this, "Element::set_attr()", [&](const Element& self) -> Result<void> {
        auto done = self.run_action_js(script);
        if (!done) return fail(std::move(done.error()));
        return {};
    });
}

Result<void> Element::remove_attr(std::string_view name) const {
    auto quoted_name = element::json_string(name);
    if (!quoted_name) return fail(std::move(quoted_name.error()));
    const std::string script = "this.removeAttribute(" + *quoted_name + "); return true;";
    return element::with_relocation(*this, "Element::remove_attr()", [&](const Element& self) -> Result<void> {
        auto done = self.run_action_js(script);
        if (!done) return fail(std::move(done.error()));
        return {};
    });
}

Result<element::InputOutcome> element::focus_element(const Element& e) {
    auto focused = page::block_on(
        *e.runtime,
        element::run_element_future_with_cdp_timeout(element::input_outcome(platform::cdp::focus(e.cdp_element)), "focus"),
        "focus");
    if (focused || focused.error().kind() != QuorvaleError::Kind::PageOperation || document_gone(e, focused.error()))
        return focused;
    // The browser refuses a shadow host that delegates its focus, which is not focusable itself,
    // though a click or its own focus() passes the focus to the first control inside. A closed
    // root is not looked into, so its host keeps the browser's answer, as does anything else.
    constexpr std::string_view kDelegatedFocusScript =
        "if (!this.shadowRoot || !this.shadowRoot.delegatesFocus) return false; "
        "this.focus(); const active = this.getRootNode().activeElement; "
        "return !!active && (active === this || this.contains(active));";
    auto delegated = run_reaching_js(e, kDelegatedFocusScript);
    if (!delegated) return focused;
    if (!*delegated) return InputOutcome::DialogOpened;
    if ((*delegated)->is_bool() && (*delegated)->as_bool()) return InputOutcome::Delivered;
    return focused;
}

platform::cdp::SessionTurn element::focus_turn(const Element& e) { return {e.cdp_page.session(), "focus turn"}; }

Result<void> element::take_focus_turn(platform::cdp::SessionTurn& turn) {
    auto* scope = page::DeadlineScope::current();
    if (turn.take(scope ? scope->bound() : platform::runtime::Deadline::never())) return {};
    if (scope) return fail(scope->cut());
    return fail(settings::timeout_error("focus turn", 0));
}

Result<void> Element::focus() const {
    return element::with_relocation(*this, "Element::focus()", [](const Element& self) -> Result<void> {
        auto turn = element::focus_turn(self);
        if (auto taken = element::take_focus_turn(turn); !taken) return taken;
        auto focused = element::focus_element(self);
        if (!focused) return fail(std::move(focused.error()));
        // The dialog holds the page: handle_alert is the way on.
        if (*focused == element::InputOutcome::DialogOpened) return {};
        // A focus handler may pass the focus on at once.
        auto holds = element::holds_focus(self);
        if (!holds) return fail(std::move(holds.error()));
        if (!*holds) return fail(QuorvaleError::PageOperation(settings::localized(settings::fixed_text::focus_moved_on)));
        return {};
    });
}

Result<bool> element::holds_focus(const Element& e) {
    auto value = e.run_action_js(kHoldsFocusScript);
    if (!value) return fail(std::move(value.error()));
    return value_as_bool(*value, "focus");
}

Result<void> Element::submit() const {
    // A form that does not pass its validation is not submitted: requestSubmit shows why, as a
    // user's submit would, and the caller is told. The form's own members are read through the
    // prototypes: a control named "requestSubmit" or "noValidate" shadows them on the form.
    constexpr std::string_view script =
        "const form = this instanceof HTMLFormElement ? this : this.form; if (!(form instanceof HTMLFormElement)) return false; "
        "const invalid = !Element.prototype.hasAttribute.call(form, 'novalidate') && "
        "Element.prototype.matches.call(form, ':invalid'); "
        "HTMLFormElement.prototype.requestSubmit.call(form); return invalid ? 'invalid' : true;";
    return element::with_relocation(*this, "Element::submit()", [&](const Element& self) -> Result<void> {
        // A dialog that opened while the script ran is the form's own (a submit handler that
        // asks): the submit has reached the page, and handle_alert is the way on.
        // As the user's: a form whose target is a new tab opens it (the popup blocker stops a
        // script's).
        auto reply = element::run_reaching_js(self, script, true);
        if (!reply) return fail(std::move(reply.error()));
        if (!*reply) return {};
        const auto* value = &**reply;
        if (value->is_string() && value->as_string() == "invalid")
            return fail(QuorvaleError::PageOperation(settings::localized(settings::fixed_text::submit_form_invalid)));
        auto submitted = element::value_as_bool(*value, "submit");
        if (!submitted) return fail(std::move(submitted.error()));
        if (!*submitted)
            return fail(QuorvaleError::PageOperation(settings::localized(settings::fixed_text::submit_element_without_form)));
        return {};
    });
}

}  // namespace quorvale
