// The browser as oracle: the same inputs parsed, serialized, queried with selectors and
// with XPath by headless Chromium (DOMParser, so scripting is off as in our parser) and by
// us must give the same answers. Cases where we knowingly differ are kept out of here and
// pinned in the other tests.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/html/css.hpp"
#include "platform/html/tree.hpp"
#include "platform/html/xpath.hpp"
#include "support/dump_dom.hpp"

using namespace quorvale::platform::html;

namespace {

// The test probes this path before any work and names it in its messages; the launch itself goes
// through dump_dom.
const char* const chromium = quorvale::test::kChromium;

// Each entry adds one line to the browser's answer, in this order, so an entry can be added
// without touching the test body. The last entry is cut into adjacent literals because a hex
// escape swallows every hex digit after it: "\x01b" would be read as one escape, while "\x01" "b"
// stays a control character and a letter.
const std::vector<std::string> parse_cases = {
    "<!doctype html><table><tr><td>x</td></tr></table>",
    "<b><i>x</b>y</i>",
    "<a href=1><p>x</a>y",
    "<p><b>1<p>2</b>3",
    "<table><b>x</b><tr><td>y</table>",
    "<table>a<tr>b</tr>c</table>",
    "<ul><li>1<li>2</ul><dl><dt>a<dd>b<dt>c</dl>",
    "<select><option>a<option>b</select>",
    "<My-Element data-X=1><x-Y>t</x-Y></My-Element>",
    "<svg><clippath/><foreignobject><p>x</foreignobject><LinearGradient/></svg>",
    "<math><mi>x</mi><annotation-xml encoding='text/html'><p>y</p></annotation-xml></math>",
    "<svg viewbox='0 0 1 1' xlink:href='a' xml:lang='en' xmlns:xlink='http://www.w3.org/1999/xlink'></svg>",
    "<p title='a&amp;b&quot;c&nbsp;d<e>'>1&lt;2&gt;3&nbsp;&amp;\"'</p>",
    "<script>if(a<b&&c>d){}</script><style>p>a{}</style>",
    "<template><tr><td>x</td></tr></template><template><p>a<template>b</template></p></template>",
    "<!DOCTYPE html PUBLIC '-//W3C//DTD HTML 4.01//EN'><p>x",
    // quirks mode, which keeps a table inside a p, as the doctype asks for it or not
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><p>a<table><tr><td>x</td></tr></table>",
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"http://www.w3.org/TR/html4/loose.dtd\"><p>a<table></table>",
    "<!-- c --><!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\"><p>a<table></table>",
    "<!DOCTYPE html SYSTEM \"http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd\"><p>a<table></table>",
    "<p>a<table></table>",
    "<!--a--><!doctype html><!--b--><html><!--c--><body>",
    "<frameset><frame></frameset>",
    "<textarea>\nx&lt;</textarea><pre>\n\nx</pre><listing>\ny</listing>",
    "<iframe><b>x</b></iframe><noembed><b></noembed><noframes><i></noframes><xmp><u></xmp>",
    "<form><form><input></form></form>",
    "<h1><h2>x</h2></h1><table><caption>c<td>d</table>",
    "<body><p>a</p><!-- trailing --></body></html><!-- after -->",
    "<head><title>&lt;x&gt;</title><meta charset=utf-8><base href=/x/></head>",
    "<image src=x><nobr>a<nobr>b<button><button>x",
    "<p>a\r\nb\rc</p>",
    "<div><br/><img src=a><hr><wbr><input type=text><area><col><embed><source><track><link><param></div>",
    "<plaintext><b>x&amp;",
    // controls and noncharacters stay what they are, in every kind of node
    "<p title='a\x01" "b\x7f\xc2\x85" "c'>\x01\x0b\x1f\x7f\xc2\x80\xc2\x9f\xef\xb7\x90\xef\xbf\xbe\xf0\x9f\xbf\xbf"
    "<!--\x0b--></p><script>\x01</script><x-\x0e\xc2\x9f y\x02=1>",
};

// One document serves both the selectors and the XPath expressions. No expected answers are
// stored, so it may be edited freely: element numbers shift alike on both sides. The doctype keeps
// it out of quirks mode, which makes ids and classes case-sensitive: .Primary finds the main div
// and .primary finds nothing. The radio inputs vary in name, letter case and form owner because
// :checked must hold for several groups at once.
const char* const fixture = R"(<!doctype html>
<html><head><title>t</title></head>
<body>
<div id="main" class="box Primary">
  <p id="p1" lang="en-US" class="intro">one</p>
  <p id="p2" class="x">two <span id="s1">s</span></p>
  <!-- c -->
  <section id="sec"><p id="p3" data-x="a b c">three</p><span id="s2"></span><p id="p4"></p></section>
  <ul id="list"><li id="l1" class="odd">1</li><li id="l2">2</li><li id="l3" class="odd">3</li><li id="l4">4</li><li id="l5" class="odd">5</li></ul>
</div>
<form id="f">
  <input id="cb" type="CHECKBOX" checked>
  <input id="rd" type="radio" checked>
  <input id="tx" type="text" disabled>
  <select id="sel"><option id="o1">a</option><option id="o2" selected>b</option><optgroup id="og" disabled><option id="o3">c</option></optgroup></select>
  <fieldset id="fs" disabled><legend id="lg"><button id="b1">in legend</button></legend><button id="b2">out</button><fieldset id="fs2"><legend><input id="in2"></legend></fieldset></fieldset>
  <textarea id="ta" disabled></textarea>
  <select><option>first</option><option>second</option></select>
  <select><option disabled>a</option><optgroup><option>b</option></optgroup></select>
  <select><option selected>a</option><option selected>b</option></select>
  <select multiple><option>a</option><option selected>b</option><option selected>c</option></select>
  <select size=" 3"><option>a</option></select><select size="x"><option>a</option></select>
  <input id="rg1" type="radio" name="g" checked><input id="rg2" type="RADIO" name="g" checked><input id="rg3" type="radio" name="G" checked>
  <input id="rn1" type="radio" name="" checked><input id="rn2" type="radio" checked><input id="rh2" type="radio" name="h" checked>
  <select id="sd" disabled><optgroup id="og2"><option id="o4">x</option></optgroup><option id="o5">y</option></select>
  <fieldset disabled><legend><select id="sl"><option id="o6">l</option></select></legend><select id="sf"><option id="o7">z</option></select></fieldset>
</form>
<form id="f2"><input id="rg4" type="radio" name="g" checked><input id="rh1" type="radio" name="h" checked form="f"></form>
<input id="rg5" type="radio" name="g" checked form="nowhere"><input id="rg6" type="radio" name="g" checked form="sec">
<input id="rg7" type="radio" name="g" checked><input id="rc" type="checkbox" name="g" checked>
<a id="a1" href="https://example.com/x.pdf" hreflang="EN" rel="NoFollow">pdf</a>
<a id="a2" href="/rel" title="Hello World">rel</a>
<div id="e1"></div><div id="e2"><!-- only comment --></div><div id="e3"> </div>
<svg id="svg"><clipPath id="clip" viewBox="0 0 1 1"><rect/></clipPath><foreignObject><p id="fp">f</p></foreignObject></svg>
<template id="tpl"><p id="tp">hidden</p></template>
</body></html>)";

