#pragma once
// The records of the browserless HTTP session: construction options, per-request options,
// hooks, client identity, download record.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvale::session {

using HeaderPair = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderPair>;
// Names unique ignoring ASCII case; iteration in insertion order.
using HeaderMap = std::vector<HeaderPair>;
using ParamList = std::vector<std::pair<std::string, std::string>>;
using Credentials = std::pair<std::string, std::string>;
using SharedBytes = std::shared_ptr<const std::string>;
using SharedText = std::shared_ptr<const std::string>;

// Client identity: one PEM file with certificate(s) and key, or a certificate and a key file.
struct SessionCert {
    enum class Form : std::uint8_t { Identity, CertAndKey };
    Form form = Form::Identity;
    std::filesystem::path cert;  // the one file of Identity, or the certificate
    std::filesystem::path key;   // CertAndKey only

    static SessionCert Identity(std::filesystem::path path) { return {Form::Identity, std::move(path), {}}; }
    static SessionCert CertAndKey(std::filesystem::path cert, std::filesystem::path key) {
        return {Form::CertAndKey, std::move(cert), std::move(key)};
    }
};

// One stored response, handed to each hook.
struct SessionHookEvent {
    std::string request_url;
    std::optional<std::string> url;
    HeaderList headers;
    std::optional<std::string> content_type;
    std::optional<std::string> encoding;
    SharedBytes content;
    std::optional<std::uint16_t> status;
};

using SessionHook = std::function<void(SessionHookEvent)>;
// Copying the list shares the callbacks.
using SessionHooks = std::vector<std::shared_ptr<const SessionHook>>;

struct SessionCookieParam {
    std::string name;
    std::string value;
    std::optional<std::string> url;
    std::optional<std::string> domain;
    std::optional<std::string> path;
    std::optional<std::string> same_site;
    bool secure = false;
    bool http_only = false;
};

struct SessionOptions {
    std::optional<std::string> user_agent;
    HeaderList headers;
    std::vector<SessionCookieParam> cookies;
    std::filesystem::path download_path = ".";
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    ParamList params;
    std::optional<Credentials> auth;
    SessionHooks hooks;
    std::optional<SessionCert> cert;
    std::optional<std::size_t> max_redirects = 30;
    std::uint64_t timeout_secs = 10;
    std::size_t retry_times = 3;
    std::uint64_t retry_interval_millis = 2000;
    bool verify = true;
    bool stream = false;
    bool system_proxies = true;
};

struct SessionUserAgentInput {
    std::string text;
    static SessionUserAgentInput from(std::string_view s) { return {std::string(s)}; }
};

// Per-request options; none means the session's value.
struct SessionRequestOptions {
    std::optional<std::uint64_t> timeout_secs;
    std::optional<std::size_t> retry_times;
    std::optional<std::uint64_t> retry_interval_millis;
    std::optional<std::string> user_agent;
    HeaderList headers;
    ParamList params;
    std::optional<Credentials> auth;
    std::optional<SessionHooks> hooks;
    std::optional<bool> stream;
};

struct SessionDownload {
    std::string request_url;
    std::string url;
    std::string path;
    std::string file_name;
    std::optional<std::string> content_type;
    std::uint64_t size = 0;
    std::uint16_t status = 0;
};

struct SessionState;

// What the HTTP client is built from.
struct SessionClientOptions {
    std::optional<std::size_t> max_redirects;
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    std::optional<SessionCert> cert;
    std::uint64_t timeout_secs = 10;
    bool verify = true;
    bool system_proxies = true;

    static SessionClientOptions from(const SessionOptions& options);
    static SessionClientOptions from(const SessionState& state);
};

}  // namespace quorvale::session
