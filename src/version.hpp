/*
 * Turns the QUORVALE_VERSION macro, which must already be defined, into a typed constant.
 */
#pragma once

namespace quorvale {
inline constexpr const char* kVersion = QUORVALE_VERSION;
}