// Malformed entries such as "div[" or ":not()" belong here too: both sides must refuse them with
// ERR, which differs from the empty answer of a valid selector that matches nothing, such as
// ":is()". For worked values, li:nth-child(-2n+5) takes positions 5, 3 and 1, and li:nth-child(2
// of .odd) takes the second odd item, l3.
const std::vector<std::string> selectors = {
    "p", "P", "#main > p", "#main p", "p + p", "p ~ span", "#sec > :first-child", ":only-child", "html:first-child",
    ":root", "li:nth-child(odd)", "li:nth-child(-2n+5)", "li:nth-child(n+2):nth-child(-n+4)", "li:nth-last-child(2)",
    "li:nth-child(2 of .odd)", "li:nth-last-child(1 of :not(.odd))", "p:nth-of-type(2)", "p:nth-last-of-type(1)",
    "span:only-of-type", "*:first-of-type", "div:empty", ":empty", "[data-x~=b]", "[lang|=EN]", "[href$='.PDF' i]",
    "[title*=world]", "[type=checkbox]", "[rel=nofollow]", "[REL]", ".Primary", ".primary", "#MAIN",
    "div:has(> p)", "section:has(span)", ":has(+ #list)", "p:has(~ p)", "div:not(:has(*))", ":has(> li:nth-child(5))",
    "body > :has(li + li)", "form :has(> legend)", ":is(#p1, #s1)", ":where(span, li.odd)", ":is(p, ::before)",
    ":is()", ":scope > body", ":checked", "option:checked", ":disabled", ":enabled", "fieldset :disabled",
    "clippath", "svg rect", "svg [VIEWBOX]", "foreignObject p", "template p", "#tp", "li, #list", "#main, #main",
    "div#main.box > section#sec > p:first-child + span + p", "body :is(p, li):where(:nth-child(2))",
    "#list :nth-child(3) ~ li", "ul > li.odd:not(:first-child):not(:last-child)", "[class~=odd]", "[id^=p][id$='2']",
    "[id*=1]", "a[href^=\"/\"]", "#\\70 1", ":NOT(p):Is(p, li:FIRST-CHILD)", "p:not(.intro, #p3)",
    "li:nth-child(+3)", "li:nth-child(-n+ 3)", "li:nth-child(n- 1)", "li:nth-child(-0n+4)", "[lang=en-us]",
    "[data-x*=' b ']", "p:is(:first-child, :last-child)", ":where(#main) p", "section :nth-child(2 of p, span)",
    "select > :checked, optgroup :checked", "input:not(:checked)", ":not(:enabled):not(:disabled) > option",
    "body > * > :only-of-type", "input:checked", "option:disabled, optgroup:disabled", "option:enabled, optgroup:enabled", "svg|rect",  "a:has(> b)", "div:has(+ div:empty)", "div[", "p,", "> p", ":has(:has(p))", "#1a", "p:nth-child(n of)", ":not()",
};

