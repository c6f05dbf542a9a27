// The Frame class: an iframe's document, its id, address, title and look-ups.
#include "binding/table.hpp"
#include "page/frame.hpp"
#include "shadow_root/shadow_root.hpp"

namespace quorvale::binding {

namespace {

constexpr auto frame_table = blocking_methods<Frame>(
    "Frame",
    // The client has no address only for a frame that is gone: an empty text, as Page.url gives.
    method("url", [](const Frame& f) -> Result<std::string> {
        auto u = f.url();
        if (!u) return fail(std::move(u.error()));
        return u->value_or(std::string());
    }),
    method("title", [](const Frame& f) { return f.title(); }),
    method("find", params(arg<Text>("locator")), [](const Frame& f, const std::string& locator) { return f.find(locator); }),
    method("find_all", params(arg<Text>("locator")),
           [](const Frame& f, const std::string& locator) { return f.find_all(locator); }),
    method("shadow_root", [](const Frame& f) { return f.shadow_root(); }));

constexpr auto frame_getters = getters<Frame>(getter("id", [](const Frame& f) { return f.frame_id(); }));

}  // namespace

int register_frame(PyObject* module) {
    return register_class<Frame>(module, "Frame", method_defs<frame_table>(), getset_defs<frame_getters>());
}

}  // namespace quorvale::binding
