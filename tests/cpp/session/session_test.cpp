// The session against the fixture server: retries, hooks, downloads, client identity, rebuilds.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <boost/json.hpp>
#include <fstream>

#include <sys/stat.h>

#include "http/fixture_server.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

namespace s = quorvale::session;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Below one directory of this process, made before the server and removed after it at exit.
fs::path temp_dir(const std::string& name) {
    static const quorvale::test::TempDir root("qv-session");
    auto d = root.path() / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

fs::path cert_dir() {
    static fs::path dir = temp_dir("certs");
    return dir;
}

quorvale::testing::FixtureServer& server() {
    static quorvale::testing::FixtureServer srv(cert_dir());
    return srv;
}

using quorvale::test::read_file;

s::Session make(s::SessionOptions o = {}) {
    o.system_proxies = false;
    auto session = s::Session::create(std::move(o));
    EXPECT_TRUE(session) << session.error().message();
    return *session;
}

json::array requests() {
    auto r = make().get(server().url("/__requests"));
    return json::parse(*r->text).as_array();
}

void reset() { ASSERT_TRUE(make().get(server().url("/__reset"))); }

s::SessionHooks counting_hook(std::shared_ptr<std::atomic<int>> count) {
    return {std::make_shared<const s::SessionHook>([count](s::SessionHookEvent) { ++*count; })};
}

TEST(Session, DefaultsOfAFreshSession) {
    auto session = make();
    auto state = session.lock_state();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->retry_times, 3u);
    EXPECT_EQ((*state)->retry_interval_millis, 2000u);
    EXPECT_EQ((*state)->timeout_secs, 10u);
    EXPECT_EQ((*state)->max_redirects, 30u);
    EXPECT_TRUE((*state)->verify);
    EXPECT_FALSE((*state)->stream);
    EXPECT_EQ((*state)->download_path, fs::current_path());
}

