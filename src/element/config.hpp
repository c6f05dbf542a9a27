#pragma once
// The element-lookup configuration kept per page and per frame.

#include <optional>
#include <string>

namespace quorvale {

struct ElementsOneConfig {
    std::optional<std::string> text;
    bool flag = false;
    bool none_element_config_flag = false;
};

}  // namespace quorvale
