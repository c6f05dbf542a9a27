#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "platform/http/client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "http/fixture_server.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
#include "platform/http/cookie_store.hpp"
#include "platform/url/url.hpp"

namespace http = quorvale::platform::http;
namespace url = quorvale::platform::url;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Made before the server and so removed after it, at exit.
std::filesystem::path cert_dir() {
    static const quorvale::test::TempDir dir("qv-http-certs");
    return dir.path();
}

quorvale::testing::FixtureServer& server() {
    static quorvale::testing::FixtureServer s(cert_dir());
    return s;
}

using quorvale::test::read_file;

// A plain store behind the provider interface, as the session's jar is.
struct Jar : http::CookieProvider {
    http::CookieStore store;
    void set_cookies(const std::vector<std::string>& values, const url::Url& u) override {
        for (const auto& v : values) store.store(v, u, http::CookieStore::now_seconds());
    }
    std::optional<std::string> cookies(const url::Url& u) override {
        std::string out;
        for (const auto& [n, v] : store.select(u, http::CookieStore::now_seconds()))
            out += (out.empty() ? "" : "; ") + n + "=" + v;
        if (out.empty()) return std::nullopt;
        return out;
    }
};

http::Client client(http::ClientOptions o = {}) {
    if (!o.timeout) o.timeout = 10s;
    o.system_proxies = false;
    auto c = http::Client::build(std::move(o));
    EXPECT_TRUE(c) << c.error().describe();
    return *c;
}

json::value send_json(const http::Client& c, http::Request r) {
    auto resp = c.send(std::move(r));
    EXPECT_TRUE(resp) << resp.error().describe();
    auto body = resp->read_body();
    return json::parse(*body);
}

std::optional<std::string> echoed_header(const json::value& echo, std::string_view name) {
    for (const auto& h : echo.at("headers").as_array()) {
        if (h.as_array()[0].as_string() == name) return std::string(h.as_array()[1].as_string());
    }
    return std::nullopt;
}

json::array log(const http::Client& c) {
    auto r = c.send({.url = server().url("/__requests")});
    return json::parse(*r->read_body()).as_array();
}

void reset(const http::Client& c) { ASSERT_TRUE(c.send({.url = server().url("/__reset")})); }

TEST(HttpClient, HeadersAsGivenAndRefusedInjection) {
    auto c = client();
    auto echo = send_json(c, {.method = "PUT",
                              .url = server().url("/echo"),
                              .headers = {{"X-Empty", ""}, {"X-A", "1"}},
                              .body = std::string("payload")});
    EXPECT_EQ(echo.at("method").as_string(), "PUT");
    EXPECT_EQ(echo.at("body").as_string(), "payload");
    EXPECT_EQ(echoed_header(echo, "X-Empty"), "");
    EXPECT_EQ(echoed_header(echo, "X-A"), "1");
    EXPECT_EQ(echoed_header(echo, "Content-Type"), std::nullopt);  // no form type added for a body
    EXPECT_EQ(echoed_header(echo, "Expect"), std::nullopt);

    reset(c);
    for (http::HeaderList bad : {http::HeaderList{{"X-Inj", "a\r\nY: b"}}, http::HeaderList{{"X-Inj", "a\nb"}},
                                 http::HeaderList{{"X-Inj", std::string("a\0b", 3)}},
                                 http::HeaderList{{"X\r\nY", "v"}}, http::HeaderList{{"", "v"}}}) {
        auto r = c.send({.url = server().url("/echo"), .headers = bad});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, http::Error::Code::Field) << r.error().describe();
        EXPECT_TRUE(r.error().permanent);
        // shown escaped: an error text gets no line break from a header it refused
        EXPECT_EQ(r.error().describe().find_first_of(std::string("\r\n\0", 3)), std::string::npos) << r.error().describe();
    }
    EXPECT_EQ(http::check_header("X\r\nY", "v").error().message, "invalid header name \"X\\r\\nY\"");
    EXPECT_TRUE(log(c).empty());
}

