// Pure logic of the session: cookie parameters and jar, headers, query parameters, body
// decoding, download names and paths.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/url/url.hpp"
#include "session/cookies.hpp"
#include "session/session.hpp"
#include "session/transport.hpp"

namespace s = quorvale::session;
namespace url = quorvale::platform::url;

namespace {

url::Url U(const char* text) { return *url::parse(text); }

std::string cookies_for(const s::SessionCookieJar& jar, const char* address) {
    return jar.cookie_header(U(address)).value_or("");
}

TEST(SessionCookies, SeedingForms) {
    s::SessionCookieParam by_domain{.name = "a", .value = " 1 ", .domain = "  .example.com ", .same_site = "Lax", .secure = true};
    EXPECT_EQ(s::cookies::cookie_param_to_set_cookie(by_domain), "a=1; Domain=.example.com; Secure; SameSite=Lax");
    EXPECT_EQ(s::cookies::cookie_scope_url_from_param(by_domain)->href(), "https://example.com/");

    s::SessionCookieParam with_path{.name = "p", .value = "1", .domain = "example.com", .path = "x"};
    EXPECT_EQ(s::cookies::cookie_scope_url_from_param(with_path)->href(), "http://example.comx/");

    s::SessionCookieParam empty_url{.name = "u", .value = "1", .url = "", .domain = "example.com"};
    auto e = s::cookies::cookie_scope_url_from_param(empty_url);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().detail().starts_with("invalid url ``, maybe add `http://`?: ")) << e.error().detail();

    s::SessionCookieParam blank{.name = " n ", .value = "1", .domain = "   "};
    EXPECT_EQ(s::cookies::cookie_scope_url_from_param(blank).error().detail(),
              "session cookie ` n ` requires either url or domain");

    // seeding: a refused cookie is dropped, the rest stays; secure ones only over https
    s::SessionCookieJar jar;
    auto seeded = s::cookies::initialize_session_cookies(
        jar, {by_domain,
              {.name = "b", .value = "2", .url = "http://example.com/"},
              {.name = "c", .value = "3", .url = "http://example.com/", .domain = "other.org"},
              {.name = "d", .value = "4", .url = "http://example.com/", .path = "/deep"}});
    ASSERT_TRUE(seeded);
    EXPECT_EQ(cookies_for(jar, "http://example.com/"), "b=2");
    EXPECT_EQ(cookies_for(jar, "https://www.example.com/deep/x"), "a=1");
    EXPECT_EQ(cookies_for(jar, "https://example.com/deep/x"), "d=4; a=1; b=2");
    // an error stops the seeding
    EXPECT_FALSE(s::cookies::initialize_session_cookies(jar, {blank}));
}

TEST(SessionCookies, ResponseCookiesAndHeaderText) {
    s::SessionCookieJar jar;
    auto u = U("http://example.com/a/b");
    jar.set_cookies({"a=1", "bad\x80=x", "nameless", "=v", "b=2; Path=/", "s=1; Secure; Path=/", "t=\x7f"}, u);
    EXPECT_EQ(cookies_for(jar, "http://example.com/a/x"), "a=1; b=2");
    EXPECT_EQ(cookies_for(jar, "http://example.com/"), "b=2");
    EXPECT_EQ(cookies_for(jar, "https://example.com/"), "b=2; s=1");
    EXPECT_EQ(cookies_for(jar, "http://other.com/"), "");
    EXPECT_FALSE(jar.cookie_header(U("http://other.com/")));
    jar.set_cookies({"a=gone; Max-Age=0"}, u);
    EXPECT_EQ(cookies_for(jar, "http://example.com/a/x"), "b=2");
    // a stored value with a control byte is never sent
    jar.add_cookie_str("c=x\x01y; Path=/", u);
    EXPECT_EQ(cookies_for(jar, "http://example.com/"), "");
}

TEST(SessionHeaders, UpsertAndMerge) {
    s::HeaderMap map;
    s::transport::upsert_header_map(map, "Accept", "a");
    s::transport::upsert_header_map(map, "X-Token", "1");
    s::transport::upsert_header_map(map, "x-token", "2");
    EXPECT_EQ(map, (s::HeaderMap{{"Accept", "a"}, {"x-token", "2"}}));
    auto merged = s::transport::merge_request_headers(map, {{"X-TOKEN", "3"}, {"New", "n"}, {"new", "m"}});
    EXPECT_EQ(merged, (s::HeaderList{{"Accept", "a"}, {"X-TOKEN", "3"}, {"new", "m"}}));
}