// These cover number, string, boolean and node-set results as well as expressions that must fail,
// such as "//p[" and "foo()". Keep one with a non-empty answer at the end: the answers are joined
// by newlines, and getline yields no line for an empty last one, so the count check in the test
// would fail.
const std::vector<std::string> xpaths = {
    "//li", "//LI[2]", "count(//p)", "//p/text()", "//@id[starts-with(., 'l')]",
    "//*[local-name()='clipPath']/@viewBox", "name(//*[local-name()='clipPath'])", "string(//section)",
    "//comment()", "//ul/li[last()]", "//a/@HREF", "boolean(//template)", "count(//template/*)", "//svg",
    "local-name(/*)", "//div[@id='main']//span", "//p[following-sibling::span]", "sum(//li)", "//*[@ID='s2']",
    "/html/body/div[2]", "(//p)[3]", "//form//input[@checked]", "count(//*)", "//text()[normalize-space()='f']/..",
    "//p[", "foo()", "//p[@id='p1']/@lang",
};

// Undoes encodeURIComponent byte by byte, so the UTF-8 bytes of a character, escaped one at a
// time, come together again in the output. A percent sign with fewer than two characters after it
// is copied as it stands.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            // The two digits are read as base 16, so "%0A" becomes byte 10, a newline. stoi throws
            // if the first of them is no hex digit, which the encoder's output never contains.
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

using quorvale::test::js_string;

// Builds the array text by joining what js_string makes of each item; an empty list gives "[]".
// The result lands inside a script element, so it must not hold a literal closing script tag,
// although some of the cases contain one: that would end the data block early.
std::string json_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += js_string(items[i]);
    }
    return out + "]";
}

