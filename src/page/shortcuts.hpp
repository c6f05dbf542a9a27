#pragma once
// What a page can remove: an element named by a locator, or one already found.

#include <utility>
#include <variant>

#include "element/element.hpp"
#include "locator/locator.hpp"

namespace quorvale {

struct PageElementTarget {
    std::variant<LocatorInput, Element> value;

    PageElementTarget(LocatorInput input) : value(std::move(input)) {}
    PageElementTarget(std::string_view text) : value(LocatorInput(text)) {}
    PageElementTarget(const char* text) : value(LocatorInput(text)) {}
    PageElementTarget(const std::string& text) : value(LocatorInput(std::string_view(text))) {}
    PageElementTarget(Element element) : value(std::move(element)) {}
};

}  // namespace quorvale
