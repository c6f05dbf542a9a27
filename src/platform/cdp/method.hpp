#pragma once
// A command's method name. A string literal is kept where it is, uncopied: most names are
// literals, and many are past the short-string limit ("Runtime.evaluate"), where a copy would
// take a heap block on every command.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvale::platform::cdp {

class Method {
public:
    Method() = default;  // empty
    // Constant evaluation admits only an array of static storage here: a literal.
    template <std::size_t N>
    consteval Method(const char (&literal)[N]) : literal_(literal), size_(N - 1) {}
    Method(std::string name) : owned_(std::move(name)) {}

    std::string_view view() const { return owned_ ? std::string_view(*owned_) : std::string_view(literal_, size_); }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    bool operator==(std::string_view other) const { return view() == other; }
    bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }

private:
    const char* literal_ = nullptr;
    std::size_t size_ = 0;
    std::optional<std::string> owned_;  // none for a literal: a constant holds no string
};

}  // namespace quorvale::platform::cdp
