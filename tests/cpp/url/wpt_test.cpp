// The URL Standard's conformance cases, read at run time from the copy in tests/data/.
#include <gtest/gtest.h>
#include <unicode/uvernum.h>

#include <boost/json.hpp>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "platform/url/url.hpp"

namespace url = quorvale::platform::url;
namespace json = boost::json;

namespace {

const std::string kDataDir = QUORVALE_SOURCE_DIR "/tests/data/wpt-url/";

std::optional<json::value> load(const std::string& name) {
    std::ifstream f(kDataDir + name, std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    boost::system::error_code ec;
    json::value v = json::parse(ss.str(), ec);
    if (ec) return std::nullopt;
    return v;
}

std::string str(const json::object& o, const char* key) {
    return std::string(o.at(key).as_string());
}

// Cases whose expected host follows a newer Unicode version than ICU 72's IDNA tables.
// Each differs only by the IDNA status of one of these code points.
bool known_idna_version_gap(const std::string& input) {
#if U_ICU_VERSION_MAJOR_NUM < 76
    static const std::set<std::string> inputs = {
        "\xE1\xBA\x9E",  // U+1E9E maps to "ss" since Unicode 15.1
        "\xE1\xA0\x8E",  // U+180E
        "\xE2\x81\xAB",  // U+206B
        "\xD3\x80",      // U+04C0
        "\xF0\xAF\xA1\xA8",  // U+2F868, which maps to U+36FC
        "\xE2\x86\x83",  // U+2183
    };
    for (const auto& s : inputs)
        if (input.find(s) != std::string::npos) return true;
#endif
    (void)input;
    return false;
}

}  // namespace

TEST(UrlWpt, UrlTestData) {
    auto data = load("urltestdata.json");
    ASSERT_TRUE(data.has_value()) << "no readable URL test data at " << kDataDir;
    int total = 0, passed = 0, excused = 0;
    std::ostringstream failures;
    for (const auto& item : data->as_array()) {
        if (!item.is_object()) continue;
        const auto& c = item.as_object();
        ++total;
        const std::string input = str(c, "input");
        std::optional<url::Url> base;
        bool base_failed = false;
        if (c.contains("base") && !c.at("base").is_null()) {
            base = url::parse(str(c, "base"));
            base_failed = !base;
        }
        const bool expect_failure = c.contains("failure") && c.at("failure").as_bool();
        std::optional<url::Url> got;
        if (!base_failed) got = url::parse(input, base ? &*base : nullptr);

        std::string problem;
        if (expect_failure) {
            if (got) problem = "expected failure, got " + got->href();
        } else if (!got) {
            problem = "failed to parse";
        } else {
            const std::pair<const char*, std::string> fields[] = {
                {"href", got->href()},         {"protocol", got->protocol()},
                {"username", got->username()}, {"password", got->password()},
                {"host", got->host()},         {"hostname", got->hostname()},
                {"port", got->port()},         {"pathname", got->pathname()},
                {"search", got->search()},     {"hash", got->hash()},
                {"origin", got->origin()},
            };
            for (const auto& [key, value] : fields) {
                if (!c.contains(key)) continue;
                std::string want = str(c, key);
                if (want != value) problem += std::string(key) + ": want '" + want + "' got '" + value + "'; ";
            }
        }
        if (problem.empty()) {
            ++passed;
        } else if (known_idna_version_gap(input)) {
            ++excused;
            std::cout << "  excused (IDNA tables of ICU " << U_ICU_VERSION_MAJOR_NUM << "): " << input
                      << "\n";
        } else {
            failures << "  " << input << " (base " << (c.contains("base") ? json::serialize(c.at("base")) : "none")
                     << "): " << problem << "\n";
        }
    }
    std::cout << "urltestdata: " << passed << "/" << total << " passed, " << excused
              << " excused (IDNA version)\n";
    EXPECT_EQ(passed + excused, total) << "failures:\n" << failures.str();
}

TEST(UrlWpt, ToAscii) {
    auto data = load("toascii.json");
    ASSERT_TRUE(data.has_value()) << "no readable URL test data at " << kDataDir;
    int total = 0, passed = 0, excused = 0;
    std::ostringstream failures;
    for (const auto& item : data->as_array()) {
        if (!item.is_object()) continue;
        const auto& c = item.as_object();
        ++total;
        const std::string input = str(c, "input");
        const bool expect_failure = c.at("output").is_null();
        auto got = url::parse("https://" + input + "/x");
        std::string problem;
        if (expect_failure) {
            if (got) problem = "expected failure, got host " + got->host();
        } else {
            std::string want = str(c, "output");
            if (!got)
                problem = "failed to parse";
            else if (got->host() != want || got->hostname() != want || got->pathname() != "/x")
                problem = "want '" + want + "' got '" + got->host() + "'";
        }
        if (problem.empty()) {
            ++passed;
        } else if (known_idna_version_gap(input)) {
            ++excused;
            std::cout << "  excused (IDNA tables of ICU " << U_ICU_VERSION_MAJOR_NUM << "): " << input
                      << "\n";
        } else {
            failures << "  " << input << ": " << problem << "\n";
        }
    }
    std::cout << "toascii: " << passed << "/" << total << " passed, " << excused
              << " excused (IDNA version)\n";
    EXPECT_EQ(passed + excused, total) << "failures:\n" << failures.str();
}
