// NetworkInterceptor and InterceptedRequest: the page's request interceptor and one paused request.
#include "binding/table.hpp"
#include "intercept/intercept.hpp"

namespace quorvale::binding {

namespace {

using TextListArg = std::optional<std::vector<std::string>>;
using TextArg = std::optional<std::string>;
using TextMapArg = std::optional<std::map<std::string, std::string>>;

constexpr auto interceptor_table = blocking_methods<Interceptor>(
    "NetworkInterceptor",
    method("start",
           params(arg<TextList>("targets", None), arg<Switch>("is_regex", false), arg<TextList>("methods", None),
                  arg<TextList>("resource_types", None)),
           [](const Interceptor& i, TextListArg targets, bool is_regex, TextListArg methods, TextListArg types) {
               return i.start(std::move(targets), is_regex, std::move(methods), std::move(types));
           }),
    method("wait", params(arg<U64>("timeout_ms", None)),
           [](const Interceptor& i, std::optional<std::uint64_t> timeout_ms) { return i.wait(timeout_ms); }),
    method("stop", [](const Interceptor& i) { return i.stop(); }));

constexpr auto interceptor_getters =
    getters<Interceptor>(getter("is_listening", [](const Interceptor& i) { return i.is_listening(); }));

constexpr auto request_table = blocking_methods<InterceptedRequest>(
    "InterceptedRequest",
    method("continue_request",
           params(arg<Text>("url", None), arg<Text>("method", None), arg<TextMap>("headers", None),
                  arg<Text>("post_data", None)),
           [](const InterceptedRequest& r, TextArg url, TextArg method, TextMapArg headers, TextArg post_data) {
               return r.continue_request(std::move(url), std::move(method), std::move(headers), std::move(post_data));
           }),
    method("abort", [](const InterceptedRequest& r) { return r.abort(); }),
    method("fulfill",
           params(arg<I64>("status"), arg<Bytes>("body", None), arg<TextMap>("headers", None),
                  arg<Text>("phrase", None)),
           [](const InterceptedRequest& r, std::int64_t status, TextArg body, TextMapArg headers, TextArg phrase) {
               return r.fulfill(status, std::move(body), std::move(headers), std::move(phrase));
           }));

constexpr auto request_getters = getters<InterceptedRequest>(
    getter("url", [](const InterceptedRequest& r) { return r.url(); }),
    getter("method", [](const InterceptedRequest& r) { return r.method(); }),
    getter("headers", [](const InterceptedRequest& r) { return r.headers(); }),
    getter("resource_type", [](const InterceptedRequest& r) { return r.resource_type(); }));

}  // namespace

int register_network_interceptor(PyObject* module) {
    return register_class<Interceptor>(module, "NetworkInterceptor", method_defs<interceptor_table>(),
                                       getset_defs<interceptor_getters>());
}

int register_intercepted_request(PyObject* module) {
    return register_class<InterceptedRequest>(module, "InterceptedRequest", method_defs<request_table>(),
                                              getset_defs<request_getters>());
}

}  // namespace quorvale::binding
