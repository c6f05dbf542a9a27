#include "platform/http/client.hpp"

#include "platform/http/coding.hpp"
#include "platform/runtime/fork.hpp"
#include "platform/runtime/interrupt.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/encoding.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/url/url.hpp"

namespace quorvale::platform::http {

void append_shown(std::string& out, char c) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
        out += "\\r";
    } else if (c == '\n') {
        out += "\\n";
    } else if (u < 32 || u == 127) {
        out += "\\x";
        out += hex[u >> 4];
        out += hex[u & 0xF];
    } else {
        out += c;
    }
}

namespace {

// Control characters escaped too: a refused header name is shown, not sent, in an error text.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        append_shown(out, c);
    }
    return out + "\"";
}

std::unexpected<Error> failure(Error::Code code, std::string message, std::string_view url = {}) {
    return std::unexpected(Error{code, std::move(message), mask_url_password(url)});
}

using text::ascii_lower;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Token characters of a header name (RFC 9110).
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    for (unsigned char c : name) {
        if (!(std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos)) return false;
    }
    return true;
}

bool valid_header_value(std::string_view value) {
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

std::string openssl_error_text(std::string_view fallback) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

int no_password(char*, int, int, void*) { return 0; }

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect's Location leads from `at`: none for an empty or unusable one, whose 3xx is
// then the answer. Bytes that are not UTF-8 go on as %XX, as a browser sends them, so a path
// in the server's own legacy encoding comes back to it as it was sent.
std::optional<url::Url> redirect_target(std::string_view location, const url::Url& at) {
    if (location.empty()) return std::nullopt;
    std::string escaped;
    if (!text::is_valid_utf8(location)) {
        static constexpr char hex[] = "0123456789ABCDEF";
        for (unsigned char c : location) {
            if (c < 0x80) {
                escaped += static_cast<char>(c);
            } else {
                escaped += '%';
                escaped += hex[c >> 4];
                escaped += hex[c & 0xF];
            }
        }
        location = escaped;
    }
    return url::parse(location, &at);
}

bool same_origin(const url::Url& a, const url::Url& b) {
    return a.scheme() == b.scheme() && a.hostname() == b.hostname() && a.port_or_default() == b.port_or_default();
}

bool allowed_proxy_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
           scheme == "socks5" || scheme == "socks5h";
}

}  // namespace

std::string Error::text() const { return url.empty() ? message : message + " (" + url + ")"; }

std::string Error::describe() const {
    auto at = [&](std::string_view what, std::string_view preposition) {
        std::string out(what);
        if (!url.empty()) out.append(" ").append(preposition).append(" ").append(url);
        return out;
    };
    std::string lead;
    switch (code) {
        case Code::Builder:
        case Code::Field: lead = at("the request", "to") + " could not be made"; break;
        case Code::Timeout: lead = at("the request", "to") + " timed out"; break;
        case Code::Connect: lead = at("could not connect", "to"); break;
        case Code::Tls: lead = at("the TLS handshake", "with") + " failed"; break;
        case Code::Redirect: lead = at("the redirect", "from") + " was not followed"; break;
        case Code::Request: lead = at("the request", "to") + " failed"; break;
        case Code::Body: lead = at("reading the response body", "of") + " failed"; break;
        case Code::BodyConsumed: lead = at("the response body", "of") + " was read already"; break;
    }
    return message.empty() ? lead : lead + ": " + message;
}

std::optional<std::string> shown_referer(const url::Url& from, const url::Url& to) {
    auto web = [](const url::Url& u) { return u.scheme() == "http" || u.scheme() == "https"; };
    if (!web(from) || !web(to) || (from.scheme() == "https" && to.scheme() == "http")) return std::nullopt;
    if (from.origin() != to.origin()) return from.origin() + "/";
    url::Url whole = from;
    whole.clear_credentials();
    whole.set_hash("");
    return whole.href();
}