TEST(HttpClient, ResponseHeadersGroupedAndBodyReadOnce) {
    auto c = client();
    auto r = c.send({.url = server().url("/headers?h=X-A:1&h=X-B:2&h=X-A:3")});
    ASSERT_TRUE(r);
    std::vector<std::pair<std::string, std::string>> mine;
    for (const auto& h : r->headers())
        if (h.first.starts_with("x-")) mine.push_back(h);
    EXPECT_EQ(mine, (http::HeaderList{{"x-a", "1"}, {"x-a", "3"}, {"x-b", "2"}}));
    EXPECT_EQ(r->read_body(), "ok");
    auto again = r->read_body();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, http::Error::Code::BodyConsumed);

    auto head = c.send({.method = "HEAD", .url = server().url("/bytes/100")});
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status(), 200);
    EXPECT_EQ(head->read_body(), "");
}

// The server's own Content-Length of "ok" (2) comes after the ones a case adds. curl used the
// last of differing values, so a body that another value said was longer came back as whole.
TEST(HttpClient, ConflictingContentLengthsRefuseTheBody) {
    auto c = client();
    struct Case {
        const char* query;
        const char* conflict;  // nullptr: the body is "ok"
    } cases[] = {
        {"h=Content-Length:2", nullptr},
        {"h=Content-Length:2,%202", nullptr},
        {"h=Content-Length:5", "5, 2"},
        {"h=Content-Length:2,%207", "2, 7, 2"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.query);
        auto r = c.send({.url = server().url(std::string("/headers?") + k.query)});
        ASSERT_TRUE(r) << r.error().describe();
        EXPECT_EQ(r->status(), 200);
        auto body = r->read_body();
        if (!k.conflict) {
            EXPECT_EQ(body, "ok");
            continue;
        }
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().code, http::Error::Code::Body);
        EXPECT_EQ(body.error().message, std::string("conflicting Content-Length values: ") + k.conflict);
    }
    // A head answer frames no body: nothing to refuse.
    auto head = c.send({.method = "HEAD", .url = server().url("/headers?h=Content-Length:5")});
    ASSERT_TRUE(head);
    EXPECT_EQ(head->read_body(), "");
}

// Large headers arrive whole; one past curl's limit fails saying why, not as "Out of memory".
TEST(HttpClient, OversizedResponseHeaderSaysSo) {
    auto c = client();
    auto big = c.send({.url = server().url("/big-header/60000")});
    ASSERT_TRUE(big) << big.error().describe();
    EXPECT_EQ(big->header("x-big"), std::string(60000, 'a'));
    auto huge = c.send({.url = server().url("/big-header/200000")});
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().code, http::Error::Code::Request);
    EXPECT_NE(huge.error().message.find("response header too large"), std::string::npos) << huge.error().message;
    // many lines each within that limit: curl bounds them all together at 300 KiB
    auto many = c.send({.url = server().url("/many-headers/250")});
    ASSERT_TRUE(many) << many.error().describe();
    EXPECT_EQ(many->header("x-filler-249"), std::string(1000, 'f'));
    auto endless = c.send({.url = server().url("/many-headers/5000")});
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().code, http::Error::Code::Request);
    EXPECT_NE(endless.error().message.find("Too large response headers"), std::string::npos) << endless.error().message;
}

TEST(HttpClient, RedirectsHopByHopWithCookies) {
    auto jar = std::make_shared<Jar>();
    auto c = client({.cookies = jar});
    reset(c);
    auto r = c.send({.url = server().url("/redirect/302?to=/echo&cookie=hop%3D1%3B%20Path%3D%2F")});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->url(), server().url("/echo"));
    auto echo = json::parse(*r->read_body());
    EXPECT_EQ(echoed_header(echo, "Cookie"), "hop=1");

    // 303 turns POST into GET without body; 307 keeps both
    auto see_other = send_json(c, {.method = "POST", .url = server().url("/redirect/303?to=/echo"), .body = std::string("b")});
    EXPECT_EQ(see_other.at("method").as_string(), "GET");
    EXPECT_EQ(see_other.at("body").as_string(), "");
    auto temporary = send_json(c, {.method = "POST", .url = server().url("/redirect/307?to=/echo"), .body = std::string("b")});
    EXPECT_EQ(temporary.at("method").as_string(), "POST");
    EXPECT_EQ(temporary.at("body").as_string(), "b");
}

