#pragma once
// The element-lookup configuration shared by a page or session and the elements found from it.

#include <memory>
#include <optional>
#include <string>

#include "platform/guarded.hpp"

namespace quorvale::element {

struct ElementsOneConfig {
    std::optional<std::string> text;
    bool flag = false;
    bool none_element_config_flag = false;
};

using SharedElementsOneConfig = std::shared_ptr<platform::Guarded<ElementsOneConfig>>;

}  // namespace quorvale::element
