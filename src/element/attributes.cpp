// Setting and removing one attribute; both re-locate first.
#include "element/element.hpp"
#include "element/script.hpp"

namespace quorvale {

Result<void> Element::set_attr(std::string_view name, std::string_view value) const {
    auto quoted_name = element::json_string(name);
    if (!quoted_name) return fail(std::move(quoted_name.error()));
    auto quoted_value = element::json_string(value);
    if (!quoted_value) return fail(std::move(quoted_value.error()));
    const std::string script = "this.setAttribute(" + *quoted_name + ", " + *quoted_value + "); return true;";
    return element::with_relocation(*this, [&](const Element& self) -> Result<void> {
        auto done = self.run_action_js(script);
        if (!done) return fail(std::move(done.error()));
        return {};
    });
}

Result<void> Element::remove_attr(std::string_view name) const {
    auto quoted_name = element::json_string(name);
    if (!quoted_name) return fail(std::move(quoted_name.error()));
    const std::string script = "this.removeAttribute(" + *quoted_name + "); return true;";
    return element::with_relocation(*this, [&](const Element& self) -> Result<void> {
        auto done = self.run_action_js(script);
        if (!done) return fail(std::move(done.error()));
        return {};
    });
}

}  // namespace quorvale
