// Runs every kind of generated query in a real headless Chromium and checks which elements match.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "locator/locator.hpp"
#include "support/dump_dom.hpp"

using namespace quorvale;
namespace fs = std::filesystem;

namespace {

using quorvale::test::kChromium;

// Every element that a case may match carries data-k; results list those keys in document order.
constexpr const char* kFixture = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body>
<div data-k="d1" class="x:y"><a data-k="a1" href="/r">Read more</a></div>
<p data-k="p1">Hello <span data-k="s1">world</span></p>
<p data-k="p2">say "hi"</p>
<p data-k="p3">it's "x"</p>
<button data-k="b1">Save</button>
<input data-k="i1" type="submit" value="Send">
<input data-k="i2" type="checkbox" name="agree">
<input data-k="i3" placeholder="Search">
<div data-k="r1" role="button" aria-label="Custom">c</div>
<a data-k="a2">no href</a>
<textarea data-k="t1" title="Notes"></textarea>
<select data-k="sel1"><option data-k="o1">one</option></select>
<div data-k="tid" data-testid='a"b\c'></div>
<label data-k="l1">Name <input data-k="i4"></label>
<label data-k="l2" for="em">Email</label><span data-k="sp">between</span><input data-k="i6" type="text"><input data-k="i5" id="em">
<div data-k="e12" data-zv-ref="e12"></div>
<div data-k="ab" id="a,b"></div><b data-k="bb">bold</b>
<div data-k="n1x" id="1x"></div>
<div data-k="m1" class="-1"></div>
<div data-k="dotsp" id="a.b c"></div>
<div data-k="uni" id="_é中"></div>
<div data-k="dx" data-x="v"></div>
<div data-k="tt" title=""></div>
<div data-k="nl" title="two&#10;lines"></div>
<a data-k="q1" href="#">it's "x" link</a>
<div data-k="brack" class="a[b]>c+d~e*f"></div>
<div data-k="hash" id="a#b\c"></div>
<div data-k="ctl" id="a&#1;b"></div>
<pre id="out"></pre>
<script>
document.currentScript.remove();  // its text must not match the text queries
const cases = @CASES@;
const lines = [];
cases.forEach(([kind, query], i) => {
  try {
    const found = [];
    if (kind === "css") {
      for (const e of document.querySelectorAll(query)) found.push(e.getAttribute("data-k") || "?");
    } else {
      const r = document.evaluate(query, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
      for (let k = 0; k < r.snapshotLength; k++) {
        const n = r.snapshotItem(k);
        found.push((n.getAttribute && n.getAttribute("data-k")) || "?");
      }
    }
    lines.push(i + "=" + found.join(","));
  } catch (e) {
    lines.push(i + "!" + e.name);
  }
});
document.getElementById("out").textContent = "BEGIN\n" + lines.join("\n") + "\nEND";
</script>
</body></html>
)HTML";

using quorvale::test::js_string;

// Turns the entities of dumped HTML text back into characters. The search goes on at p + 1, behind
// the character just written, so an ampersand that a replacement produced is not read as the start
// of another entity: "&amp;amp;" becomes "&amp;" and stays that way.
std::string html_unescape(std::string s) {
    const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    // The ampersand has to come last. For "&amp;lt;" the first pass finds no "&lt;" and the last
    // one gives "&lt;", the text that was escaped; with the ampersand first, the result would be a
    // bare "<".
    for (auto [from, to] : entities)
        for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + 1)) s.replace(p, std::strlen(from), to);
    return s;
}

// One query and what it must match. An empty expect means that the query has to run and find
// nothing, which is not the same as a query that throws.
struct Case {
    LocatorInput input;
    const char* expect;  // keys in document order, comma-separated
};

// Gives a readable label for failure messages. The value holds either a Str or a By, so std::get
// throws if a further alternative is added without a branch here.
std::string describe(const LocatorInput& in) {
    if (auto* s = std::get_if<LocatorInput::Str>(&in.value)) return s->text;
    auto& b = std::get<LocatorInput::By>(in.value);
    return "by(" + b.by + ", " + b.value + ")";
}

}  // namespace