TEST(Session, RetriesUntilSuccessAndHooksSeeEveryStore) {
    reset();
    auto count = std::make_shared<std::atomic<int>>(0);
    auto session = make({.retry_interval_millis = 300});
    auto r = session.get_with_options(server().url("/flaky/a?fail=2"), {.hooks = counting_hook(count)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(*r->text, "ok 3");
    EXPECT_EQ(count->load(), 3);
    auto log = requests();
    ASSERT_EQ(log.size(), 3u);
    // the pause comes before every further attempt (a lower bound only)
    for (std::size_t i = 1; i < log.size(); ++i)
        EXPECT_GE(log[i].at("time").to_number<double>() - log[i - 1].at("time").to_number<double>(), 0.29);

    // a failed status on the last attempt is a result; retry_times 0 is one attempt
    reset();
    auto once = session.get_with_options(server().url("/status/404"), {.retry_times = 0});
    ASSERT_TRUE(once);
    EXPECT_FALSE(once->is_success());
    EXPECT_EQ(requests().size(), 1u);
}

TEST(Session, SendErrorNamesMethodAndUrlWithoutPassword) {
    auto session = make({.params = {{"q", "1"}}, .retry_times = 1, .retry_interval_millis = 0});
    auto r = session.get("http://user:hunter2@127.0.0.1:1/x");
    ASSERT_FALSE(r);
    const auto text = r.error().message();
    EXPECT_TRUE(text.starts_with("http operation failed: session GET request failed for http://user:***@127.0.0.1:1/x?q=1: "))
        << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

// A failed status, or a connection closed after the request went out, is sent again for the
// idempotent methods only; POST and PATCH go again only when the request never reached the
// server, since it may have acted on the first one.
TEST(Session, OnlyIdempotentMethodsAreSentAgainAfterAnAnswer) {
    auto session = make({.retry_times = 2, .retry_interval_millis = 0});
    struct Case {
        const char* method;
        std::size_t after_500;     // requests the server saw for a 500 answer
        std::size_t after_hangup;  // for a connection closed without an answer
    } cases[] = {
        {"GET", 3, 3}, {"HEAD", 3, 3}, {"OPTIONS", 3, 3}, {"PUT", 3, 3}, {"DELETE", 3, 3}, {"POST", 1, 1}, {"PATCH", 1, 1},
    };
    auto send_with = [&](const s::Session& on, const std::string& method, const std::string& url) {
        if (method == "GET") return on.get(url);
        if (method == "HEAD") return on.head(url);
        if (method == "OPTIONS") return on.options(url);
        if (method == "PUT") return on.put(url);
        if (method == "DELETE") return on.delete_(url);
        if (method == "POST") return on.post(url);
        return on.patch(url);
    };
    auto send = [&](const std::string& method, const std::string& url) { return send_with(session, method, url); };
    for (const auto& c : cases) {
        reset();
        auto r = send(c.method, server().url("/status/500"));
        ASSERT_TRUE(r) << c.method << ": " << r.error().message();
        EXPECT_EQ(r->status, 500) << c.method;
        EXPECT_EQ(requests().size(), c.after_500) << c.method;

        // A new session: on a kept-alive connection curl itself tries once more when it hears
        // nothing, taking the connection for one the server had closed meanwhile.
        reset();
        auto gone = send_with(make({.retry_times = 2, .retry_interval_millis = 0}), c.method, server().url("/hangup"));
        ASSERT_FALSE(gone) << c.method;
        EXPECT_TRUE(gone.error().detail().starts_with(std::string("session ") + c.method + " request failed for "))
            << gone.error().detail();
        EXPECT_EQ(requests().size(), c.after_hangup) << c.method;
    }
    // a POST that never reached a server goes again: the pauses between attempts show it
    const auto started = std::chrono::steady_clock::now();
    auto unreachable = make({.retry_times = 2, .retry_interval_millis = 300}).post("http://127.0.0.1:1/x");
    ASSERT_FALSE(unreachable);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
    // the body of post_body is a POST too
    reset();
    auto r = session.post_body(server().url("/status/503"), "record");
    ASSERT_TRUE(r);
    EXPECT_EQ(requests().size(), 1u);
    // a POST redirected to a dead end has been answered once: not sent again either
    reset();
    auto limited = make({.max_redirects = 1, .retry_times = 2, .retry_interval_millis = 0});
    auto loop = limited.post(server().url("/redirect/307?to=/redirect/307"));
    ASSERT_FALSE(loop);
    EXPECT_NE(loop.error().detail().find("was not followed: too many redirects"), std::string::npos)
        << loop.error().detail();
    EXPECT_EQ(requests().size(), 2u);
}

// The client's part of a send error is a sentence, not a dump of its error structure.
TEST(Session, SendErrorsReadAsSentences) {
    auto session = make({.retry_times = 0});
    auto refused = session.get("http://127.0.0.1:1/x");
    ASSERT_FALSE(refused);
    const std::string text = refused.error().detail();
    EXPECT_TRUE(text.starts_with("session GET request failed for http://127.0.0.1:1/x: could not connect to "
                                 "http://127.0.0.1:1/x: "))
        << text;
    EXPECT_EQ(text.find("Error {"), std::string::npos) << text;
    EXPECT_EQ(text.find("kind:"), std::string::npos) << text;
    auto bad_header = session.get_with_options(server().url("/echo"), {.headers = {{"X Y", "1"}}});
    ASSERT_FALSE(bad_header);
    EXPECT_NE(bad_header.error().detail().find(": the request to " + server().url("/echo") +
                                               " could not be made: invalid header name \"X Y\""),
              std::string::npos)
        << bad_header.error().detail();
}

TEST(Session, ParamsHeadersAndBody) {
    auto session = make({.headers = {{"X-Default", "d"}, {"x-over", "session"}}, .params = {{"s", "a b"}}});
    auto r = session.post_with_options(server().url("/echo?x=1"),
                                       {.headers = {{"X-OVER", "request"}}, .params = {{"r", "2"}}});
    ASSERT_TRUE(r);
    auto echo = json::parse(*r->text);
    EXPECT_EQ(echo.at("path").as_string(), "/echo?x=1&s=a+b&r=2");
    std::vector<std::pair<std::string, std::string>> mine;
    for (const auto& h : echo.at("headers").as_array()) {
        std::string n(h.as_array()[0].as_string());
        if (n.starts_with("X-") || n.starts_with("x-")) mine.emplace_back(n, h.as_array()[1].as_string());
    }
    EXPECT_EQ(mine, (std::vector<std::pair<std::string, std::string>>{{"X-Default", "d"}, {"X-OVER", "request"}}));

    auto posted = session.post_body(server().url("/echo"), "raw body");
    EXPECT_EQ(json::parse(*posted->text).at("body").as_string(), "raw body");
}

// A header of the caller that would end its field early, and start one the caller did not
// write, is refused where it is given, and nothing is sent.
TEST(Session, HeaderInjectionIsRefusedBeforeAnythingIsSent) {
    using Code = quorvale::QuorvaleError::Code;
    const std::pair<std::string, std::string> bad[] = {
        {"X-Inj", "a\r\nX-Evil: 1"}, {"X-Inj", "a\nb"}, {"X-Inj", std::string("a\0b", 3)}, {"X-Inj\r\nX-Evil", "1"}, {"", "v"}};
    auto session = make({.headers = {{"X-Inj", "kept"}}});
    reset();
    for (const auto& [name, value] : bad) {
        auto set = session.set_header(name, value);
        ASSERT_FALSE(set) << name;
        EXPECT_EQ(set.error().code(), Code::InvalidInput);
        EXPECT_TRUE(set.error().detail().starts_with("invalid session header: invalid header ")) << set.error().detail();
        EXPECT_EQ(set.error().detail().find_first_of(std::string("\r\n\0", 3)), std::string::npos) << set.error().detail();

        auto sent = session.get_with_options(server().url("/echo"), {.headers = {{name, value}}});
        ASSERT_FALSE(sent) << name;
        EXPECT_EQ(sent.error().code(), Code::InvalidInput);
        EXPECT_TRUE(sent.error().detail().starts_with("session GET request failed for ")) << sent.error().detail();
        EXPECT_FALSE(session.download_request(server().url("/echo"), {.headers = {{name, value}}}, std::nullopt));

        auto made = s::Session::create({.headers = {{name, value}}});
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().code(), Code::InvalidInput);
    }
    auto agent = session.set_user_agent(s::SessionUserAgentInput::from("agent\r\nX-Evil: 1"));
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().code(), Code::InvalidInput);
    EXPECT_TRUE(requests().empty());
    // what was set before stays
    auto echo = json::parse(*session.get(server().url("/echo"))->text);
    std::vector<std::string> values;
    for (const auto& h : echo.at("headers").as_array())
        if (h.as_array()[0].as_string() == "X-Inj") values.emplace_back(h.as_array()[1].as_string());
    EXPECT_EQ(values, std::vector<std::string>{"kept"});
}

TEST(Session, StreamingLeavesBodyPending) {
    auto session = make({.stream = true});
    auto r = session.get(server().url("/body?ct=text/plain;%20charset=utf-8&text=streamed"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->encoding, "utf-8");
    EXPECT_TRUE(r->content->empty() && r->text->empty());
    auto loaded = session.response_from_state(true);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded->text, "streamed");
}

TEST(Session, DownloadsIntoTheDirectory) {
    auto dir = temp_dir("downloads") / "missing" / "deeper";
    auto session = make({.download_path = dir});
    auto url = server().url("/download?cd=attachment;%20filename=%22report.pdf%22&text=first");
    auto first = session.download_request(url, {}, std::nullopt);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, (dir / "report.pdf").string());
    EXPECT_EQ(read_file(dir / "report.pdf"), "first");

    // a server-chosen name never replaces an existing file
    auto second = session.download_request(server().url("/download?cd=attachment;%20filename=report.pdf&text=second"), {},
                                           std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (dir / "report (1).pdf").string());
    EXPECT_EQ(read_file(dir / "report.pdf"), "first");
    EXPECT_EQ(read_file(dir / "report (1).pdf"), "second");
    auto record = (*session.lock_state())->download;
    ASSERT_TRUE(record);
    EXPECT_EQ(record->file_name, "report (1).pdf");
    EXPECT_EQ(record->size, 6u);
    EXPECT_EQ(record->status, 200);

    // traversal in the suggested name stays inside the directory
    auto sneaky = session.download_request(server().url("/download?cd=attachment;%20filename=%22../../evil.txt%22"), {},
                                           std::nullopt);
    ASSERT_TRUE(sneaky);
    EXPECT_EQ(fs::path(*sneaky).parent_path(), dir);

    // a name longer than a file name can be is cut, keeping its extension, also when numbered
    const auto long_url = server().url("/download?cd=attachment;%20filename=" + std::string(5000, 'n') + ".txt");
    for (const auto& want : {std::string(251, 'n') + ".txt", std::string(247, 'n') + " (1).txt"}) {
        auto saved = session.download_request(long_url, {}, std::nullopt);
        ASSERT_TRUE(saved) << saved.error().message();
        EXPECT_EQ(fs::path(*saved), dir / want);
    }
}