std::string mask_url_password(std::string_view url_text) {
    // scheme "://" userinfo "@": the password is between the first ":" of userinfo and the last "@"
    auto scheme_end = url_text.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url_text);
    std::size_t start = scheme_end + 3;
    std::size_t auth_end = url_text.find_first_of("/?#", start);
    if (auth_end == std::string_view::npos) auth_end = url_text.size();
    std::string_view authority = url_text.substr(start, auth_end - start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url_text);
    auto colon = authority.find(':');
    if (colon == std::string_view::npos || colon > at || colon + 1 == at) return std::string(url_text);
    std::string out(url_text.substr(0, start + colon + 1));
    out += "***";
    out += url_text.substr(start + at);
    return out;
}

std::expected<void, Error> check_proxy(std::string_view proxy) {
    // the URL parser drops tabs and line breaks but curl would get them as given
    for (char c : proxy)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return failure(Error::Code::Builder, "proxy URL holds a control character", proxy);
    auto parsed = url::parse_with_error(proxy);
    if (!parsed) return failure(Error::Code::Builder, "invalid proxy URL: " + parsed.error().text, proxy);
    if (!allowed_proxy_scheme(parsed->scheme()))
        return failure(Error::Code::Builder, "unsupported proxy scheme " + quoted(parsed->scheme()), proxy);
    if (!parsed->has_host() || parsed->hostname().empty()) return failure(Error::Code::Builder, "proxy URL has no host", proxy);
    return {};
}

std::expected<void, Error> check_header(std::string_view name, std::string_view value) {
    if (!valid_header_name(name)) return failure(Error::Code::Field, "invalid header name " + quoted(name));
    if (!valid_header_value(value)) return failure(Error::Code::Field, "invalid header value for " + quoted(name));
    return {};
}

std::optional<std::string> Response::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers_)
        if (name == lower_name) return value;
    return std::nullopt;
}

std::expected<std::string, Error> Response::read_body() {
    if (!body_) return failure(Error::Code::BodyConsumed, "response body already read", url_);
    auto body = std::move(*body_);
    body_.reset();
    return body;
}

Identity::~Identity() {
    if (!pem_.empty()) OPENSSL_cleanse(pem_.data(), pem_.size());
}

std::expected<Identity, Error> Identity::from_pem(std::string_view pem) {
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return failure(Error::Code::Builder, "out of memory");
    X509* cert = PEM_read_bio_X509(bio, nullptr, no_password, nullptr);
    BIO_free(bio);
    if (cert == nullptr) return failure(Error::Code::Builder, "no certificate: " + openssl_error_text("no PEM certificate found"));
    bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, no_password, nullptr) : nullptr;
    BIO_free(bio);
    if (key == nullptr) {
        X509_free(cert);
        return failure(Error::Code::Builder, "no private key: " + openssl_error_text("no unencrypted PEM private key found"));
    }
    bool match = X509_check_private_key(cert, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (!match) return failure(Error::Code::Builder, "private key does not match the certificate");
    Identity identity;
    identity.pem_.assign(pem);
    return identity;
}

namespace {

// What one transfer writes: the body, and the header lines of its latest response block.
struct Transfer {
    std::string body;
    HeaderList headers;      // names as received
    bool head_done = false;  // a final (non-1xx) header block has ended
    long last_status = 0;
    // Offered the body of a response that is not a redirect this client follows.
    BodySink* sink = nullptr;
    bool follows_redirects = false;
    const url::Url* at = nullptr;  // the hop's URL, against which a Location resolves
    bool sink_asked = false;
    bool streaming = false;
    // Undo the final response's Content-Encoding here, where its end can be checked.
    bool decode = false;
    bool decoder_asked = false;
    std::unique_ptr<BodyDecoder> decoder;
    std::string body_error;  // why the body was refused while it came
    // What arrived did not fit in memory; the transfer was ended there.
    bool out_of_memory = false;
};

// The one time-out of a request, over all its hops.
class Budget {
public:
    using clock = std::chrono::steady_clock;

