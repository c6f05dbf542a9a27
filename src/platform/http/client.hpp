#pragma once
// Blocking HTTP client over libcurl. Redirects are followed here, hop by hop, so the cookie
// provider sees every hop; only http and https are ever spoken.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvale::platform::url {
class Url;
}

namespace quorvale::platform::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Error {
    enum class Code : std::uint8_t {
        Builder,          // bad URL, unsupported scheme, bad proxy or identity
        Field,            // a header field or credentials that cannot go on the wire as given
        Timeout,
        Connect,          // resolve, connect, proxy connect
        Tls,              // handshake, certificate checks
        Redirect,         // too many redirects, redirect to a scheme we do not speak
        Request,          // anything else while sending or receiving headers
        Body,             // failure after the response head arrived
        BodyConsumed,     // read_body called twice
    };
    Code code = Code::Request;
    std::string message;  // what went wrong, no URL: libcurl's own text where it has one
    std::string url;      // the URL concerned (password masked), may be empty
    // A response (of an earlier redirect hop) had arrived before the failure; false when the
    // request got no answer at all.
    bool answered = false;
    // No answer came, but the request had gone out: the server may have acted on it.
    bool sent = false;
    // The same request would fail the same way again (a URL scheme this client never speaks,
    // where it starts or where a redirect leads; a field refused as given): another attempt is
    // no use.
    bool permanent = false;

    // Short form: "message" or "message (url)".
    std::string text() const;
    // A sentence: what failed, for which URL, and the library's message, such as
    // "could not connect to http://h:1/x: Failed to connect to h port 1 ...".
    std::string describe() const;
};

// "***" in place of a password in a URL text; the text unchanged when it has none.
std::string mask_url_password(std::string_view url_text);

// `c` as an error text shows it on one line: CR and LF as \r and \n, other control characters
// as \xNN.
void append_shown(std::string& out, char c);

// What of the page at `from` a request to `to` is shown as its Referer, as a browser's default
// policy has it: the whole URL (without credentials or fragment) on its own origin, its origin
// and "/" on another http(s) origin, nothing on a step down from https to http or where either
// has no web origin (a local file, say).
std::optional<std::string> shown_referer(const url::Url& from, const url::Url& to);

// A proxy URL the client accepts: http, https, socks4, socks4a, socks5 or socks5h, with a host
// and no control character.
std::expected<void, Error> check_proxy(std::string_view proxy);

// A header field the client sends as given: a token for a name, a value without CR, LF or NUL
// (which would end the field, or the text, early). A Field error otherwise.
std::expected<void, Error> check_header(std::string_view name, std::string_view value);

// Where a client gets and puts cookies. Called from the requesting thread, once per hop.
class CookieProvider {
public:
    virtual ~CookieProvider() = default;
    // The Set-Cookie values of one response, in the order received, for the hop's URL.
    virtual void set_cookies(const std::vector<std::string>& values, const url::Url& url) = 0;
    // The Cookie header value for a request to url, or none.
    virtual std::optional<std::string> cookies(const url::Url& url) = 0;
};

// Client certificate (chain) and private key, both PEM, validated when made.
class Identity {
public:
    // Text holding one or more certificates and one unencrypted private key matching the first.
    static std::expected<Identity, Error> from_pem(std::string_view pem);
    const std::string& pem() const { return pem_; }
    ~Identity();
    Identity(const Identity&) = default;
    Identity& operator=(const Identity&) = default;
    Identity(Identity&&) noexcept = default;
    Identity& operator=(Identity&&) noexcept = default;

private:
    Identity() = default;
    std::string pem_;
};

struct ClientOptions {
    std::shared_ptr<CookieProvider> cookies;               // none: no cookie handling
    std::optional<std::chrono::milliseconds> timeout;      // whole request incl. redirects; 0 fails at once
    bool system_proxies = true;                            // false: ignore environment proxies
    std::optional<std::string> http_proxy;                 // for http URLs
    std::optional<std::string> https_proxy;                // for https URLs
    bool accept_invalid_certs = false;
    std::optional<Identity> identity;
    std::size_t max_redirects = 10;                        // 0: a 3xx is returned as is
};

// Takes the body of a final response piece by piece, in place of the client keeping it.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Asked once, at the first piece of a final response's body (never for an empty body),
    // with its status; false keeps that body in memory as usual.
    virtual bool accept(std::uint16_t status) = 0;
    // One piece of the body; false ends the transfer, as a body failure.
    virtual bool write(std::string_view bytes) = 0;
};

struct Request {
    std::string method = "GET";
    std::string url;
    HeaderList headers;  // sent in order; a name given twice is sent twice
    std::optional<std::pair<std::string, std::string>> basic_auth;
    std::optional<std::chrono::milliseconds> timeout;  // replaces the client's for this request
    std::optional<std::string> body;
    BodySink* sink = nullptr;  // not owned; must outlive send()
    // Undo the response's Content-Encoding (gzip, deflate, br, zstd), so that the body is what
    // the server meant; a coded stream that does not reach its end, or does not decode, fails
    // the body. A coding the client does not know leaves the body as it came. Either way no
    // Accept-Encoding is sent but the caller's own.
    bool decode_content = true;
};

class Response {
public:
    const std::string& url() const { return url_; }  // final URL after redirects
    std::uint16_t status() const { return status_; }
    // Lower-case names grouped by first appearance, values in order received.
    const HeaderList& headers() const { return headers_; }
    // The first value of a header (name in lower case), or none.
    std::optional<std::string> header(std::string_view lower_name) const;
    // The whole body; only the first call gets it. Empty when the request's sink took it.
    std::expected<std::string, Error> read_body();
    // The request's sink took the body (whole, unless read_body reports a failure).
    bool streamed() const { return streamed_; }

private:
    friend class Client;
    std::string url_;
    std::uint16_t status_ = 0;
    HeaderList headers_;
    std::optional<std::expected<std::string, Error>> body_;
    bool streamed_ = false;
};

class Client {
public:
    // Checks the proxies; the identity was checked when made.
    static std::expected<Client, Error> build(ClientOptions options);

    // Sends and follows redirects. Thread-safe; copies share the connection pool.
    std::expected<Response, Error> send(Request request) const;

    const ClientOptions& options() const;

private:
    struct Impl;
    explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace quorvale::platform::http
