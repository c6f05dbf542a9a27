#pragma once
// Every field of LaunchOptions as text, so a test can state only what differs from the defaults.

#include <map>
#include <string>

#include "browser/launch_options.hpp"

namespace launch_test {

using Fields = std::map<std::string, std::string>;

Fields dump(const quorvale::LaunchOptions& options);

// The fields of `options` that differ from default options.
Fields changed_fields(const quorvale::LaunchOptions& options);

}  // namespace launch_test
