#pragma once
// What a look-up carries from a page or session to the elements it finds: the element-lookup
// configuration, and the page's frame caches that its elements share.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/guarded.hpp"

namespace quorvale {

namespace element {

struct ElementsOneConfig {
    std::optional<std::string> text;
    bool flag = false;
    bool none_element_config_flag = false;
};

using SharedElementsOneConfig = std::shared_ptr<platform::Guarded<ElementsOneConfig>>;

}  // namespace element

// A frame cache entry; defined by the frame code. Kept slim: no reference back to the page.
struct FrameCacheEntry;

using ConfigCell = platform::Guarded<element::ElementsOneConfig>;
// Frame id to its entry, and frame id to the frame's element-lookup configuration.
using FrameCache = platform::Guarded<std::map<std::string, std::shared_ptr<FrameCacheEntry>>>;
using FrameConfigCache = platform::Guarded<std::map<std::string, std::shared_ptr<ConfigCell>>>;

}  // namespace quorvale