// Pushes one answer per input: all parse cases, then selectors, then XPath expressions, the order
// in which the test reads them back. Elements are named by their position in
// querySelectorAll('*'), since nodes cannot leave the browser. A document has no outerHTML, so
// serialize joins its children, writing a doctype by name alone. Each answer is percent-encoded,
// so a newline inside it cannot split its line, and no angle bracket or ampersand is left for the
// dump to escape.
const char* const script = R"JS(
const data = JSON.parse(document.getElementById('data').textContent);
const out = [];
const parse = src => new DOMParser().parseFromString(src, 'text/html');
const serialize = d => {
  let s = '';
  for (const n of d.childNodes)
    s += n.nodeType === 10 ? '<!DOCTYPE ' + n.name + '>' : n.nodeType === 8 ? '<!--' + n.data + '-->' : n.outerHTML;
  return s;
};
for (const src of data.parse) out.push(serialize(parse(src)));
const d = parse(data.fixture);
const all = [...d.querySelectorAll('*')];
for (const sel of data.selectors) {
  try { out.push([...d.querySelectorAll(sel)].map(e => 'e' + all.indexOf(e)).join(' ')); }
  catch (e) { out.push('ERR'); }
}
for (const xp of data.xpaths) {
  try {
    const r = d.evaluate(xp, d, null, XPathResult.ANY_TYPE, null);
    if (r.resultType === 1) out.push('n:' + r.numberValue);
    else if (r.resultType === 2) out.push('s:' + r.stringValue);
    else if (r.resultType === 3) out.push('b:' + r.booleanValue);
    else {
      const items = [];
      for (let n = r.iterateNext(); n; n = r.iterateNext()) {
        if (n.nodeType === 1) items.push('e' + all.indexOf(n));
        else if (n.nodeType === 2) items.push('a:' + n.name + '=' + n.value);
        else if (n.nodeType === 3) items.push('t:' + n.data);
        else if (n.nodeType === 8) items.push('c:' + n.data);
        else if (n.nodeType === 9) items.push('d');
        else items.push('?' + n.nodeType);
      }
      out.push(items.join(' '));
    }
  } catch (e) { out.push('ERR'); }
}
document.getElementById('r').textContent = out.map(encodeURIComponent).join('\n');
)JS";

// Runs the page through headless Chromium; the lines of the result, or empty on failure.
std::vector<std::string> run_browser() {
    // The pre and the data block come before the code because the script looks both up by id while
    // the page is still loading. The JSON type keeps the browser from running the data as script.
    std::string page = "<!doctype html><html><body><pre id=\"r\"></pre><script type=\"application/json\" id=\"data\">{";
    page += "\"parse\":" + json_array(parse_cases) + ",\"fixture\":" + js_string(fixture) +
            ",\"selectors\":" + json_array(selectors) + ",\"xpaths\":" + json_array(xpaths);
    page += "}</script><script>";
    page += script;
    page += "</script></body></html>";
    const std::string output = quorvale::test::dump_dom(page);
    // The result pre is the first thing in the body, so the first closing pre tag after it is its
    // own, whatever the scripts further down contain.
    std::size_t start = output.find("<pre id=\"r\">");
    std::size_t end = output.find("</pre>");
    if (start == std::string::npos || end == std::string::npos) return {};
    // Skips the 12 characters of the opening tag. If the script died before writing its result,
    // start now equals end and no lines come back, which the caller's count check reports.
    start += 12;
    std::vector<std::string> lines;
    std::istringstream in(output.substr(start, end - start));
    // Split first, decode second: an encoded newline such as the one in the textarea case turns
    // into a real one only once its line has been cut out. Empty lines between others are kept and
    // stand for selectors with no match.
    for (std::string line; std::getline(in, line);) lines.push_back(percent_decode(line));
    return lines;
}

// Our counterpart of the script's querySelectorAll('*'), so it must give the same elements in the
// same order. It walks ids upward from 1 to size() inclusive, which agrees with the browser as
// long as the fixture's ids run in document order. Template contents are left out because
// querySelectorAll does not enter them. The fixture starts with html as 0, head 1, title 2, body 3
// and the main div 4.
std::vector<NodeId> element_list(const Tree& t) {
    std::vector<NodeId> all;
    for (NodeId n = 1; n <= t.size(); ++n)
        if (t[n].kind == NodeKind::element && !t[n].in_template_content) all.push_back(n);
    return all;
}