// The body goes to disk while it arrives; one that breaks off leaves nothing, not even a part.
TEST(Session, DownloadsStreamAndABrokenBodyLeavesNoFile) {
    auto dir = temp_dir("streamed");
    auto session = make({.download_path = dir});
    auto saved = session.download_request(server().url("/stream/5000000"), {}, std::nullopt);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(fs::path(*saved), dir / "5000000");
    EXPECT_EQ(read_file(dir / "5000000"), std::string(5000000, 'x'));
    EXPECT_EQ((*session.lock_state())->download->size, 5000000u);

    auto broken = session.download_request(server().url("/stall/100000?ms=0"), {}, std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), quorvale::QuorvaleError::Kind::Http);
    EXPECT_NE(broken.error().detail().find("failed to read session response body"), std::string::npos);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"5000000"});
}

// A request gets the body its coding stands for; a download keeps the file as it was served.
TEST(Session, CodedBodiesDecodedForRequestsKeptForDownloads) {
    auto session = make({.retry_times = 0});
    auto url = server().url("/encoded/gzip?text=report");
    auto r = session.get(url);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r->text, "report");
    auto dir = temp_dir("coded");
    auto saved = session.download_to(url, dir / "report.txt.gz");
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(read_file(dir / "report.txt.gz").starts_with("\x1f\x8b"));
}

