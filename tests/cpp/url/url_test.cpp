#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/url/url.hpp"

namespace url = quorvale::platform::url;

TEST(UrlForm, EncodeTable) {
    struct Case {
        url::FormPairs pairs;
        std::string want;
    } cases[] = {
        {{}, ""},
        {{{"q", "a b"}}, "q=a+b"},
        {{{"a", "1"}, {"b", ""}}, "a=1&b="},
        {{{"", ""}}, "="},
        {{{"k&=", "+%~*-._!'()"}}, "k%26%3D=%2B%25%7E*-._%21%27%28%29"},
        {{{"caf\xC3\xA9", "\xE2\x82\xAC"}}, "caf%C3%A9=%E2%82%AC"},
        {{{"nl", "a\r\nb"}}, "nl=a%0D%0Ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(url::form_urlencode(c.pairs), c.want);
}

TEST(UrlForm, DecodeTable) {
    struct Case {
        std::string text;
        url::FormPairs want;
    } cases[] = {
        {"", {}},
        {"&&", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"novalue", {{"novalue", ""}}},
        {"a==b", {{"a", "=b"}}},
        {"%2B=%25", {{"+", "%"}}},
        {"bad=%zz%", {{"bad", "%zz%"}}},
        {"u=%FF", {{"u", "\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(url::form_urldecode(c.text), c.want) << c.text;
}

TEST(UrlForm, RoundTrip) {
    url::FormPairs pairs{{"x y", "1+1=2"}, {"&", "#?/"}, {"\xC3\xA9", ""}};
    EXPECT_EQ(url::form_urldecode(url::form_urlencode(pairs)), pairs);
}

TEST(UrlPercent, SetsDiffer) {
    const std::string probe = " \"#<>'?^`{}/:;=@[\\]|$%&+,!()~\x7F\xC3\xA9";
    struct Case {
        url::EncodeSet set;
        std::string want;
    } cases[] = {
        {url::EncodeSet::C0Control, " \"#<>'?^`{}/:;=@[\\]|$%&+,!()~%7F%C3%A9"},
        {url::EncodeSet::Fragment, "%20%22#%3C%3E'?^%60{}/:;=@[\\]|$%&+,!()~%7F%C3%A9"},
        {url::EncodeSet::Query, "%20%22%23%3C%3E'?^`{}/:;=@[\\]|$%&+,!()~%7F%C3%A9"},
        {url::EncodeSet::SpecialQuery, "%20%22%23%3C%3E%27?^`{}/:;=@[\\]|$%&+,!()~%7F%C3%A9"},
        {url::EncodeSet::Path, "%20%22%23%3C%3E'%3F%5E%60%7B%7D/:;=@[\\]|$%&+,!()~%7F%C3%A9"},
        {url::EncodeSet::Userinfo,
         "%20%22%23%3C%3E'%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C$%&+,!()~%7F%C3%A9"},
        {url::EncodeSet::Component,
         "%20%22%23%3C%3E'%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C!()~%7F%C3%A9"},
        {url::EncodeSet::FormUrlencoded,
         "+%22%23%3C%3E%27%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C%21%28%29%7E%7F%C3%A9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url::percent_encode(probe, c.set), c.want) << static_cast<int>(c.set);
}

TEST(UrlPercent, Decode) {
    EXPECT_EQ(url::percent_decode("a%20b%2fc%2F"), "a b/c/");
    EXPECT_EQ(url::percent_decode("%"), "%");
    EXPECT_EQ(url::percent_decode("%4"), "%4");
    EXPECT_EQ(url::percent_decode("%g0%41"), "%g0A");
    EXPECT_EQ(url::percent_decode("%00"), std::string(1, '\0'));
    EXPECT_EQ(url::percent_decode("%FF"), "\xFF");
}

TEST(UrlFile, PathRoundTrip) {
    struct Case {
        std::string path;
        std::string href;
    } cases[] = {
        {"/", "file:///"},
        {"/etc/hostname", "file:///etc/hostname"},
        {"/tmp/a b/c#d?e%f", "file:///tmp/a%20b/c%23d%3Fe%25f"},
        {"/tmp/back\\slash|pipe", "file:///tmp/back%5Cslash%7Cpipe"},
        {"/c|/x", "file:///c%7C/x"},
        {"/tmp/caf\xC3\xA9", "file:///tmp/caf%C3%A9"},
        {"/tmp/latin1-\xE9", "file:///tmp/latin1-%E9"},
        {"/tmp/dir/", "file:///tmp/dir/"},
        {"/tmp/%2e%2e", "file:///tmp/%252e%252e"},
    };
    for (const auto& c : cases) {
        auto u = url::file_url_from_path(c.path);
        ASSERT_TRUE(u) << c.path;
        EXPECT_EQ(u->href(), c.href);
        auto back = url::path_from_file_url(*u);
        ASSERT_TRUE(back) << c.href;
        EXPECT_EQ(*back, c.path);
        // The text form parses to the same path again.
        auto reparsed = url::parse(u->href());
        ASSERT_TRUE(reparsed);
        EXPECT_EQ(url::path_from_file_url(*reparsed), c.path);
    }
}

TEST(UrlFile, Refusals) {
    EXPECT_FALSE(url::file_url_from_path(""));
    EXPECT_FALSE(url::file_url_from_path("relative/path"));
    EXPECT_FALSE(url::file_url_from_path(std::string("/a\0b", 4)));

    auto path_of = [](const char* text) { return url::path_from_file_url(*url::parse(text)); };
    EXPECT_EQ(path_of("file://localhost/etc/x"), "/etc/x");
    EXPECT_EQ(path_of("FILE:///etc/x"), "/etc/x");
    EXPECT_EQ(path_of("file:///a/b/../c"), "/a/c");
    EXPECT_EQ(path_of("file:"), "/");
    EXPECT_FALSE(path_of("file://otherhost/x"));
    EXPECT_FALSE(path_of("file:///a%2Fb"));  // would name another file
    EXPECT_FALSE(path_of("file:///a%00b"));
    EXPECT_FALSE(path_of("http://localhost/x"));
}

TEST(UrlApi, ComponentsAndHelpers) {
    auto u = url::parse("HTTPS://User:Pa%20ss@EXAMPLE.com:8443/a/./b/../c?x=1#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->href(), "https://User:Pa%20ss@example.com:8443/a/c?x=1#frag");
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_TRUE(u->is_special());
    EXPECT_TRUE(u->has_credentials());
    EXPECT_EQ(u->host_kind(), url::HostKind::Domain);
    EXPECT_EQ(u->port_number(), 8443);
    EXPECT_EQ(u->origin(), "https://example.com:8443");

    auto d = url::parse("http://example.com:80");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->href(), "http://example.com/");
    EXPECT_EQ(d->port(), "");
    EXPECT_EQ(d->port_or_default(), 80);

    EXPECT_EQ(url::parse("http://0x7f.1/")->host_kind(), url::HostKind::IPv4);
    EXPECT_EQ(url::parse("http://[::1]/")->host_kind(), url::HostKind::IPv6);
    EXPECT_EQ(url::parse("sc://h/")->host_kind(), url::HostKind::Opaque);
    EXPECT_EQ(url::parse("mailto:x@y")->host_kind(), url::HostKind::None);
    EXPECT_TRUE(url::parse("mailto:x@y")->has_opaque_path());
}

TEST(UrlApi, Setters) {
    auto u = *url::parse("http://user:pw@h.test/p?old#f");
    u.set_search("a=b c#d");
    EXPECT_EQ(u.href(), "http://user:pw@h.test/p?a=b%20c%23d#f");
    u.set_search("?x='1'");
    EXPECT_EQ(u.search(), "?x=%271%27");
    u.set_search("");
    u.set_hash("");
    u.clear_credentials();
    EXPECT_EQ(u.href(), "http://h.test/p");
    EXPECT_TRUE(u.set_username("a b"));
    EXPECT_TRUE(u.set_password("@:"));
    EXPECT_EQ(u.href(), "http://a%20b:%40%3A@h.test/p");

    auto f = *url::parse("file:///x");
    EXPECT_FALSE(f.set_username("u"));
    EXPECT_EQ(f.href(), "file:///x");

    // Removing the query leaves no bare trailing space in an opaque path.
    auto o = *url::parse("sc:a ?q");
    EXPECT_EQ(o.href(), "sc:a%20?q");
    o.set_search("");
    EXPECT_EQ(o.href(), "sc:a%20");
}

TEST(UrlApi, Relative) {
    auto base = *url::parse("https://h.test/dir/index?q#f");
    struct Case {
        const char* input;
        const char* want;
    } cases[] = {
        {"page2", "https://h.test/dir/page2"},
        {"../up", "https://h.test/up"},
        {"/abs", "https://h.test/abs"},
        {"//other.test/x", "https://other.test/x"},
        {"?n", "https://h.test/dir/index?n"},
        {"#g", "https://h.test/dir/index?q#g"},
        {"", "https://h.test/dir/index?q"},
        {"\\\\back\\slash", "https://back/slash"},
        {"JavaScript:void(0)", "javascript:void(0)"},
    };
    for (const auto& c : cases) {
        auto r = url::parse(c.input, &base);
        ASSERT_TRUE(r) << c.input;
        EXPECT_EQ(r->href(), c.want) << c.input;
    }
}

TEST(UrlApi, ErrorTexts) {
    struct Case {
        const char* input;
        url::ParseError::Code code;
        const char* text;
    } cases[] = {
        {"example.com/x", url::ParseError::Code::MissingSchemeNonRelativeUrl, "relative URL without a base"},
        {"http://", url::ParseError::Code::MissingHost, "empty host"},
        {"http://u@/", url::ParseError::Code::MissingHost, "credentials without a host"},
        {"http://h:99999/", url::ParseError::Code::InvalidPort, "invalid port number"},
        {"http://h:8o/", url::ParseError::Code::InvalidPort, "invalid port number"},
        {"http://a<b/", url::ParseError::Code::InvalidHost, "invalid domain character"},
        {"http://1.2.3.256/", url::ParseError::Code::InvalidIpv4, "invalid IPv4 address"},
        {"http://[1::2::3]/", url::ParseError::Code::InvalidIpv6, "invalid IPv6 address"},
        {"http://xn--a.\xC3\x9F/", url::ParseError::Code::InvalidDomain, "invalid international domain name"},
    };
    for (const auto& c : cases) {
        auto r = url::parse_with_error(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().code, c.code) << c.input;
        EXPECT_EQ(r.error().text, c.text) << c.input;
    }
}

TEST(UrlApi, DomainToAscii) {
    EXPECT_EQ(url::domain_to_ascii("B\xC3\xBC" "cher.Example"), "xn--bcher-kva.example");
    EXPECT_EQ(url::domain_to_ascii("EXAMPLE.com"), "example.com");
    EXPECT_EQ(url::domain_to_ascii("%41.com"), "a.com");
    EXPECT_FALSE(url::domain_to_ascii("a b.com"));
    EXPECT_FALSE(url::domain_to_ascii("a%25b"));
    EXPECT_FALSE(url::domain_to_ascii("\xEF\xBF\xBD.com"));
}

// Random bytes, and random mixes of URL punctuation, must parse or fail cleanly; what
// parses must serialise to a text that parses to itself.
TEST(UrlFuzz, RandomInputNeverCrashes) {
    std::mt19937 rng(12345);
    const std::string alphabet = "/\\:@[]?#%.0123456789abxfiletp:XN--\xC3\xA9\xFF \t";
    auto base = *url::parse("http://user@base.test:81/a/b?c#d");
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        const std::size_t len = rng() % 40;
        const bool raw = i % 2 == 0;
        for (std::size_t k = 0; k < len; ++k)
            s += raw ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()];
        if (i % 3 == 0) s = "http://" + s;
        if (i % 5 == 0) s = "file:" + s;
        auto u = url::parse(s, i % 4 == 0 ? &base : nullptr);
        if (!u) continue;
        const std::string href = u->href();
        auto again = url::parse(href);
        ASSERT_TRUE(again) << "href does not parse: " << href;
        EXPECT_EQ(again->href(), href);
    }
}

// Plain http(s) URLs are read directly; whatever the input, the result must be the full
// parser's, part by part.
TEST(UrlFuzz, DirectReadingAgreesWithTheFullParser) {
    std::mt19937 rng(2026);
    const std::vector<std::string> pieces = {
        "http://", "https://", "HTTP://", "a", "b.c", "ex-ample.com", "xn--a", "127.0.0.1", "1.2.3", "0x7f.1", "01.2.3.4",
        "256.1.1.1", "1.2.3.4.", ":", ":80", ":443", ":0080", ":65536", ":8080", "/", "//", "/a", "/./", "/../", "/%2e/",
        "/%2E%2e", "?", "?q=1&r=2", "?a'b", "?x?y", "#", "#f", "#f?g", "%20", "%", "@", "user:pw@", "\\", " ", "\t", "A",
        "_", "~!$&()*+,;=", "\"", "<", ">", "`", "{", "}", "^", "|", "[", "]", "\xC3\xA9", "..", ".", "-"};
    std::vector<std::string> inputs = {"http://a/", "https://h.test:8443/p?q#f", "http://127.0.0.1:1/x",
                                       "http://a..b/", "http://a./", "http://0/", "http://1.2.3.4/a/b/",
                                       "https://x.y/a%2fb?c%2e#%2e"};
    for (int i = 0; i < 30000; ++i) {
        std::string s = i % 2 ? "http://" : "https://";
        const int n = 1 + static_cast<int>(rng() % 7);
        for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
        inputs.push_back(std::move(s));
    }
    for (const auto& input : inputs) {
        auto fast = url::parse_with_error(input);
        auto full = url::detail::parse_without_shortcut(input);
        ASSERT_EQ(fast.has_value(), full.has_value()) << input;
        if (!full) {
            EXPECT_EQ(fast.error().text, full.error().text) << input;
            continue;
        }
        EXPECT_EQ(fast->href(), full->href()) << input;
        EXPECT_EQ(fast->host_kind(), full->host_kind()) << input;
        EXPECT_EQ(fast->hostname(), full->hostname()) << input;
        EXPECT_EQ(fast->port_number(), full->port_number()) << input;
        EXPECT_EQ(fast->path_segments(), full->path_segments()) << input;
        EXPECT_EQ(fast->query(), full->query()) << input;
        EXPECT_EQ(fast->fragment(), full->fragment()) << input;
        EXPECT_EQ(fast->username() + ":" + fast->password(), full->username() + ":" + full->password()) << input;
    }
}

// A host of many international labels goes through ICU a group at a time: the result, and
// the bidi rule over the whole name, are those of the short forms.
TEST(UrlHost, ManyInternationalLabels) {
    struct Case {
        std::string unit;      // one label and its dot, repeated
        std::string first;     // before the repeats
        std::string last;      // after them
        bool ok;
        std::string unit_out;  // one repeat of the result
    } cases[] = {
        {"\xC3\xBC.", "", "a", true, "xn--tda."},
        {"\xC3\xBC.", "", "", true, "xn--tda."},     // a trailing dot stays
        {"\xC3\xBC..", "", "a", true, "xn--tda.."},  // so do empty labels
        {"\xC3\xBC.", "1a.", "a", true, "xn--tda."},
        // a right-to-left label far from a label that breaks the bidi rule
        {"\xC3\xBC.", "1a.", "\xD7\x90", false, ""},
        {"\xC3\xBC.", "", "\xD7\x90", true, "xn--tda."},
        // the same, the right-to-left label written as its A-label
        {"\xC3\xBC.", "1a.", "XN--4db", false, ""},
        {"\xC3\xBC.", "", "xn--4db", true, "xn--tda."},
        {"\xC3\xBC.", "", "a\xE2\x80\x8D" "b", false, ""},  // a joiner out of context
    };
    for (const auto& c : cases) {
        for (int repeats : {3, 5000}) {
            std::string host = c.first;
            std::string expected = c.first;
            for (int i = 0; i < repeats; ++i) host += c.unit, expected += c.unit_out;
            host += c.last;
            auto u = url::parse("http://" + host + "/");
            ASSERT_EQ(u.has_value(), c.ok) << c.first << "|" << c.unit << "|" << c.last << " x" << repeats;
            if (!c.ok) continue;
            const std::string tail = c.last == "\xD7\x90" ? "xn--4db" : c.last;
            EXPECT_EQ(u->hostname(), expected + tail) << c.first << "|" << c.unit << "|" << c.last << " x" << repeats;
        }
    }
}
