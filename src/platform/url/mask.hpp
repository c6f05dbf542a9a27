#pragma once
// Passwords of URLs inside free text, for texts that are shown or kept outside the caller.

#include <string>
#include <string_view>

namespace quorvale::platform::url {

// Every "scheme://user:password@host" in `text` with its password shown as "***"; a URL
// without a password, and everything else, stays as it is.
std::string mask_passwords_in(std::string_view text);

}  // namespace quorvale::platform::url