TEST(SessionHeaders, RefererRules) {
    struct Case {
        s::HeaderList headers;
        std::optional<std::string> previous;
        const char* request;
        std::optional<std::string> referer;  // none: no Referer header at all
    } cases[] = {
        {{}, std::nullopt, "https://h.test:8443/p?q=1", "https://h.test:8443"},
        {{}, std::nullopt, "https://h.test:443/p", "https://h.test"},
        {{}, std::nullopt, "http://H.test/p", "http://h.test"},
        {{}, "", "http://h.test/p", "http://h.test"},
        // The previous page whole to its own origin, only its origin to another, nothing on a
        // step down from https or from a page without a web origin.
        {{}, "http://prev.test/x?y=1", "http://prev.test/z", "http://prev.test/x?y=1"},
        {{}, "http://user:pw@prev.test/x#frag", "http://prev.test/", "http://prev.test/x"},
        {{}, "http://prev.test/x?token=1", "http://h.test/", "http://prev.test/"},
        {{}, "http://prev.test:8080/x?y=1", "http://prev.test/", "http://prev.test:8080/"},
        {{}, "http://prev.test/x?y=1", "https://prev.test/", "http://prev.test/"},
        {{}, "https://prev.test/x?y=1", "http://prev.test/x", std::nullopt},
        {{}, "file:///home/me/secret.html", "http://h.test/", std::nullopt},
        {{}, "https://prev.test/x", "relative/path", std::nullopt},
        {{{"REFERER", ""}}, "http://prev.test/", "http://h.test/", std::nullopt},
        {{{"referer", "http://mine/"}}, "http://prev.test/", "http://h.test/", "http://mine/"},
        {{}, std::nullopt, "mailto:x@y", std::nullopt},
    };
    for (const auto& c : cases) {
        auto out = s::transport::effective_request_headers(c.headers, c.previous, c.request);
        ASSERT_TRUE(out) << c.request;
        std::optional<std::string> got;
        for (const auto& [n, v] : *out) {
            if (n == "Referer" || n == "referer" || n == "REFERER") got = v;
        }
        EXPECT_EQ(got, c.referer) << c.request;
        if (c.headers.empty() && got) {
            EXPECT_EQ(out->back().first, "Referer");
        }
    }
    auto bad = s::transport::effective_request_headers({}, std::nullopt, "relative/path");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().detail().starts_with("invalid url `relative/path`, maybe add `http://`?: ")) << bad.error().detail();
    EXPECT_TRUE(s::transport::effective_request_headers({}, "http://prev/", "relative/path"));
}