TEST(HttpClient, RedirectPolicy) {
    auto none = client({.max_redirects = 0});
    auto r = none.send({.url = server().url("/redirect/302?to=/echo")});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 302);
    EXPECT_EQ(r->header("location"), "/echo");

    auto one = client({.max_redirects = 1});
    auto twice = server().url("/redirect/302?to=") + "/redirect/302%3Fto%3D/echo";
    auto e = one.send({.url = twice});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, http::Error::Code::Redirect);
    auto ok = client({.max_redirects = 2}).send({.url = twice});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status(), 200);

    // An empty Location leads nowhere: the 3xx is the answer, with its body, and the server is
    // asked once, not until the limit runs out.
    auto c = client();
    reset(c);
    auto empty = c.send({.url = server().url("/redirect/302?to=")});
    ASSERT_TRUE(empty) << empty.error().describe();
    EXPECT_EQ(empty->status(), 302);
    EXPECT_EQ(*empty->read_body(), "redirect");
    EXPECT_EQ(log(c).size(), 1u);
}

TEST(HttpClient, LocationBytesKeptAsTheServerSentThem) {
    // "to" is decoded as UTF-8 and written as latin-1: %C3%A9 arrives as the one byte E9
    struct Case {
        const char* to;
        const char* path;  // as the next hop asks for it
    } cases[] = {
        {"/echo/%C3%A9?q=%C3%A9", "/echo/%E9?q=%E9"},                          // latin-1, not UTF-8
        {"/echo/%C3%83%C2%A9?q=%C3%83%C2%A9", "/echo/%C3%A9?q=%C3%A9"},      // UTF-8 bytes of é
        {"/echo/a%20b", "/echo/a%20b"},
    };
    auto c = client();
    for (const auto& k : cases) {
        auto r = c.send({.url = server().url("/redirect/302?to=") + k.to});
        ASSERT_TRUE(r) << k.to << ": " << r.error().describe();
        EXPECT_EQ(std::string(json::parse(*r->read_body()).at("path").as_string()), k.path) << k.to;
        EXPECT_EQ(r->url(), server().url(k.path)) << k.to;
    }
}

TEST(HttpClient, CrossOriginRedirectDropsCredentials) {
    if (server().other_port == 0) GTEST_SKIP() << "127.0.0.2 not available";
    auto jar = std::make_shared<Jar>();
    auto c = client({.cookies = jar});
    auto target = server().other_url("/echo");
    auto echo = send_json(c, {.url = server().url("/redirect/302?to=") + target,
                              .headers = {{"Authorization", "Bearer t"}, {"Cookie", "mine=1"}, {"X-Keep", "k"},
                                          {"Host", "vhost.test"}},
                              .basic_auth = std::pair<std::string, std::string>("u", "p")});
    EXPECT_EQ(echoed_header(echo, "Authorization"), std::nullopt);
    EXPECT_EQ(echoed_header(echo, "Cookie"), std::nullopt);
    EXPECT_EQ(echoed_header(echo, "X-Keep"), "k");
    // a Host of the caller named the first server, not this one
    EXPECT_EQ(echoed_header(echo, "Host"), "127.0.0.2:" + std::to_string(server().other_port));
    // the same origin keeps them
    auto same = send_json(c, {.url = server().url("/redirect/302?to=/echo"),
                              .headers = {{"Cookie", "mine=1"}, {"Host", "vhost.test"}},
                              .basic_auth = std::pair<std::string, std::string>("u", "p")});
    EXPECT_EQ(echoed_header(same, "Cookie"), "mine=1");
    EXPECT_EQ(echoed_header(same, "Authorization"), "Basic dTpw");
    EXPECT_EQ(echoed_header(same, "Host"), "vhost.test");
}

