#include "platform/html/css.hpp"

namespace quorvale::platform::html {

namespace css_detail {
struct SelectorList {};
}  // namespace css_detail

std::expected<Selector, SelectorError> Selector::parse(std::string_view text) {
    return std::unexpected(SelectorError{0, "selector engine not built yet"});
}

bool Selector::matches(const Tree&, NodeId, NodeId) const { return false; }
std::vector<NodeId> Selector::select_all(const Tree&, NodeId) const { return {}; }
NodeId Selector::select_first(const Tree&, NodeId) const { return no_node; }

}  // namespace quorvale::platform::html
