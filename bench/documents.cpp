// Offline document queries and the screenshot comparison, each next to a plain-library floor
// measured in the same run. Prints medians and ratios; never fails.
#include <gumbo.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diff/diff.hpp"
#include "platform/html/tree.hpp"
#include "platform/image/image.hpp"
#include "session/document.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void row(const char* what, double ours, const char* floor_name, double floor) {
    std::printf("%-34s %9.2f ms   %-30s %9.2f ms   ratio %6.2f\n", what, ours, floor_name, floor, ours / floor);
}

std::string make_document(std::size_t target) {
    std::string s = "<!doctype html><html><head><title>bench</title></head><body><main>";
    for (int i = 0; s.size() < target; ++i) {
        s += "<div class=\"item row-" + std::to_string(i % 7) + "\" data-i=\"" + std::to_string(i) + "\">";
        s += "<h2>Item " + std::to_string(i) + "</h2><p>Some <b>text</b> for item " + std::to_string(i) +
             " with &amp; entities</p>";
        s += "<a href=\"/items/" + std::to_string(i) + (i % 3 ? ".html" : ".txt") + "\">link</a>";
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

std::size_t raw_libxml2_xpath(const std::string& html, const char* expr) {
    htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "utf-8",
                                    HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathObjectPtr obj = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr), ctx);
    const std::size_t n = obj && obj->nodesetval ? static_cast<std::size_t>(obj->nodesetval->nodeNr) : 0;
    xmlXPathFreeObject(obj);
    xmlXPathFreeContext(ctx);
    xmlFreeDoc(doc);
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
            if (variant && x > 400 && x < 600 && y > 300 && y < 380) p[0] = 255 - p[0];
        }
    }
    return *quorvale::platform::image::encode_png(w, h, px);
}

// The floor: decode both PNGs with libpng's simplified reader and compare the bytes.
bool raw_decode_and_compare(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    auto decode = [](const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out) {
        png_image img;
        std::memset(&img, 0, sizeof img);
        img.version = PNG_IMAGE_VERSION;
        png_image_begin_read_from_memory(&img, data.data(), data.size());
        img.format = PNG_FORMAT_RGBA;
        out.resize(PNG_IMAGE_SIZE(img));
        png_image_finish_read(&img, nullptr, out.data(), 0, nullptr);
    };
    std::vector<std::uint8_t> x, y;
    decode(a, x);
    decode(b, y);
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size()) == 0;
}

}  // namespace

int main() {
    using quorvale::session::Document;
    namespace html = quorvale::platform::html;
    xmlInitParser();

    const std::string text = make_document(1 << 20);
    const Document doc = Document::from(text, "https://bench.test/");
    std::printf("document: %zu bytes\n\n", text.size());
    const int runs = 7;

    volatile std::size_t sink = 0;
    const double gumbo = median_ms(runs, [&] { sink = sink + raw_gumbo_parse(text); });
    const double parse = median_ms(runs, [&] { sink = sink + html::Tree::parse(text).size(); });
    row("tree parse (gumbo + our tree)", parse, "raw gumbo parse", gumbo);

    const char* css = "css:div.item > a[href$='.html']";
    const double css_ms = median_ms(runs, [&] { sink = sink + doc.find_all(css)->size(); });
    row("css find_all (parse included)", css_ms, "raw gumbo parse", gumbo);
    std::printf("  parse share of the css query: %.0f %%, selector matching %.2f ms\n", 100.0 * parse / css_ms,
                css_ms - parse);

    const char* xp = "//div[@class and @data-i]/a";
    const double xpath_ms = median_ms(runs, [&] { sink = sink + doc.find_all(std::string("xpath:") + xp)->size(); });
    const double raw_xpath = median_ms(runs, [&] { sink = sink + raw_libxml2_xpath(text, xp); });
    row("xpath find_all (parse included)", xpath_ms, "raw libxml2 parse + xpath", raw_xpath);
    std::printf("  parse share of the xpath query: %.0f %%, XPath view + evaluation + carrying %.2f ms\n\n",
                100.0 * parse / xpath_ms, xpath_ms - parse);

    const auto a = screenshot(1280, 900, 0);
    const auto b = screenshot(1280, 900, 1);
    const double diff_ms = median_ms(runs, [&] { sink = sink + quorvale::diff::diff_screenshot(a, b, 0.1)->different_pixels; });
    const double same_ms = median_ms(runs, [&] { sink = sink + quorvale::diff::diff_screenshot(a, a, 0.1)->different_pixels; });
    const double floor_ms = median_ms(runs, [&] { sink = sink + raw_decode_and_compare(a, b); });
    row("screenshot diff 1280x900 (changed)", diff_ms, "libpng decode x2 + memcmp", floor_ms);
    row("screenshot diff 1280x900 (equal)", same_ms, "libpng decode x2 + memcmp", floor_ms);
    std::printf("  the changed case includes encoding the diff image as PNG\n");
    return 0;
}