    explicit Budget(std::optional<std::chrono::milliseconds> timeout) : timeout_(timeout) {
        // a century is "no limit" in practice and keeps the deadline arithmetic from overflowing
        constexpr std::chrono::milliseconds century = std::chrono::hours(24 * 365 * 100);
        if (timeout_ && *timeout_ > century) timeout_ = century;
        deadline_ = timeout_ ? clock::now() + *timeout_ : clock::time_point::max();
    }
    bool spent() const { return timeout_ && left().count() <= 0; }
    // What is left for curl, at least 1 ms; 0 (curl's "no limit") without a time-out.
    long curl_ms() const { return timeout_ ? static_cast<long>(std::max<std::int64_t>(1, left().count())) : 0L; }

private:
    std::chrono::milliseconds left() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock::now());
    }
    std::optional<std::chrono::milliseconds> timeout_;
    clock::time_point deadline_;
};

size_t write_cb(char* data, size_t size, size_t n, void* user);
size_t header_cb(char* data, size_t size, size_t n, void* user);

}  // namespace

struct Client::Impl {
    ClientOptions options;
    CURLSH* share = nullptr;
    std::mutex share_locks[CURL_LOCK_DATA_LAST];
    std::mutex pool_mutex;
    struct Handle;
    std::vector<std::unique_ptr<Handle>> pool;