// An element missing from the list becomes "e-1", just as indexOf gives -1 in the script, so both
// sides spell that case alike.
std::string index_of(const std::vector<NodeId>& all, NodeId n) {
    auto it = std::find(all.begin(), all.end(), n);
    std::string out = "e";
    return out.append(std::to_string(it == all.end() ? -1 : it - all.begin()));
}

// Whole values are written without a decimal point, as JavaScript does: sum(//li) over items 1 to
// 5 is 15.0 here and must read "15".
std::string js_number(double v) {
    if (v == static_cast<long long>(v)) return std::to_string(static_cast<long long>(v));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

}  // namespace

// Turns our results into the same strings the script builds and compares them as text, so order,
// duplicates and result kind count as well as the nodes found.
TEST(HtmlBrowserOracle, SameTreesSelectorsAndXPathAsChromium) {
    // A machine without an executable browser skips the test rather than failing it.
    if (access(chromium, X_OK) != 0) GTEST_SKIP() << chromium << " is not installed";
    std::vector<std::string> browser = run_browser();
    // This has to be an ASSERT: the loops below index the lines unchecked, so a short or empty
    // answer must stop the test here.
    ASSERT_EQ(browser.size(), parse_cases.size() + selectors.size() + xpaths.size())
        << "no usable answer from " << chromium;
    // One cursor runs through all three loops. Each pass must consume exactly one line, also when
    // our side fails, or every later comparison would be off by one.
    std::size_t line = 0;
    // Serialization starts at node 1 and has to cover what the script gathers from the document's
    // children, including comments outside the html element.
    for (const auto& src : parse_cases) EXPECT_EQ(Tree::parse(src).outer_html(1), browser[line++]) << src;

    Tree t = Tree::parse(fixture);
    std::vector<NodeId> all = element_list(t);
    for (const auto& sel : selectors) {
        std::string ours;
        auto s = Selector::parse(sel);
        if (!s) {
            ours = "ERR";
        } else {
            // Matches are compared in the order select_all returns them, so it must follow
            // document order and list an element once: "li, #list" puts the ul before its items,
            // and "#main, #main" gives a single entry. For "#main > p" the text is "e5 e6".
            for (NodeId n : s->select_all(t)) {
                if (!ours.empty()) ours += ' ';
                ours += index_of(all, n);
            }
        }
        EXPECT_EQ(ours, browser[line++]) << sel;
    }
    XPathDocument x(t);
    for (const auto& xp : xpaths) {
        auto r = x.evaluate(xp);
        std::string ours;
        if (!r) {
            ours = "ERR";
        } else if (r->kind == XPathValue::Kind::number) {
            ours = "n:" + js_number(r->number);
        } else if (r->kind == XPathValue::Kind::string) {
            ours = "s:" + r->string;
        } else if (r->kind == XPathValue::Kind::boolean) {
            // The words match what JavaScript makes of a boolean joined to a string.
            ours = r->boolean ? "b:true" : "b:false";
        } else {
            // The prefixes here mirror the script's nodeType branches, so a change to one side's
            // format needs the same change on the other. An empty node-set leaves the string
            // empty, which is not ERR.
            for (const auto& n : r->nodes) {
                if (!ours.empty()) ours += ' ';
                switch (n.kind) {
                    case XPathNode::Kind::element: ours += index_of(all, n.node); break;
                    // Name and value come from the result node, while text and comments are looked
                    // up in the tree by id. The name is compared too, so the letter case of
                    // viewBox matters.
                    case XPathNode::Kind::attribute: ours.append("a:").append(n.name).append("=").append(n.value); break;
                    case XPathNode::Kind::text: ours.append("t:").append(t[n.node].data); break;
                    case XPathNode::Kind::comment: ours.append("c:").append(t[n.node].data); break;
                    case XPathNode::Kind::document: ours += "d"; break;
                    // A processing instruction has nodeType 7 in the DOM, which the script leaves
                    // to its last branch, a question mark and the number.
                    case XPathNode::Kind::processing_instruction: ours += "?7"; break;
                }
            }
        }
        EXPECT_EQ(ours, browser[line++]) << xp;
    }
}