TEST(SessionQuery, AppendParams) {
    using s::transport::append_query_params;
    EXPECT_EQ(*append_query_params("http://h/p?a=1#f", {{"b", "x y"}, {"c", "&="}}), "http://h/p?a=1&b=x+y&c=%26%3D#f");
    EXPECT_EQ(*append_query_params("HTTP://H.test", {{"k", "v"}}), "http://h.test/?k=v");
    EXPECT_EQ(*append_query_params("not a url", {}), "not a url");
    auto bad = append_query_params("http://u:secret@[::1/", {{"k", "v"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().detail().find("secret"), std::string::npos) << bad.error().detail();
}

TEST(SessionBody, DecodingTable) {
    struct Case {
        std::optional<std::string> content_type;
        std::string body;
        std::optional<std::string> encoding;
        std::string text;
        bool json;
    } cases[] = {
        {"text/html; charset=\"UTF-8\"", "h\xc3\xa9", "utf-8", "h\xc3\xa9", false},
        {"text/plain; charset='Latin1'", "\xe9\x80", "latin1", "\xc3\xa9\xe2\x82\xac", false},  // windows-1252
        {"text/plain; charset=iso-8859-1", "\x80", "iso-8859-1", "\xe2\x82\xac", false},
        {"text/plain; charset=utf-8", std::string("\xff\xfe" "a\0", 4), "utf-8", "a", false},  // the mark wins
        {"text/plain; charset=windows-1252", "\xef\xbb\xbfok", "windows-1252", "ok", false},
        {std::nullopt, "a\xff" "b", std::nullopt, "a\xef\xbf\xbd" "b", false},
        {std::nullopt, "{\"k\": [1, 2]}", "utf-8", "{\"k\": [1, 2]}", true},
        {"application/json", "[1,", "utf-8", "[1,", false},
        // any JSON value after JSON's own white space; nothing else
        {std::nullopt, "\t\r\n -1.5e3 ", "utf-8", "\t\r\n -1.5e3 ", true},
        {std::nullopt, "null", "utf-8", "null", true},
        {std::nullopt, "\f{}", "utf-8", "\f{}", false},
        {"text/plain; charset=; charset=UTF-8", "x", "utf-8", "x", false},
        {"text/plain; charset=x-unknown", "\xc3\xa9", "x-unknown", "\xc3\xa9", false},
        // No charset declared and no UTF-8: the body's mark, or an HTML body's <meta>, says how
        // to read it.
        {"text/html", std::string("\xff\xfe" "a\0\xe9\0", 6), "utf-16le", "a\xc3\xa9", false},
        {std::nullopt, "<meta charset=shift_jis><p>\x93\xfa", "shift_jis", "<meta charset=shift_jis><p>\xe6\x97\xa5", false},
        {"text/html", "<meta http-equiv=content-type content='text/html; charset=gbk'>\xd6\xd0",
         "gbk", "<meta http-equiv=content-type content='text/html; charset=gbk'>\xe4\xb8\xad", false},
        // a declared charset wins over the meta; a body that is UTF-8 stays UTF-8; only HTML has one
        {"text/html; charset=latin1", "<meta charset=gbk>\xd6\xd0", "latin1", "<meta charset=gbk>\xc3\x96\xc3\x90", false},
        {"text/html", "<meta charset=gbk>\xc3\xa9", "utf-8", "<meta charset=gbk>\xc3\xa9", false},
        {"text/plain", "<meta charset=gbk>\xd6", std::nullopt, "<meta charset=gbk>\xef\xbf\xbd", false},
        // a charset no encoding answers to is passed over for the meta
        {"text/html; charset=x-unknown", "<meta charset=gbk>\xd6\xd0", "gbk", "<meta charset=gbk>\xe4\xb8\xad", false},
    };
    for (const auto& c : cases) {
        s::SessionState state;
        state.response_content_type = c.content_type;
        state.response_content = std::make_shared<const std::string>(c.body);
        s::transport::refresh_state_body_encoding(state);
        EXPECT_EQ(state.response_encoding, c.encoding) << c.content_type.value_or("-");
        ASSERT_TRUE(state.response_text);
        EXPECT_EQ(*state.response_text, c.text) << c.content_type.value_or("-");
        EXPECT_EQ(state.response_json != nullptr, c.json) << c.body;
    }
    // without a body only the declared label remains
    s::SessionState empty;
    empty.response_content_type = "text/html; charset=Shift_JIS";
    s::transport::refresh_state_body_encoding(empty);
    EXPECT_EQ(empty.response_encoding, "shift_jis");
    EXPECT_FALSE(empty.response_text);
}

TEST(SessionDownloads, SuggestedNameTable) {
    struct Case {
        std::optional<std::string> disposition;
        const char* final_url;
        const char* expected;
    } cases[] = {
        {"attachment; filename=\"report.pdf\"", "http://h/get", "report.pdf"},
        {"attachment; filename*=UTF-8''na%C3%AFve.txt", "http://h/get", "na%C3%AFve.txt"},
        {"attachment; filename=a.txt; filename*=UTF-8''b.txt", "http://h/get", "a.txt"},
        {"attachment; FileName=x.txt", "http://h/files/y.bin", "y.bin"},
        {"filename=first.txt", "http://h/files/y.bin", "y.bin"},
        {"attachment; filename=\"  \"; filename=later.txt", "http://h/get", "later.txt"},
        {"attachment; filename=\"../../etc/passwd\"", "http://h/get", "___.._etc_passwd"},
        {"attachment; filename=\"..\\win.ini\"", "http://h/get", "___win.ini"},
        {"attachment; filename=..", "http://h/get", "__"},
        {"attachment; filename=.bashrc", "http://h/get", "_bashrc"},
        {std::nullopt, "http://h/dir/sub/", "sub"},
        {std::nullopt, "http://h/a%20b.txt?x=1#y", "a%20b.txt"},
        {std::nullopt, "http://h/..%2F..%2Fx", "__%2F..%2Fx"},
        {std::nullopt, "http://h", "download"},
        {std::nullopt, "data:text/plain,hello", "download"},
    };
    for (const auto& c : cases) {
        auto name = s::cookies::suggested_session_download_filename(c.disposition, "http://h/", c.final_url);
        EXPECT_EQ(name, c.expected) << c.disposition.value_or("-") << " " << c.final_url;
    }
    // the sent URL is the fallback of the final one
    EXPECT_EQ(s::cookies::suggested_session_download_filename(std::nullopt, "http://h/sent.bin", "http://h/"), "sent.bin");
}

TEST(SessionDownloads, PathNormalisation) {
    auto cwd = std::filesystem::current_path();
    EXPECT_EQ(*s::cookies::normalize_session_download_path("a/../b"), cwd / "a" / ".." / "b");
    EXPECT_EQ(*s::cookies::normalize_session_download_path("/x//y/./z/"), std::filesystem::path("/x/y/z"));
    EXPECT_EQ(*s::cookies::normalize_session_download_path("."), cwd);
}

}  // namespace