    ~Impl() {
        pool.clear();  // the handles before the share they use
        if (share != nullptr) curl_share_cleanup(share);
    }

    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[data].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[data].unlock();
    }

    // Connections are opened close-on-exec (curl opens them inheritable): a program this process
    // starts must not keep a server's connection open after the pool closed it. A text curl left
    // before it opens another connection for the same transfer (a kept one found reset, tried
    // again afresh) tells of that try; curl keeps a transfer's first text, so the final failure
    // would read as that one.
    static curl_socket_t open_socket_cb(void* errbuf, curlsocktype, curl_sockaddr* address) {
        static_cast<char*>(errbuf)[0] = '\0';
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    // One pooled easy handle, what its transfers write into, and what was last set on it. Its
    // transfers run on a multi handle of its own (which keeps its connections, as an easy
    // handle's own would), so that the waiting thread can be interrupted between two polls.
    struct Handle {
        CURL* curl = nullptr;
        CURLM* multi = nullptr;
        char errbuf[CURL_ERROR_SIZE] = {0};
        Transfer transfer;
        int proxy_for = -1;      // scheme the proxy options were set for: 0 http, 1 https
        bool plain_get = false;  // method options as for a GET without body
        bool auth = true;        // credentials may be set
        // Its connections are shared with the process that made it, should this one be a forked
        // child: there it is never used, and never cleaned up (which would end them, a TLS one
        // with a close_notify on the parent's stream). Forks are counted, not told apart by
        // process id: a grandchild may get the id of a parent that has gone.
        const std::uint32_t generation = runtime::fork_generation();
        bool inherited() const { return generation != runtime::fork_generation(); }
        ~Handle() {
            if (inherited()) return;
            if (curl != nullptr) curl_easy_cleanup(curl);
            if (multi != nullptr) curl_multi_cleanup(multi);
        }
    };

    // What every transfer of this client shares is set once, when the handle is made; the rest
    // is set for each transfer (Client::send) where it changed, so a pooled handle is never reset.
    void configure(Handle& handle) const {
        CURL* h = handle.curl;
        curl_easy_setopt(h, CURLOPT_SHARE, share);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket_cb);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, handle.errbuf);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, handle.errbuf);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_cb);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &handle.transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &header_cb);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &handle.transfer);
        // a proxy's CONNECT answer is no part of the response
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (options.accept_invalid_certs) {
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
            curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
        }
        if (options.identity) {
            curl_blob blob{const_cast<char*>(options.identity->pem().data()), options.identity->pem().size(),
                           CURL_BLOB_COPY};
            curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &blob);
            curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
            curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &blob);
            curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
        }
    }

    // The proxy options for the scheme of the hop (where they changed): the client's proxy of
    // that scheme, else the environment's or none as the client says.
    void set_proxy(Handle& handle, bool https) const {
        const int scheme_index = https ? 1 : 0;
        if (handle.proxy_for == scheme_index) return;
        const auto& proxy = https ? options.https_proxy : options.http_proxy;
        if (proxy) {
            curl_easy_setopt(handle.curl, CURLOPT_PROXY, proxy->c_str());
            curl_easy_setopt(handle.curl, CURLOPT_NOPROXY, "");
        } else {
            // "" turns the environment's proxies off; none leaves them to curl
            curl_easy_setopt(handle.curl, CURLOPT_PROXY, options.system_proxies ? nullptr : "");
            curl_easy_setopt(handle.curl, CURLOPT_NOPROXY, nullptr);
        }
        handle.proxy_for = scheme_index;
    }

    // The request's method and body, from scratch unless the handle is left as for a GET without
    // body: POSTFIELDS makes a POST, HTTPGET a GET without NOBODY.
    static void set_method(Handle& handle, const Request& request) {
        CURL* h = handle.curl;
        const std::string& method = request.method;
        const bool plain_get = method == "GET" && !request.body;
        if (!(plain_get && handle.plain_get)) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
            if (method == "HEAD") {
                curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            } else if (!plain_get) {
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
            }
            if (request.body && method != "HEAD") {
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            }
        }
        handle.plain_get = plain_get;
    }

    static void set_credentials(Handle& handle, const Request& request) {
        CURL* h = handle.curl;
        if (request.basic_auth) {
            curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(h, CURLOPT_USERNAME, request.basic_auth->first.c_str());
            curl_easy_setopt(h, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
            handle.auth = true;
        } else if (handle.auth) {
            curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
            curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
            handle.auth = false;
        }
    }

    // One hop of `request` to `at` (whose text is `href`) on the handle: its options, then the
    // transfer. The transfer's code; none when the header lines did not fit in memory.
    static CURLcode run_transfer(Handle& handle);
    std::optional<CURLcode> perform(Handle& handle, const Request& request, const url::Url& at, const std::string& href,
                                    const Budget& budget, bool caller_cookie, bool decode) const;

    std::unique_ptr<Handle> acquire() {
        {
            std::lock_guard lock(pool_mutex);
            while (!pool.empty()) {
                auto h = std::move(pool.back());
                pool.pop_back();
                // A request on a connection the parent also uses would read the parent's
                // answers, and the parent the child's.
                if (!h->inherited()) return h;
            }
        }
        auto h = std::make_unique<Handle>();
        h->curl = curl_easy_init();
        h->multi = curl_multi_init();
        if (h->curl == nullptr || h->multi == nullptr) return nullptr;
        configure(*h);
        return h;
    }
    void release(std::unique_ptr<Handle> h) {
        // No pointer into the finished request stays behind; the connections and the TLS
        // session cache do.
        // A handle left as for a plain GET stays so: the next plain GET sets no method options.
        curl_easy_setopt(h->curl, CURLOPT_HTTPHEADER, nullptr);
        if (!h->plain_get) curl_easy_setopt(h->curl, CURLOPT_POSTFIELDS, nullptr);
        h->transfer = Transfer{};
        std::lock_guard lock(pool_mutex);
        pool.push_back(std::move(h));
    }
};