TEST(Session, DownloadToReplacesTheNamedFile) {
    auto dir = temp_dir("download_to");
    auto target = dir / "a" / "b" / "out.bin";
    fs::create_directories(target.parent_path());
    { std::ofstream(target) << "old content"; }
    auto session = make();
    auto r = session.download_to(server().url("/download?cd=attachment;%20filename=ignored.txt&text=new"), target);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, target.string());
    EXPECT_EQ(read_file(target), "new");

    // a path that names a directory is refused before anything is fetched
    for (const std::string& bad : {(dir / "t/").string(), (dir / "t" / ".").string(), (dir / "..").string(), std::string(".")}) {
        auto refused = session.download_to(server().url("/download?text=x"), bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().kind(), quorvale::QuorvaleError::Kind::Io);
        EXPECT_EQ(refused.error().detail(), "session download path " + bad + " names a directory; give a file name");
    }
    EXPECT_FALSE(fs::exists(dir / "t"));

    // a FIFO (as a device like /dev/null) is refused, itself or behind a symlink, and stays
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir / "to-fifo");
    reset();
    for (const auto& special : {fifo, dir / "to-fifo"}) {
        auto refused = session.download_to(server().url("/download?text=x"), special);
        ASSERT_FALSE(refused) << special;
        EXPECT_EQ(refused.error().kind(), quorvale::QuorvaleError::Kind::Io);
        EXPECT_EQ(refused.error().detail(), "failed to write session download file " + special.string() + ": not a regular file");
    }
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_TRUE(requests().empty());
}

TEST(Session, DownloadStatusFailureAfterRetries) {
    reset();
    auto count = std::make_shared<std::atomic<int>>(0);
    auto session = make({.retry_times = 2, .retry_interval_millis = 0});
    auto url = server().url("/status/404");
    auto r = session.download_request(url, {.hooks = counting_hook(count)}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "download request returned status 404 for " + url);
    EXPECT_EQ(count->load(), 3);
    EXPECT_EQ(requests().size(), 3u);
}

TEST(Session, SelfSignedCertificateRefusedUntilVerifyIsOff) {
    auto session = make({.retry_times = 0});
    auto refused = session.get(server().https_url("/status/200"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), quorvale::QuorvaleError::Kind::Http);
    EXPECT_TRUE(refused.error().detail().starts_with("session GET request failed for " + server().https_url("/status/200")))
        << refused.error().detail();
    ASSERT_TRUE(session.set_verify(false));
    auto accepted = session.get(server().https_url("/status/200"));
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->status, 200);
}