TEST(HttpClient, OnlyHttpAndHttps) {
    auto c = client();
    for (const char* target : {"file:///etc/hostname", "FILE:///etc/hostname", "gopher://127.0.0.1/"}) {
        auto direct = c.send({.url = target});
        ASSERT_FALSE(direct) << target;
        EXPECT_EQ(direct.error().code, http::Error::Code::Builder);
        auto via = c.send({.url = server().url("/redirect/302?to=") + target});
        ASSERT_FALSE(via) << target;
        EXPECT_EQ(via.error().code, http::Error::Code::Redirect);
        EXPECT_EQ(via.error().describe().find(read_file("/etc/hostname")), std::string::npos);
    }
}

TEST(HttpClient, TimeoutsAndConnectErrors) {
    auto zero = client({.timeout = 0ms});
    reset(client());
    auto z = zero.send({.url = server().url("/echo")});
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().code, http::Error::Code::Timeout);
    auto c = client();
    EXPECT_EQ(log(c).size(), 0u);  // a zero time-out never reaches the server

    auto slow = c.send({.url = server().url("/delay/3000"), .timeout = 200ms});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code, http::Error::Code::Timeout);

    // curl sends a request again on a fresh connection when the kept one was reset before an
    // answer began: a time-out there is what the error tells, not the reset before it.
    const std::string reset_again = server().url("/reset-again/time-out?ms=3000");
    ASSERT_TRUE(c.send({.url = reset_again}));
    auto again = c.send({.url = reset_again, .timeout = 500ms});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, http::Error::Code::Timeout);
    EXPECT_EQ(again.error().message, "Timeout was reached");

    auto closed = c.send({.url = "http://127.0.0.1:1/"});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code, http::Error::Code::Connect);
    EXPECT_NE(closed.error().describe().find("http://127.0.0.1:1/"), std::string::npos);

    auto secret = c.send({.url = "http://user:hunter2@127.0.0.1:1/"});
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().describe().find("hunter2"), std::string::npos);
    EXPECT_NE(secret.error().describe().find("user:***@"), std::string::npos);
}

TEST(HttpClient, ExplicitProxy) {
    auto c = client({.http_proxy = server().url("/")});
    reset(c);
    auto r = c.send({.url = "http://proxied.invalid/echo"});
    ASSERT_TRUE(r) << r.error().describe();
    auto entries = log(client());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("path").as_string(), "http://proxied.invalid/echo");

    // the URL parser drops tabs and line breaks, curl does not: such a proxy passed the check
    // and then failed every attempt with curl's message, password and all
    for (const char* bad : {"not a url", "ftp://proxy:21", "http://", "http://127.0.0.1:1/\r\nX-Injected: 1",
                            "http://u\ns:pw@127.0.0.1:1/", "http://127.0.0.1:1\t/", "http://127.0.0.1:1/\x7f"}) {
        auto b = http::Client::build({.http_proxy = std::string(bad)});
        ASSERT_FALSE(b) << bad;
        EXPECT_EQ(b.error().code, http::Error::Code::Builder);
    }
    EXPECT_EQ(http::mask_url_password("http://u:secret@proxy:8080/"), "http://u:***@proxy:8080/");
    EXPECT_EQ(http::mask_url_password("http://u@proxy:8080/"), "http://u@proxy:8080/");
    EXPECT_EQ(http::mask_url_password("http://proxy/a:b@c"), "http://proxy/a:b@c");
}