namespace {

// The same decision Client::send takes once the head is read.
bool followed_redirect(const Transfer& t) {
    if (!t.follows_redirects || !is_redirect_status(t.last_status) || t.at == nullptr) return false;
    auto location = std::find_if(t.headers.begin(), t.headers.end(), [](const auto& h) { return iequals(h.first, "location"); });
    return location != t.headers.end() && redirect_target(location->second, *t.at).has_value();
}

bool deliver(Transfer& t, std::string_view bytes) {
    if (t.streaming) return t.sink->write(bytes);
    t.body.append(bytes);
    return true;
}

size_t write_body(Transfer* t, char* data, std::size_t length) {
    if (t->sink && !t->sink_asked && t->head_done) {
        t->sink_asked = true;
        t->streaming = !followed_redirect(*t) && t->sink->accept(static_cast<std::uint16_t>(t->last_status));
    }
    if (t->decode && !t->decoder_asked && t->head_done) {
        t->decoder_asked = true;
        // a redirect's body is dropped: nothing to undo
        if (!followed_redirect(*t)) {
            std::vector<std::string> codings;
            for (const auto& [name, value] : t->headers)
                if (iequals(name, "content-encoding")) codings.push_back(value);
            t->decoder = BodyDecoder::for_header_values(codings);
        }
    }
    const std::string_view bytes(data, length);
    if (t->decoder) {
        if (t->decoder->feed(bytes, [t](std::string_view piece) { return deliver(*t, piece); })) return length;
        t->body_error = t->decoder->error();
        return 0;
    }
    return deliver(*t, bytes) ? length : 0;
}

// No exception may cross libcurl: running out of memory for a body or its headers ends the
// transfer as a failure (the handle stays usable), not an unwinding through curl's frames.
template <std::size_t (*Take)(Transfer*, char*, std::size_t)>
size_t guarded_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        return Take(t, data, size * n);
    } catch (const std::bad_alloc&) {
        t->out_of_memory = true;
        return 0;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view v) {
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && (is_blank(v.back()) || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
    return v;
}

// Collects the header lines of the latest response block; a status line starts a new block
// (1xx answers come before the final one), and lines after the final block (trailers) are
// not headers.
size_t take_header_line(Transfer* t, char* data, std::size_t length) {
    if (t->head_done) return length;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        auto sp = line.find(' ');
        long status = 0;
        if (sp != std::string_view::npos) {
            std::string_view code = line.substr(sp + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), status);
        }
        t->last_status = status;
        t->headers.clear();
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        if (t->last_status >= 200) t->head_done = true;
        return length;
    }
    if (is_blank(line.front())) {
        // an obsolete folded line continues the previous value
        std::string_view more = trim_blanks(line);
        if (!t->headers.empty() && !more.empty()) {
            std::string& value = t->headers.back().second;
            if (!value.empty()) value += ' ';
            value += more;
        }
        return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return length;
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
    return length;
}

size_t write_cb(char* data, size_t size, size_t n, void* user) { return guarded_cb<&write_body>(data, size, n, user); }
size_t header_cb(char* data, size_t size, size_t n, void* user) {
    return guarded_cb<&take_header_line>(data, size, n, user);
}


struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

Error::Code classify(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return Error::Code::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: return Error::Code::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CLIENTCERT: return Error::Code::Tls;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT: return Error::Code::Builder;
        default: return Error::Code::Request;
    }
}

}  // namespace

const ClientOptions& Client::options() const { return impl_->options; }

std::expected<Client, Error> Client::build(ClientOptions options) {
    for (const auto* proxy : {&options.http_proxy, &options.https_proxy}) {
        if (!*proxy) continue;
        if (auto checked = check_proxy(**proxy); !checked) return std::unexpected(std::move(checked.error()));
    }
    global_init();
    auto impl = std::make_shared<Client::Impl>();
    impl->options = std::move(options);
    impl->share = curl_share_init();
    if (impl->share == nullptr) return failure(Error::Code::Builder, "curl_share_init failed");
    curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
    curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Client::Impl::lock_cb);
    curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Client::Impl::unlock_cb);
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return Client(std::move(impl));
}

