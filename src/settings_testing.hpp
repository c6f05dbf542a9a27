#pragma once
// For C++ tests only: run a scope with other process-wide settings (Chinese texts, short
// time-outs, raise_on_wait_timeout). The library itself never uses this; the Python module
// has no way to reach it.

#include <functional>

#include "settings.hpp"

namespace quorvale::settings::testing {

class ScopedOverride {
public:
    // Replaces the whole settings value until this object goes.
    explicit ScopedOverride(SettingsSnapshot replacement);
    // Starts from the current settings and lets `change` edit them.
    explicit ScopedOverride(const std::function<void(SettingsSnapshot&)>& change);
    ~ScopedOverride();

    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

private:
    SettingsSnapshot previous_;
};

}  // namespace quorvale::settings::testing