TEST(HttpClient, TlsVerificationAndClientIdentity) {
    auto strict = client();
    auto refused = strict.send({.url = server().https_url("/status/200")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, http::Error::Code::Tls) << refused.error().describe();

    auto lax = client({.accept_invalid_certs = true});
    auto ok = lax.send({.url = server().https_url("/status/204")});
    ASSERT_TRUE(ok) << ok.error().describe();
    EXPECT_EQ(ok->status(), 204);

    EXPECT_FALSE(lax.send({.url = server().mtls_url("/status/200")}));
    auto pem = read_file(cert_dir() / "client.pem") + read_file(cert_dir() / "client.key");
    auto identity = http::Identity::from_pem(pem);
    ASSERT_TRUE(identity) << identity.error().describe();
    auto mtls = client({.accept_invalid_certs = true, .identity = *identity});
    auto with_cert = mtls.send({.url = server().mtls_url("/status/200")});
    ASSERT_TRUE(with_cert) << with_cert.error().describe();
    EXPECT_EQ(with_cert->status(), 200);

    EXPECT_FALSE(http::Identity::from_pem("garbage"));
    EXPECT_FALSE(http::Identity::from_pem(read_file(cert_dir() / "client.pem")));  // no key
    auto mismatched = read_file(cert_dir() / "client.pem") + read_file(cert_dir() / "server.key");
    EXPECT_FALSE(http::Identity::from_pem(mismatched));
}

// Pooled handles keep their options between transfers: whatever came before, each request
// goes out with exactly its own method, body, credentials and headers.
TEST(HttpClient, EachRequestAsAskedWhateverCameBefore) {
    auto c = client();
    struct Step {
        http::Request request;
        const char* method;
        const char* body;
        bool auth;
    };
    auto echo = server().url("/echo");
    std::vector<Step> steps = {
        {{.method = "POST", .url = echo, .body = std::string("one")}, "POST", "one", false},
        {{.url = echo}, "GET", "", false},
        {{.method = "HEAD", .url = server().url("/bytes/10")}, "HEAD", nullptr, false},
        {{.url = echo, .basic_auth = std::pair<std::string, std::string>{"u", "p"}}, "GET", "", true},
        {{.method = "PUT", .url = echo}, "PUT", "", false},
        {{.url = echo}, "GET", "", false},
        {{.method = "GET", .url = echo, .body = std::string("g")}, "GET", "g", false},
        {{.method = "DELETE", .url = echo}, "DELETE", "", false},
        {{.method = "PATCH", .url = echo, .headers = {{"Content-Type", "text/x"}}, .body = std::string("p")}, "PATCH", "p",
         false},
        {{.url = echo}, "GET", "", false},
    };
    for (int round = 0; round < 2; ++round) {
        for (auto& step : steps) {
            auto r = c.send(step.request);
            ASSERT_TRUE(r) << step.method << ": " << r.error().describe();
            if (step.body == nullptr) {
                EXPECT_EQ(r->status(), 200);
                EXPECT_EQ(r->read_body(), "");
                continue;
            }
            auto e = json::parse(*r->read_body());
            EXPECT_EQ(e.at("method").as_string(), step.method);
            EXPECT_EQ(e.at("body").as_string(), step.body) << step.method;
            EXPECT_EQ(echoed_header(e, "Authorization").has_value(), step.auth) << step.method;
            EXPECT_EQ(echoed_header(e, "Content-Type").has_value(), step.request.headers.size() == 1) << step.method;
        }
    }
}

TEST(HttpClient, KeepAliveAcrossRequests) {
    auto c = client();
    for (int i = 0; i < 20; ++i) {
        auto r = c.send({.url = server().url("/bytes/1024")});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->read_body()->size(), 1024u);
    }
}

}  // namespace