namespace {

// What a request must be before anything is sent: an http or https URL, header fields and
// credentials that can go on the wire as they are. The URL, parsed.
std::expected<url::Url, Error> checked_url(const Request& request) {
    auto parsed = url::parse_with_error(request.url);
    if (!parsed) return failure(Error::Code::Builder, "invalid URL: " + parsed.error().text, request.url);
    if (parsed->scheme() != "http" && parsed->scheme() != "https") {
        auto refused = failure(Error::Code::Builder, "URL scheme is not allowed: " + quoted(parsed->scheme()), request.url);
        refused.error().permanent = true;
        return refused;
    }
    // refused as given, as often as it is asked
    auto refused = [&](std::string message) {
        auto f = failure(Error::Code::Field, std::move(message), request.url);
        f.error().permanent = true;
        return f;
    };
    for (const auto& [name, value] : request.headers) {
        if (auto checked = check_header(name, value); !checked) return refused(std::move(checked.error().message));
    }
    if (request.basic_auth && (!valid_header_value(request.basic_auth->first) || !valid_header_value(request.basic_auth->second)))
        return refused("invalid basic authentication credentials");
    return std::move(*parsed);
}

// The header lines of one hop: the caller's, the jar's cookies for `at` unless the caller sent
// its own, and for a body none of curl's Content-Type or Expect. False when out of memory.
bool header_lines(SList& list, const Request& request, const ClientOptions& opt, const url::Url& at,
                  bool caller_cookie) {
    bool has_content_type = false;
    bool ok = true;
    std::string line;  // curl copies each line
    for (const auto& [name, value] : request.headers) {
        if (iequals(name, "content-type")) has_content_type = true;
        // "Name;" sends an empty value; "Name:" would delete curl's own header
        if (value.empty()) line.assign(name).append(";");
        else line.assign(name).append(": ").append(value);
        ok = ok && list.add(line);
    }
    if (!caller_cookie && opt.cookies) {
        if (auto c = opt.cookies->cookies(at); c && valid_header_value(*c))
            ok = ok && list.add(line.assign("Cookie: ").append(*c));
    }
    if (request.body) {
        if (!has_content_type) ok = ok && list.add("Content-Type:");
        // only a body makes curl ask for "100-continue"
        ok = ok && list.add("Expect:");
    }
    return ok;
}

// A response's header block as the caller reads it (lower-case names, a name's values kept
// together, after its last one), and what this client acts on: cookies and the redirect.
struct Head {
    HeaderList headers;
    std::vector<std::string> set_cookies;
    std::optional<std::string> location;
};

Head read_head(HeaderList& received) {
    Head head;
    head.headers.reserve(12);
    for (auto& [raw_name, value] : received) {
        std::string name = lower(raw_name);
        if (name == "set-cookie") head.set_cookies.push_back(value);
        if (name == "location" && !head.location) head.location = value;
        auto pos = std::find_if(head.headers.begin(), head.headers.end(), [&](const auto& e) { return e.first == name; });
        if (pos == head.headers.end()) {
            head.headers.emplace_back(std::move(name), std::move(value));
        } else {
            auto last = pos;
            for (auto it = pos; it != head.headers.end(); ++it)
                if (it->first == name) last = it;
            head.headers.emplace(last + 1, std::move(name), std::move(value));
        }
    }
    return head;
}

// The Content-Length values of a response that frames its body by length, when they disagree
// (two fields, or a list such as "7, 2"): curl takes one of them, and which one ends the body
// cannot be told, so the body is refused as a browser refuses it.
std::optional<std::string> conflicting_lengths(const HeaderList& headers, std::string_view method, long status) {
    if (method == "HEAD" || status == 204 || status == 304) return std::nullopt;
    std::vector<std::string_view> values;
    for (const auto& [name, value] : headers) {
        if (name == "transfer-encoding") return std::nullopt;  // it frames the body, not the length
        if (name != "content-length") continue;
        std::string_view rest = value;
        for (;;) {
            const auto comma = rest.find(',');
            std::string_view one = rest.substr(0, comma);
            while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
            while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
            values.push_back(one);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (std::all_of(values.begin(), values.end(), [&](std::string_view v) { return v == values.front(); }))
        return std::nullopt;
    std::string shown;
    for (const auto& [name, value] : headers)
        if (name == "content-length") shown.append(shown.empty() ? "" : ", ").append(value);
    return "conflicting Content-Length values: " + shown;
}

// The request for the hop after a redirect of `status` from `from` to `to`: a 303 (but for
// HEAD), and a 301 or 302 of a POST, become a GET without body; another origin gets no
// credentials and no Cookie header of the caller, another host no Host header of the caller.
void redirect(Request& request, long status, const url::Url& from, const url::Url& to, bool& caller_cookie) {
    if (status == 303 ? request.method != "HEAD" : ((status == 301 || status == 302) && request.method == "POST")) {
        request.method = "GET";
        request.body.reset();
        std::erase_if(request.headers, [](const auto& h) {
            return iequals(h.first, "content-type") || iequals(h.first, "content-length") ||
                   iequals(h.first, "transfer-encoding");
        });
    }
    // The Referer as a browser shows it to a hop on another origin; a value that names no web
    // page stays.
    std::erase_if(request.headers, [&](auto& h) {
        if (!iequals(h.first, "referer")) return false;
        auto page = url::parse(h.second);
        if (!page || (page->scheme() != "http" && page->scheme() != "https") || page->origin() == to.origin()) return false;
        auto shown = shown_referer(*page, to);
        if (!shown) return true;
        h.second = std::move(*shown);
        return false;
    });
    // a Host of the caller names the server it was sent to, not another one
    if (from.hostname() != to.hostname())
        std::erase_if(request.headers, [](const auto& h) { return iequals(h.first, "host"); });
    if (!same_origin(from, to)) {
        std::erase_if(request.headers, [](const auto& h) {
            return iequals(h.first, "authorization") || iequals(h.first, "proxy-authorization") ||
                   iequals(h.first, "cookie");
        });
        request.basic_auth.reset();
        caller_cookie = false;
    }
}

}  // namespace

// curl_easy_perform's loop on the handle's own multi handle; an interruptible thread wakes at
// least every interrupt poll, and an interruption ends the transfer (its connection closes).
CURLcode Client::Impl::run_transfer(Handle& handle) {
    if (runtime::interrupted()) return CURLE_ABORTED_BY_CALLBACK;
    if (curl_multi_add_handle(handle.multi, handle.curl) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(handle.multi, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            CURLMsg* msg = curl_multi_info_read(handle.multi, &left);
            rc = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
            break;
        }
        // curl shortens the wait to its own next timer.
        const int wait_ms = runtime::interruptible() ? static_cast<int>(runtime::kInterruptPoll.count()) : 1000;
        if (curl_multi_poll(handle.multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        if (runtime::check_interrupt()) {
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
    }
    curl_multi_remove_handle(handle.multi, handle.curl);
    if (rc == CURLE_ABORTED_BY_CALLBACK) std::snprintf(handle.errbuf, CURL_ERROR_SIZE, "interrupted");
    return rc;
}

std::optional<CURLcode> Client::Impl::perform(Handle& handle, const Request& request, const url::Url& at,
                                              const std::string& href, const Budget& budget, bool caller_cookie,
                                              bool decode) const {
    CURL* h = handle.curl;
    curl_easy_setopt(h, CURLOPT_URL, href.c_str());
    // curl hands the body over as it came; a coding is undone in write_cb, which sees its end
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    const long ms = budget.curl_ms();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    set_proxy(handle, at.scheme() == "https");
    set_method(handle, request);
    set_credentials(handle, request);
    SList list;
    if (!header_lines(list, request, options, at, caller_cookie)) return std::nullopt;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
    handle.transfer.sink = request.sink;
    handle.transfer.decode = decode;
    handle.transfer.follows_redirects = options.max_redirects != 0 && request.method != "CONNECT";
    handle.transfer.at = &at;
    const CURLcode rc = run_transfer(handle);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);  // the list ends with this call
    return rc;
}

std::expected<Response, Error> Client::send(Request request) const {
    const ClientOptions& opt = impl_->options;
    auto checked = checked_url(request);
    if (!checked) return std::unexpected(std::move(checked.error()));
    url::Url current = std::move(*checked);
    const Budget budget(request.timeout ? request.timeout : opt.timeout);
    // A caller's Cookie header replaces the jar's, on this origin only.
    bool caller_cookie = std::any_of(request.headers.begin(), request.headers.end(),
                                     [](const auto& h) { return iequals(h.first, "cookie"); });
    std::size_t hops = 0;
    // Failures of a later hop come after an answer (the redirect) arrived.
    auto answered_failure = [](Error::Code code, std::string message, std::string_view url) {
        auto f = failure(code, std::move(message), url);
        f.error().answered = true;
        return f;
    };
    auto hop_failure = [&](Error::Code code, std::string message, std::string_view url) {
        return hops > 0 ? answered_failure(code, std::move(message), url) : failure(code, std::move(message), url);
    };

    for (;;) {
        std::string href = current.href();
        if (budget.spent()) return hop_failure(Error::Code::Timeout, "operation timed out", href);

        auto handle = impl_->acquire();
        if (!handle) return hop_failure(Error::Code::Request, "curl_easy_init failed", href);
        struct Releaser {
            Client::Impl* impl;
            std::unique_ptr<Client::Impl::Handle>& handle;
            ~Releaser() { impl->release(std::move(handle)); }
        } releaser{impl_.get(), handle};
        Transfer& transfer = handle->transfer;
        handle->errbuf[0] = '\0';
        char* errbuf = handle->errbuf;

        auto performed = impl_->perform(*handle, request, current, href, budget, caller_cookie, request.decode_content);
        if (!performed) return hop_failure(Error::Code::Request, "out of memory", href);
        const CURLcode rc = *performed;
        // curl's detailed text where it left one, else the code's general text
        auto curl_message = [&] {
            if (transfer.out_of_memory) return std::string("the response does not fit in memory");
            if (errbuf[0] != '\0') return std::string(errbuf);
            // curl refuses a header line over its limit with this code and no text of its own
            if (rc == CURLE_OUT_OF_MEMORY && !transfer.head_done)
                return std::string("response header too large (a line over 100 KB), or out of memory");
            return std::string(curl_easy_strerror(rc));
        };
        if (rc != CURLE_OK && !transfer.head_done) {
            auto f = hop_failure(classify(rc), curl_message(), href);
            long request_bytes = 0;
            curl_easy_getinfo(handle->curl, CURLINFO_REQUEST_SIZE, &request_bytes);
            f.error().sent = request_bytes > 0 && f.error().code != Error::Code::Connect;
            return f;
        }

        long status = 0;
        curl_easy_getinfo(handle->curl, CURLINFO_RESPONSE_CODE, &status);
        Head head = read_head(transfer.headers);
        Response response;
        response.status_ = static_cast<std::uint16_t>(status);
        response.headers_ = std::move(head.headers);
        response.streamed_ = transfer.streaming;
        if (auto conflict = conflicting_lengths(response.headers_, request.method, status)) {
            response.body_ = failure(Error::Code::Body, std::move(*conflict), href);
        } else if (rc == CURLE_OK && (!transfer.decoder || transfer.decoder->finish())) {
            response.body_ = std::move(transfer.body);
        } else if (rc == CURLE_OK) {
            response.body_ = failure(Error::Code::Body, transfer.decoder->error(), href);
        } else {
            response.body_ = failure(Error::Code::Body,
                                     transfer.body_error.empty() || transfer.out_of_memory ? curl_message() : transfer.body_error, href);
        }
        if (opt.cookies && !head.set_cookies.empty()) opt.cookies->set_cookies(head.set_cookies, current);

        auto final_response = [&] {
            response.url_ = std::move(href);
            return std::move(response);
        };
        // the same decision the body's sink was offered on
        std::optional<url::Url> next;
        if (transfer.follows_redirects && is_redirect_status(status) && head.location)
            next = redirect_target(*head.location, current);
        if (!next) return final_response();
        if (hops >= opt.max_redirects) return answered_failure(Error::Code::Redirect, "too many redirects", href);
        if (next->scheme() != "http" && next->scheme() != "https") {
            auto refused = answered_failure(Error::Code::Redirect,
                                            "redirect to a URL scheme that is not allowed: " + quoted(next->scheme()), href);
            refused.error().permanent = true;
            return refused;
        }
        ++hops;
        redirect(request, status, current, *next, caller_cookie);
        current = std::move(*next);
    }
}

}  // namespace quorvale::platform::http