TEST(Session, ClientCertificateFromCertAndKeyFiles) {
    server();  // makes the certificates
    auto certs = cert_dir();
    // a certificate without a final line feed is joined to its key with one
    auto cert_file = temp_dir("client") / "cert.pem";
    std::string cert = read_file(certs / "client.pem");
    while (!cert.empty() && cert.back() == '\n') cert.pop_back();
    { std::ofstream(cert_file, std::ios::binary) << cert; }
    auto session = make({.cert = s::SessionCert::CertAndKey(cert_file, certs / "client.key"), .retry_times = 0, .verify = false});
    auto r = session.get(server().mtls_url("/status/200"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);

    auto without = make({.retry_times = 0, .verify = false}).get(server().mtls_url("/status/200"));
    EXPECT_FALSE(without);

    // a rebuild that fails keeps the old client and returns the error
    fs::remove(cert_file);
    auto rebuilt = session.set_timeout(5);
    ASSERT_FALSE(rebuilt);
    EXPECT_TRUE(rebuilt.error().detail().starts_with("failed to read cert " + cert_file.string() + ": ")) << rebuilt.error().detail();
    EXPECT_EQ((*session.lock_state())->timeout_secs, 5u);
    EXPECT_TRUE(session.get(server().mtls_url("/status/200")));

    auto bad_key = s::Session::create({.cert = s::SessionCert::CertAndKey(certs / "client.pem", certs / "server.key")});
    ASSERT_FALSE(bad_key);
    EXPECT_TRUE(bad_key.error().detail().starts_with("failed to parse session identity: ")) << bad_key.error().detail();
}

TEST(Session, ProxyTextsAreCheckedAndMasked) {
    auto r = s::Session::create({.https_proxy = "ftp://user:secret@proxy:21"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().detail().starts_with("invalid session https proxy `ftp://user:***@proxy:21`: ")) << r.error().detail();
    EXPECT_EQ(r.error().detail().find("secret"), std::string::npos);

    auto broken = s::Session::create({.http_proxy = "http://user:secret@127.0.0.1:1/\r\nX-Injected: 1"});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().detail(),
              "invalid session http proxy `http://user:***@127.0.0.1:1/\\r\\nX-Injected: 1`: "
              "proxy URL holds a control character");
}

TEST(Session, SetCookieHeaderFilesHostOnlyCookies) {
    auto session = make();
    ASSERT_TRUE(session.set_cookie_header(server().url("/a/b"), "a=1; ; b=2;"));
    auto jar = (*session.lock_state())->cookie_jar;
    auto all = jar->all();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& c : all) {
        EXPECT_TRUE(c.host_only);
        EXPECT_EQ(c.path, "/a");
        EXPECT_EQ(c.domain, "127.0.0.1");
    }
    EXPECT_FALSE(session.set_cookie_header("not a url", "c=3"));
    EXPECT_EQ(jar->all().size(), 2u);
}

}  // namespace