// A sink is handed the body of the final response piece by piece: never a redirect's, never an
// empty one, and only when it accepts the status; one that stops writing ends the transfer.
TEST(HttpClient, BodySinkTakesTheFinalBody) {
    struct Sink : http::BodySink {
        bool take = true;
        bool stop = false;
        std::vector<std::uint16_t> asked;
        std::string got;
        std::size_t pieces = 0;
        bool accept(std::uint16_t status) override {
            asked.push_back(status);
            return take;
        }
        bool write(std::string_view bytes) override {
            got.append(bytes);
            ++pieces;
            return !stop;
        }
    };
    auto c = client();
    Sink sink;
    auto r = c.send({.url = server().url("/redirect/302?to=/stream/3000000"), .sink = &sink});
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->status(), 200);
    EXPECT_TRUE(r->streamed());
    EXPECT_EQ(r->read_body().value(), "");
    EXPECT_EQ(sink.asked, std::vector<std::uint16_t>{200});
    EXPECT_EQ(sink.got, std::string(3000000, 'x'));
    EXPECT_GT(sink.pieces, 1u);

    Sink refusing;
    refusing.take = false;
    auto kept = c.send({.url = server().url("/status/404"), .sink = &refusing});
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->streamed());
    EXPECT_EQ(kept->read_body().value(), "status 404");
    EXPECT_EQ(refusing.asked, std::vector<std::uint16_t>{404});

    Sink idle;
    auto empty = c.send({.url = server().url("/body?text="), .sink = &idle});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(idle.asked.empty());
    EXPECT_EQ(empty->read_body().value(), "");

    Sink stopping;
    stopping.stop = true;
    auto stopped = c.send({.url = server().url("/stream/3000000"), .sink = &stopping});
    ASSERT_TRUE(stopped);
    auto body = stopped->read_body();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().code, http::Error::Code::Body);
    EXPECT_EQ(stopping.pieces, 1u);
}

TEST(HttpClient, ContentCodingsUndone) {
    auto c = client();
    reset(c);
    const std::string text = "h\xc3\xa9llo, coded";
    const std::string query = "?text=h%C3%A9llo,%20coded";
    struct Case {
        std::string coding;
        std::string method;
    };
    // unknown codings (binary, utf-8) reach us as they came, as identity does
    for (const Case& k : {Case{"gzip", "GET"}, Case{"x-gzip", "GET"}, Case{"deflate", "GET"}, Case{"deflate", "PUT"},
                          Case{"identity", "GET"}, Case{"binary", "GET"}, Case{"utf-8", "DELETE"}}) {
        auto r = c.send({.method = k.method, .url = server().url("/encoded/" + k.coding + query)});
        ASSERT_TRUE(r) << k.coding << ": " << r.error().describe();
        EXPECT_EQ(r->read_body().value_or("<failed>"), text) << k.coding << " " << k.method;
    }
    // nothing was offered: a server that compresses unasked is still understood
    for (const auto& entry : log(c))
        for (const auto& h : entry.at("headers").as_array())
            EXPECT_NE(h.as_array()[0].as_string(), "Accept-Encoding") << entry.at("path").as_string();

    auto asked = c.send({.url = server().url("/echo"), .headers = {{"Accept-Encoding", "gzip, br"}}});
    ASSERT_TRUE(asked);
    EXPECT_EQ(echoed_header(json::parse(*asked->read_body()), "Accept-Encoding"), "gzip, br");

    auto raw = c.send({.url = server().url("/encoded/gzip" + query), .decode_content = false});
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->read_body().value().starts_with("\x1f\x8b"));

    // a body that is not what its coding says, or whose coded stream was cut short under a
    // Content-Length that counts only what came, fails, and is not handed over as text
    for (const std::string& path : {std::string("/headers?h=Content-Encoding:gzip"), "/encoded/gzip" + query + "&cut=5",
                                   "/encoded/deflate" + query + "&cut=3"}) {
        auto broken = c.send({.url = server().url(path)});
        ASSERT_TRUE(broken) << path;
        auto body = broken->read_body();
        ASSERT_FALSE(body) << path << " gave " << *body;
        EXPECT_EQ(body.error().code, http::Error::Code::Body) << path;
    }

    // an unknown coding comes as it came, at the first request, also for a POST
    reset(c);
    auto post = c.send({.method = "POST", .url = server().url("/encoded/binary" + query), .body = std::string("b")});
    ASSERT_TRUE(post);
    EXPECT_EQ(post->read_body().value_or("<failed>"), text);
    EXPECT_EQ(log(c).size(), 1u);
}

