#include <gtest/gtest.h>

#include "platform/html/tree.hpp"
#include "platform/html/xpath.hpp"

using namespace quorvale::platform::html;

TEST(HtmlTree, ImpliedElementsAndNumbering) {
    Tree t = Tree::parse("<!doctype html><table><tr><td>x</td></tr></table>");
    EXPECT_EQ(t.node(1).kind, NodeKind::document);
    EXPECT_EQ(t.node(2).kind, NodeKind::doctype);
    EXPECT_EQ(t.outer_html(1), "<!DOCTYPE html><html><head></head><body><table><tbody><tr><td>x</td></tr></tbody></table></body></html>");
}

TEST(HtmlXPath, Smoke) {
    Tree t = Tree::parse("<p>a</p><p>b</p>");
    XPathDocument x(t);
    auto r = x.evaluate("count(//P)");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->number, 2);
    auto bad = x.evaluate("//p[");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Invalid expression at offset 4");
}