// All cases go through one page: the queries are pasted into the fixture's script, the browser
// runs them on load, and the results are read back from the text of the "out" element in the
// dumped DOM.
TEST(LocatorInBrowser, EveryQueryMatchesTheIntendedElements) {
    if (!fs::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";

    // The position in this table ties a case to its query in the page, its label in names and its
    // entry in results. Expected keys follow the page and not the query: "role=textbox" lists i6
    // before i5 because i6 stands first in the fixture. "role=Button" expects nothing, since role
    // names are compared with their case.
    const Case cases[] = {
        {"css: div > a", "a1"},
        {"xpath://p[@data-k='p2']", "p2"},
        {"tag: textarea", "t1"},
        {"t:select", "sel1"},
        {"b", "bb"},
        {"text=Hello", "p1"},
        {"text=world", "s1"},
        {"text=say \"hi\"", "p2"},
        {"text=it's \"x\"", "p3,q1"},
        {"role=button", "b1,i1,r1"},
        {"role=button[name='Save']", "b1"},
        {"role=button[name=Send]", "i1"},
        {"role=button[name=\"Custom\"]", "r1"},
        {"role=link", "a1,q1"},
        {"role=link[name=Read more]", "a1"},
        {"role=checkbox", "i2"},
        {"role=checkbox[name=agree]", "i2"},
        {"role=textbox", "i3,t1,i4,i6,i5"},
        {"role=textbox[name=Notes]", "t1"},
        {"role=textbox[name=Search]", "i3"},
        {"role=combobox", "sel1"},
        {"role=Button", ""},
        {"placeholder=Search", "i3"},
        {"testid=a\"b\\c", "tid"},
        {"label=Name", "i4"},  // not the inputs after it: the label has no for attribute
        {"label=Email", "i5"},
        {"@e12", "e12"},
        {"@id=a,b", "ab"},
        {"@id=1x", "n1x"},
        {"@class=-1", "m1"},
        {"@id=a.b c", "dotsp"},
        {"@class=x:y", "d1"},
        {"@id=_é中", "uni"},
        {"@data-x = v", "dx"},
        {"@title=", "tt"},
        {"@title=two\nlines", "nl"},
        {"@class=a[b]>c+d~e*f", "brack"},
        {"@id=a#b\\c", "hash"},
        {"@id=a\x01" "b", "ctl"},
        {LocatorInput::by("link text", "it's \"x\" link"), "q1"},
        {LocatorInput::by("partial link text", "Read"), "a1"},
        {LocatorInput::by("class name", "x:y"), "d1"},
        {LocatorInput::by("name", "agree"), "i2"},
        {LocatorInput::by("id", "em"), "i5"},
        {LocatorInput::by("css selector", "label > input"), "i4"},
        {LocatorInput::by("xpath", "//option"), "o1"},
        {LocatorInput::by("tag name", "span"), "s1,sp"},
    };

    // Source text of a JavaScript array with one [kind, query] pair for each case, in table order.
    std::string list = "[";
    std::vector<std::string> names;
    for (const auto& c : cases) {
        auto loc = Locator::from_input(c.input);
        ASSERT_TRUE(loc.has_value()) << describe(c.input) << ": " << loc.error().message();
        // The list holds just the opening bracket before the first pair, so a length above 1 means
        // that a separator is due.
        if (list.size() > 1) list += ",\n";
        list += "[\"";
        list += loc->kind == LocatorKind::Css ? "css" : "xpath";
        // No quotes are added around the query here, so js_string has to supply them along with
        // the escaping.
        list += "\", " + js_string(loc->query) + "]";
        names.push_back(describe(c.input) + "  ->  " + loc->query);
    }
    list += "]";

    std::string page = kFixture;
    // 7 is the length of "@CASES@", which the fixture holds once, as the value of the script's
    // cases constant.
    page.replace(page.find("@CASES@"), 7, list);

    const std::string dom = quorvale::test::dump_dom(page);

    // The markers are searched with real line breaks. The script's own source spells them as a
    // backslash and an "n", so it could not be taken for the results.
    const auto begin = dom.find("BEGIN\n");
    const auto end = dom.find("\nEND");
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos) << "no results in the dumped page:\n" << dom;
    std::map<std::size_t, std::string> results;
    // 6 is the length of "BEGIN\n"; the text handed on runs from there up to the line break before
    // "END".
    std::istringstream lines(html_unescape(dom.substr(begin + 6, end - begin - 6)));
    for (std::string line; std::getline(lines, line);) {
        // A line reads "0=a1" for a query that ran and, for example, "0!SyntaxError" for one that
        // threw.
        const auto sep = line.find_first_of("=!");
        ASSERT_NE(sep, std::string::npos) << line;
        // The separator stays in the stored text. Without it, a query that throws could not be
        // told apart by its mark from one that matches.
        results[std::stoul(line.substr(0, sep))] = line.substr(sep);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(names[i]);
        // Checked first because operator[] below would insert an empty string for an index that
        // the page never reported.
        ASSERT_TRUE(results.count(i));
        // The "=" makes a thrown query fail even where no match is expected: case 21 must give
        // exactly "=".
        EXPECT_EQ(results[i], "=" + std::string(cases[i].expect));
    }
}
