#pragma once
// What a task ended with, kept for whoever waits for it: its value, or what it threw.

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/runtime/task.hpp"

namespace quorvale::platform::runtime::detail {

template <class T>
struct Slot {
    std::optional<T> value;
    std::exception_ptr error;
    bool has_value() const { return value.has_value(); }
    T take() { return std::move(*value); }
};
template <>
struct Slot<void> {
    bool value = false;
    std::exception_ptr error;
    bool has_value() const { return value; }
    void take() {}
};

// Awaits `op` and keeps its outcome in `*slot` (a Slot<T>* or a shared pointer to one); throws
// nothing.
template <class T, class SlotPointer>
Task<void> fill_slot(Task<T> op, SlotPointer slot) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            slot->value = true;
        } else {
            slot->value.emplace(co_await std::move(op));
        }
    } catch (...) {
        slot->error = std::current_exception();
    }
}

// Whether `e` is the operation_aborted a cancelled wait throws.
bool is_cancellation(const std::exception_ptr& e);
// The text of what a task threw.
std::string describe(const std::exception_ptr& e);

}  // namespace quorvale::platform::runtime::detail
