#include "support.hpp"

#include "platform/guarded.hpp"

namespace qtest {
namespace {

TEST(Client, LaunchListAttachEvaluate) {
    Chromium c;
    ASSERT_TRUE(c.start());
    EXPECT_TRUE(c.browser.launched());
    EXPECT_TRUE(c.browser.pid().has_value());
    auto targets = c.runtime->block_on(c.browser.get_targets());
    ASSERT_TRUE(targets && *targets);
    bool page = false;
    for (auto& t : **targets) page |= t.type == "page";
    EXPECT_TRUE(page);
    auto p = c.first_page();
    ASSERT_TRUE(p.session());
    auto v = c.runtime->block_on(p.evaluate("1+1"));
    ASSERT_TRUE(v && *v) << (v && !*v ? v->error().display() : "");
    EXPECT_EQ(**v, boost::json::value(2));
}

}  // namespace
}  // namespace qtest
