#pragma once
// Running a page through headless Chromium once and reading the DOM it leaves behind.

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace quorvale::test {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// A JavaScript (and JSON) string literal of `s`. '<', '>' and '&' are escaped too, so the
// literal can stand inside a <script> of a page.
inline std::string js_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The DOM as Chromium serialises it after loading `page` from a file; empty if it could not run.
inline std::string dump_dom(const std::string& page) {
    TempDir dir("qv-dump-dom");
    if (dir.path().empty()) return {};
    std::ofstream(dir.path() / "page.html", std::ios::binary) << page;
    const std::string command = std::string("timeout 60 ") + kChromium +
                                " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" +
                                (dir.path() / "profile").string() + " --dump-dom file://" +
                                (dir.path() / "page.html").string() + " 2>/dev/null";
    std::string output;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
        ::pclose(p);
    }
    return output;
}

}  // namespace quorvale::test
