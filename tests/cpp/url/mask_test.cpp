#include <gtest/gtest.h>

#include "platform/url/mask.hpp"

namespace url = quorvale::platform::url;

TEST(UrlMask, PasswordsInsideText) {
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"http://user:pw@host/x", "http://user:***@host/x"},
        {"page connect timed out: https://a:b@h:8080", "page connect timed out: https://a:***@h:8080"},
        {"ws://u:p@127.0.0.1:1/devtools and http://v:q@h/?x=1", "ws://u:***@127.0.0.1:1/devtools and http://v:***@h/?x=1"},
        {"`http://u:p:q@h`", "`http://u:***@h`"},            // the password runs to the last "@"
        {"http://u:p@x@h/", "http://u:***@h/"},
        {"http://user@host/", "http://user@host/"},          // no password
        {"http://user:@host/", "http://user:@host/"},        // an empty one
        {"http://host/a:b@c", "http://host/a:b@c"},          // "@" in the path
        {"http://h:80/ then mailto:x@y", "http://h:80/ then mailto:x@y"},
        {"no url at all", "no url at all"},
        {"://:p@", "://:***@"},
    };
    for (const auto& c : cases) EXPECT_EQ(url::mask_passwords_in(c.text), c.shown) << c.text;
}
