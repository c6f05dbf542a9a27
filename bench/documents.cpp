// Offline document queries and the screenshot comparison, each next to a plain-library floor
// measured in the same run: raw gumbo parsing, and the same query through libxml2 (its own HTML
// parser, XPath as a CSS translator would write it). Ours and the floors run in alternating
// blocks; every figure is the median of the blocks, in CPU time of the measuring thread, so that
// other load on the machine moves the ratios little. Prints ratios; never fails.
#include <gumbo.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>
#include <png.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diff/diff.hpp"
#include "document/document.hpp"
#include "platform/html/tree.hpp"
#include "platform/image/image.hpp"
#include "platform/runtime/interrupt.hpp"

namespace {

using quorvale::session::Document;
using quorvale::session::DocumentElement;

constexpr int kBlocks = 5;

double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ms_of(const std::function<void()>& f, int reps = 1) {
    const double start = cpu_ms();
    for (int i = 0; i < reps; ++i) f();
    return (cpu_ms() - start) / reps;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs each function once per block, in turn, and returns the median time of each (ms).
std::vector<double> alternate(const std::vector<std::function<void()>>& fs, int reps = 1) {
    std::vector<std::vector<double>> t(fs.size());
    for (int b = 0; b < kBlocks; ++b) {
        for (std::size_t i = 0; i < fs.size(); ++i) {
            // the untimed run takes the cost of the heap the previous function left behind
            fs[i]();
            t[i].push_back(ms_of(fs[i], reps));
        }
    }
    std::vector<double> out;
    for (auto& v : t) out.push_back(median(v));
    return out;
}

std::string shown(double ms) {
    char buf[32];
    if (ms >= 1.0) std::snprintf(buf, sizeof buf, "%8.2f ms", ms);
    else std::snprintf(buf, sizeof buf, "%8.2f us", ms * 1000.0);
    return buf;
}

void row(const char* what, double ours, const char* floor_name, double floor) {
    std::printf("%-40s %s   %-36s %s   ratio %6.2f\n", what, shown(ours).c_str(), floor_name, shown(floor).c_str(),
                ours / floor);
}

std::string make_document(std::size_t target) {
    std::string s = "<!doctype html><html><head><title>bench</title></head><body><h1>Items</h1><main>";
    for (int i = 0; s.size() < target; ++i) {
        s += "<div class=\"item row-" + std::to_string(i % 7) + "\" data-i=\"" + std::to_string(i) + "\">";
        s += "<h2>Item " + std::to_string(i) + "</h2><p>Some <b>text</b> for item " + std::to_string(i) +
             " with &amp; entities and a little more prose</p>";
        s += "<a href=\"/items/" + std::to_string(i) + (i % 3 ? ".html" : ".txt") + "\">link " + std::to_string(i) + "</a>";
        s += "<ul><li>one</li><li>two</li></ul></div>\n";
    }
    s += "</main></body></html>";
    return s;
}

std::size_t raw_gumbo_parse(const std::string& html) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    const std::size_t n = out->root->v.element.children.length;
    gumbo_destroy_output(&options, out);
    return n;
}

htmlDocPtr libxml2_parse(const std::string& html) {
    return htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "utf-8",
                          HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET | HTML_PARSE_COMPACT);
}

// Nodes of expr on an already parsed libxml2 document; f sees each of them.
std::size_t libxml2_xpath(htmlDocPtr doc, const char* expr, const std::function<void(xmlNodePtr)>& f = {}) {
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    ctx->node = reinterpret_cast<xmlNodePtr>(doc);
    xmlXPathObjectPtr obj = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr), ctx);
    const std::size_t n = obj && obj->nodesetval ? static_cast<std::size_t>(obj->nodesetval->nodeNr) : 0;
    if (f)
        for (std::size_t i = 0; i < n; ++i) f(obj->nodesetval->nodeTab[i]);
    xmlXPathFreeObject(obj);
    xmlXPathFreeContext(ctx);
    return n;
}

std::size_t libxml2_parse_and_xpath(const std::string& html, const char* expr) {
    htmlDocPtr doc = libxml2_parse(html);
    const std::size_t n = libxml2_xpath(doc, expr);
    xmlFreeDoc(doc);
    return n;
}

std::size_t libxml2_text(xmlNodePtr node) {
    xmlChar* content = xmlNodeGetContent(node);
    const std::size_t n = content ? std::strlen(reinterpret_cast<const char*>(content)) : 0;
    xmlFree(content);
    return n;
}

