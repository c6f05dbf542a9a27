#pragma once
// Launch options for the tests that drive a real headless Chromium.

#include <filesystem>

#include "browser/launch_options.hpp"

namespace quorvale::test {

// Headless, no sandbox (we run as root), quiet background services, temp dirs under `tmp`.
inline LaunchOptions test_options(const std::filesystem::path& tmp) {
    LaunchOptions o;
    o.headless = true;
    o.no_sandbox = true;
    o.set_argument("--disable-background-networking");
    o.set_argument("--disable-component-update");
    o.tmp_path = tmp;
    return o;
}

}  // namespace quorvale::test