namespace {

TEST(Session, ZeroTimeoutFailsAtOnce) {
    reset();
    auto session = make({.timeout_secs = 0, .retry_times = 0});
    auto r = session.get(server().url("/status/200"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().detail().find(": the request to " + server().url("/status/200") + " timed out"), std::string::npos)
        << r.error().detail();
    EXPECT_EQ(requests().size(), 0u);
    // a per-request time-out replaces the session's
    EXPECT_TRUE(session.get_with_options(server().url("/status/200"), {.timeout_secs = 5}));
}

TEST(Session, OnlyHttpAndHttpsLeaveTheMachine) {
    std::string secret = read_file("/etc/hostname");
    auto session = make({.retry_times = 0});
    for (const std::string& target : std::vector<std::string>{"FILE:///etc/hostname", "gopher://127.0.0.1:70/", "dict://127.0.0.1/",
                               server().url("/redirect/302?to=FILE:///etc/hostname"),
                               server().url("/redirect/302?to=file:///etc/hostname"),
                               server().url("/redirect/301?to=gopher://127.0.0.1:70/")}) {
        auto r = session.get(target);
        ASSERT_FALSE(r) << target;
        EXPECT_EQ(r.error().kind(), quorvale::QuorvaleError::Kind::Http) << target;
        EXPECT_TRUE(r.error().detail().starts_with("session GET request failed for ")) << r.error().detail();
        EXPECT_EQ(r.error().detail().find(secret), std::string::npos);
    }
    // a relative path given to another method is a URL, not a file
    auto put = session.put("tests/fixtures/hello.txt");
    ASSERT_FALSE(put);
    EXPECT_TRUE(put.error().detail().starts_with("invalid url `tests/fixtures/hello.txt`")) << put.error().detail();
}

// A scheme the client never speaks stays refused: the first refusal is the answer, not one
// that is tried again after each pause.
TEST(Session, RefusedSchemesAreNotTriedAgain) {
    auto session = make({.retry_times = 3, .retry_interval_millis = 0});
    for (const std::string to : {"file:///etc/hostname", "ftp://127.0.0.1/x", "javascript:alert(1)", "data:text/plain,x"}) {
        const std::string scheme = to.substr(0, to.find(':'));
        reset();
        auto r = session.get(server().url("/redirect/302?to=" + to));
        ASSERT_FALSE(r) << to;
        EXPECT_NE(r.error().detail().find("not followed: redirect to a URL scheme that is not allowed: \"" + scheme + "\""),
                  std::string::npos)
            << r.error().detail();
        auto saved = session.download_request(server().url("/redirect/301?to=" + to), {}, temp_dir("refused") / "x");
        ASSERT_FALSE(saved) << to;
        EXPECT_EQ(requests().size(), 2u) << to;
        if (scheme != "file") {
            EXPECT_FALSE(session.get(to)) << to;
        }
    }
}

// A 304 has no body: the copy the caller has stays as it is, and no empty one appears.
TEST(Session, NotModifiedIsNoDownload) {
    auto dir = temp_dir("not_modified");
    auto target = dir / "kept.txt";
    { std::ofstream(target) << "the copy I have"; }
    auto session = make({.download_path = dir, .retry_interval_millis = 0});
    const auto url = server().url("/status/304");
    reset();
    auto named = session.download_to(url, target);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().detail(), "download request returned status 304 for " + url);
    auto unnamed = session.download_request(url, {.headers = {{"If-None-Match", "\"v1\""}}}, std::nullopt);
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(read_file(target), "the copy I have");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"kept.txt"});
    EXPECT_FALSE((*session.lock_state())->download);
}

// One time-out bounds the whole request: every hop, the body however slowly it comes, every
// further attempt and the pauses before them. Each step leaves the others a good margin, so
// that a loaded machine does not tip a case over.
TEST(Session, OneDeadlineForTheWholeRequest) {
    auto session = make({.timeout_secs = 2, .retry_times = 3, .retry_interval_millis = 0});
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        // each hop well inside the time-out, together past it
        {"hops", "/redirect/302?ms=1200&to=" + server().url("/redirect/302%3Fms%3D1200%26to%3D/echo")},
        // a byte every 250 ms for 4 s
        {"drip", "/drip/16"},
        // one attempt uses the time up: there is none for another
        {"attempts", "/delay/5000"},
    };
    for (const auto& c : cases) {
        reset();
        auto r = session.get(server().url(c.path));
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().detail().find(" timed out"), std::string::npos) << c.name << ": " << r.error().detail();
        EXPECT_EQ(requests().size(), std::string_view(c.name) == "hops" ? 2u : 1u) << c.name;
    }
    reset();
    EXPECT_FALSE(session.download_request(server().url("/delay/5000"), {}, temp_dir("deadline") / "x"));
    EXPECT_EQ(requests().size(), 1u);

    // A pause that would end past the deadline is not taken: the answer at hand is the result.
    auto paused = make({.timeout_secs = 2, .retry_times = 3, .retry_interval_millis = 1400});
    reset();
    auto r = paused.get(server().url("/flaky/p?fail=2"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 503);
    EXPECT_LT(requests().size(), 3u);
    reset();
    auto saved = paused.download_request(server().url("/flaky/d?fail=2"), {}, temp_dir("deadline") / "y");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().detail(), "download request returned status 503 for " + server().url("/flaky/d?fail=2"));
}

}  // namespace