std::vector<std::uint8_t> screenshot(std::uint32_t w, std::uint32_t h, int variant) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
            p[0] = static_cast<std::uint8_t>(x / 5);
            p[1] = static_cast<std::uint8_t>(y / 4);
            p[2] = static_cast<std::uint8_t>((x + y) % 256);
            p[3] = 255;
            // 62 726 pixels differ
            const bool changed = (x >= 400 && x < 600 && y >= 300 && y < 613) || (y == 613 && x >= 400 && x < 526);
            if (variant && changed) p[0] ^= 0x80;
        }
    }
    return *quorvale::platform::image::encode_png(w, h, px);
}

std::size_t decode_png(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&img, data.data(), data.size());
    img.format = PNG_FORMAT_RGBA;
    out.resize(PNG_IMAGE_SIZE(img));
    png_image_finish_read(&img, nullptr, out.data(), 0, nullptr);
    return out.size();
}

// The floor: decode both PNGs with libpng's simplified reader and compare the bytes.
bool raw_decode_and_compare(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::vector<std::uint8_t> x, y;
    decode_png(a, x);
    decode_png(b, y);
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size()) == 0;
}

}  // namespace

int main() {
    namespace html = quorvale::platform::html;
    xmlInitParser();
    volatile std::size_t sink = 0;

    const std::string text = make_document(1 << 20);
    const char* css = "css:div.item a";
    // What a CSS-to-XPath translator makes of the same selector.
    const char* css_as_xpath =
        "descendant-or-self::div[@class and contains(concat(' ', normalize-space(@class), ' '), ' item ')]"
        "/descendant::a";
    const char* h1_xpath = "(descendant-or-self::h1)[1]";
    const std::string xpath = std::string("xpath:") + css_as_xpath;

    const Document parsed = Document::from(text, "https://bench.test/");
    const auto hits = parsed.find_all(css);
    if (!hits || hits->empty()) {
        std::printf("css query failed\n");
        return 1;
    }
    const DocumentElement& one = (*hits)[hits->size() / 2];
    htmlDocPtr xdoc = libxml2_parse(text);
    xmlNodePtr xone = nullptr;
    std::vector<xmlNodePtr> xhits;
    libxml2_xpath(xdoc, css_as_xpath, [&](xmlNodePtr n) { xhits.push_back(n); });
    xone = xhits[xhits.size() / 2];
    std::printf("document: %zu bytes, %zu matches of %s (libxml2: %zu)\n\n", text.size(), hits->size(), css + 4,
                xhits.size());

    // Parsing and fresh-document queries: a new Document each time, so every run parses.
    auto fresh = [&] { return Document::from(text, "https://bench.test/"); };
    auto t = alternate({
        [&] { sink = sink + raw_gumbo_parse(text); },
        [&] { sink = sink + html::Tree::parse(text).size(); },
        [&] { sink = sink + libxml2_parse_and_xpath(text, "/html"); },
        [&] { sink = sink + fresh().find("css:h1")->node_id; },
        [&] { sink = sink + libxml2_parse_and_xpath(text, h1_xpath); },
        [&] { sink = sink + fresh().find_all(css)->size(); },
        [&] { sink = sink + libxml2_parse_and_xpath(text, css_as_xpath); },
        [&] { sink = sink + fresh().find_all(xpath)->size(); },
        // on a thread that Ctrl-C can interrupt (Python's main thread), as users mostly parse
        [&] {
            quorvale::platform::runtime::InterruptScope scope([](void*) { return false; }, nullptr);
            sink = sink + html::Tree::parse(text).size();
        },
    });
    const double gumbo = t[0], libxml2_parse_ms = t[2];
    std::printf("-- parse (floors: raw gumbo parse; libxml2 HTML parse)\n");
    row("tree parse (gumbo + our tree)", t[1], "raw gumbo parse", gumbo);
    row("tree parse, interruptible thread", t[8], "raw gumbo parse", gumbo);
    row("raw libxml2 HTML parse", libxml2_parse_ms, "raw gumbo parse", gumbo);
    std::printf("-- parse + query on a fresh document\n");
    row("parse + first h1", t[3], "raw gumbo parse", gumbo);
    row("", t[3], "libxml2 parse + XPath first h1", t[4]);
    row("parse + css div.item a", t[5], "raw gumbo parse", gumbo);
    row("", t[5], "libxml2 parse + XPath equivalent", t[6]);
    row("parse + xpath (same hits)", t[7], "raw gumbo parse", gumbo);
    row("", t[7], "libxml2 parse + the same XPath", t[6]);

    // Queries and reads on a document parsed once.
    // text= reads the string value of every element and of every descendant of a match: the
    // cost of charging those reads against the query's budget shows here.
    const char* text_as_xpath =
        ".//*[contains(normalize-space(.), \"for item 4242 with\")"
        " and not(*[contains(normalize-space(.), \"for item 4242 with\")])]";
    auto q = alternate({
        [&] { sink = sink + parsed.find_all(css)->size(); },
        [&] { sink = sink + libxml2_xpath(xdoc, css_as_xpath); },
        [&] { sink = sink + parsed.find_all(xpath)->size(); },
        [&] { sink = sink + parsed.find_all("text=for item 4242 with")->size(); },
        [&] { sink = sink + libxml2_xpath(xdoc, text_as_xpath); },
    });
    std::printf("-- queries on a parsed document (floor: the XPath equivalent on a parsed libxml2 document)\n");
    row("css div.item a", q[0], "libxml2 XPath equivalent", q[1]);
    row("xpath (same hits)", q[2], "libxml2 XPath equivalent", q[1]);
    row("text=for item 4242 with", q[3], "libxml2 the same XPath", q[4]);

    // Positional pseudo-classes on one long sibling list (a big table): each match must not
    // walk its siblings.
    std::string rows = "<table>";
    for (int i = 0; i < 20000; ++i) rows += "<tr><td>" + std::to_string(i) + "</td><td>x</td></tr>";
    rows += "</table>";
    const Document table = Document::from(rows, "https://bench.test/");
    htmlDocPtr xtable = libxml2_parse(rows);
    auto n = alternate({
        [&] { sink = sink + table.find_all("css:tr:nth-child(2n)")->size(); },
        [&] { sink = sink + libxml2_xpath(xtable, "//tr[position() mod 2 = 0]"); },
        [&] { sink = sink + table.find_all("css:tr:last-child")->size(); },
        [&] { sink = sink + libxml2_xpath(xtable, "//tr[last()]"); },
    });
    xmlFreeDoc(xtable);
    std::printf("-- positions among 20000 rows (floor: the XPath equivalent on a parsed libxml2 document)\n");
    row("css tr:nth-child(2n)", n[0], "libxml2 //tr[position() mod 2 = 0]", n[1]);
    row("css tr:last-child", n[2], "libxml2 //tr[last()]", n[3]);

    // States a match works out from other elements: the option a select shows, the radio of a
    // group left checked. Each must be found once per look-up, not once per element.
    std::string states = "<select>";
    for (int i = 0; i < 20000; ++i) states += "<option>" + std::to_string(i) + "</option>";
    states += "</select><form>";
    for (int i = 0; i < 20000; ++i) states += "<input type=radio checked name=r" + std::to_string(i) + ">";
    states += "</form>";
    const Document controls = Document::from(states, "https://bench.test/");
    htmlDocPtr xcontrols = libxml2_parse(states);
    auto c = alternate({
        [&] { sink = sink + controls.find_all("css:option:checked")->size(); },
        [&] { sink = sink + libxml2_xpath(xcontrols, "//option[1]"); },
        [&] { sink = sink + controls.find_all("css:input:checked")->size(); },
        [&] { sink = sink + libxml2_xpath(xcontrols, "//input[@checked]"); },
    });
    xmlFreeDoc(xcontrols);
    std::printf("-- states of 20000 options and 20000 radios (floor: an XPath on a parsed libxml2 document)\n");
    row("css option:checked", c[0], "libxml2 //option[1]", c[1]);
    row("css input:checked", c[2], "libxml2 //input[@checked]", c[3]);

    // Repetitions so that one block takes some milliseconds, however slow one read is; a slow
    // read of every match is timed on a prefix and scaled up.
    const double one_read = ms_of([&] { sink = sink + one.text()->value_or("").size(); });
    const int reads = static_cast<int>(std::clamp(20.0 / std::max(one_read, 1e-6), 1.0, 2000.0));
    auto r = alternate(
        {
            [&] { sink = sink + one.text()->value_or("").size(); },
            [&] { sink = sink + libxml2_text(xone); },
            [&] { sink = sink + one.attr("href")->value_or("").size(); },
            [&] {
                xmlChar* v = xmlGetProp(xone, reinterpret_cast<const xmlChar*>("href"));
                sink = sink + (v ? 1 : 0);
                xmlFree(v);
            },
        },
        reads);
    const std::size_t prefix = std::clamp<std::size_t>(static_cast<std::size_t>(200.0 / std::max(one_read, 1e-6)), 1,
                                                        hits->size());
    auto all = alternate({
        [&] {
            for (std::size_t i = 0; i < prefix; ++i) sink = sink + (*hits)[i].text()->value_or("").size();
        },
        [&] {
            for (std::size_t i = 0; i < prefix; ++i) sink = sink + libxml2_text(xhits[i]);
        },
    });
    const double scale = static_cast<double>(hits->size()) / static_cast<double>(prefix);
    std::printf("-- reads (floor: libxml2 xmlNodeGetContent / xmlGetProp)\n");
    row("text() of one match", r[0], "libxml2 content of one node", r[1]);
    row("attr(\"href\") of one match", r[2], "libxml2 xmlGetProp", r[3]);
    char label[96];
    std::snprintf(label, sizeof label, "text() of all %zu matches%s", hits->size(),
                  prefix < hits->size() ? " (scaled)" : "");
    row(label, all[0] * scale, "libxml2 content of each node", all[1] * scale);
    xmlFreeDoc(xdoc);

    const auto a = screenshot(1280, 900, 0);
    const auto b = screenshot(1280, 900, 1);
    std::vector<std::uint8_t> scratch;
    auto s = alternate({
        [&] { sink = sink + quorvale::diff::diff_screenshot(a, b, 0.1, false)->different_pixels; },
        [&] { sink = sink + quorvale::diff::diff_screenshot(a, a, 0.1, false)->different_pixels; },
        [&] { sink = sink + raw_decode_and_compare(a, b); },
        [&] { sink = sink + decode_png(a, scratch); },
        [&] { sink = sink + quorvale::diff::diff_screenshot(a, b, 0.1)->different_pixels; },
    });
    std::printf("-- screenshot diff 1280x900 (%llu pixels differ), as diff_screenshot runs it\n",
                static_cast<unsigned long long>(quorvale::diff::diff_screenshot(a, b, 0.1)->different_pixels));
    row("changed", s[0], "libpng decode x2 + memcmp", s[2]);
    row("equal", s[1], "libpng decode x2 + memcmp", s[2]);
    row("changed", s[0], "equal + one decode", s[1] + s[3]);
    row("changed, with the PNG diff image", s[4], "equal + one decode", s[1] + s[3]);

    // One element of 40 000 attributes against 40 000 elements of one: about the same, not the
    // square of it.
    constexpr int attrs = 40'000;
    std::string wide = "<div id=x><p", flat = "<div id=x>";
    for (int i = 0; i < attrs; ++i) {
        wide += " a" + std::to_string(i) + "=v";
        flat += "<p a" + std::to_string(i) + "=v></p>";
    }
    wide += ">t</p></div>";
    flat += "</div>";
    auto w = alternate({
        [&] { sink = sink + Document::from(wide, "https://bench.test/").find_all("xpath://*")->size(); },
        [&] { sink = sink + Document::from(flat, "https://bench.test/").find_all("xpath://*")->size(); },
    });
    std::printf("-- one element of %d attributes (floor: as many elements of one attribute)\n", attrs);
    row("parse + xpath //*", w[0], "parse + xpath //*", w[1]);

    // The attribute step on such an element: each attribute found once, not the list walked for
    // each. Floor: the same parse with a query that finds no attribute; eight times the tenth.
    auto with_attributes = [](int count) {
        std::string s = "<div id=x><p";
        for (int i = 0; i < count; ++i) s += " a" + std::to_string(i) + "=v";
        return s + ">t</p></div>";
    };
    const std::string small = with_attributes(10'000), large = with_attributes(80'000);
    auto at = alternate({
        [&] { sink = sink + Document::from(small, "https://bench.test/").find_all("xpath://@*")->size(); },
        [&] { sink = sink + Document::from(small, "https://bench.test/").find_all("xpath://*")->size(); },
        [&] { sink = sink + Document::from(large, "https://bench.test/").find_all("xpath://@*")->size(); },
        [&] { sink = sink + Document::from(large, "https://bench.test/").find_all("xpath://*")->size(); },
    });
    std::printf("-- attribute steps on one element (floor: the same parse + xpath //*)\n");
    row("parse + xpath //@*, 10000 attributes", at[0], "parse + xpath //*", at[1]);
    row("parse + xpath //@*, 80000 attributes", at[2], "parse + xpath //*", at[3]);
    row("", at[2], "8 x the same at 10000", 8 * at[0]);
    return 0;
}
