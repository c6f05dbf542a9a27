/*
 * Turns commands into JSON text and received text into JSON values, with two scanners that work on
 * raw text without a parse. A parsed value may live in the parser's reusable memory, so whatever
 * must outlast the next parse has to pass through one of the two keeping functions first. Error
 * objects are flattened into a code, a message and optional data.
 */
#include "platform/cdp/message.hpp"

#include "platform/cdp/fields.hpp"
#include "platform/json/sorted.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>

#include <charconv>
#include <mutex>

namespace quorvale::platform::cdp::detail {

namespace json = boost::json;
using boost::system::error_code;

namespace {

// Frame trees and DOM descriptions nest far beyond Boost.JSON's default of 32. The parser keeps
// its own stack, so the limit only bounds the work a hostile message can cause.
constexpr std::size_t kMaxMessageDepth = 10000;

json::parse_options message_options() {
    json::parse_options options;
    options.max_depth = kMaxMessageDepth;
    return options;
}

// Messages up to this size are parsed into the reader's own memory, reused for the next one;
// larger ones straight into the heap, where what they carry stays without a copy.
constexpr std::size_t kPooledMessage = 16 * 1024;

// Memory that grows and is released whole, with the last value that uses it. Locked: copies
// of the values share it and may be made on any thread.
class ReplyMemory final : public boost::json::memory_resource {
    void* do_allocate(std::size_t n, std::size_t align) override {
        std::lock_guard lock(mutex_);
        return arena_.allocate(n, align);
    }
    // Single blocks are not given back; the arena frees everything when the resource itself is
    // destroyed.
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

    // Small replies fit in this buffer, so the arena needs no further heap block for them.
    alignas(std::max_align_t) unsigned char first_[1024];
    std::mutex mutex_;
    boost::json::monotonic_resource arena_{first_, sizeof first_};
};

}  // namespace

// Overwrites the text but starts from its existing buffer, so a caller that passes the same string
// again saves allocations. The serializer is per thread for the same reason.
void write_command(std::string& text, std::uint64_t id, const std::string& session, std::string_view method,
                   const Json& params) {
    thread_local json::serializer writer;
    text.clear();
    text += "{\"id\":";
    // The largest 64-bit id has 20 digits, so to_chars cannot run out of room.
    char digits[24];
    text.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, id).ptr - digits));
    text += ",\"method\":";
    platform::json::write_string(method, text);
    text += ",\"params\":";
    writer.reset(&params);
    char chunk[4096];
    while (!writer.done()) text += writer.read(chunk, sizeof chunk);
    // An empty session means the key is left out altogether, not sent as an empty string.
    if (!session.empty()) {
        text += ",\"sessionId\":";
        platform::json::write_string(session, text);
    }
    text += '}';
}

// Tolerates odd shapes: a missing or non-numeric code stays 0, and an error that is not an object
// becomes the message as serialized JSON.
Error reply_error(const json::value& e) {
    int code = 0;
    std::string message;
    std::optional<std::string> data;
    if (e.is_object()) {
        const auto& o = e.as_object();
        if (auto* c = o.if_contains("code")) {
            if (c->is_int64()) code = static_cast<int>(c->as_int64());
            else if (c->is_uint64()) code = static_cast<int>(c->as_uint64());
            else if (c->is_double()) code = static_cast<int>(c->as_double());
        }
        message = text_of(o, "message");
        // A string is taken as it is, without quotes; other kinds are kept as JSON text.
        if (auto* d = o.if_contains("data")) data = d->is_string() ? std::string(d->as_string()) : json::serialize(*d);
    } else {
        message = json::serialize(e);
    }
    return Error::protocol(code, std::move(message), std::move(data));
}

std::optional<std::string> without_lone_surrogates(std::string_view text) {
    auto unit = [&](std::size_t at) -> int {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
        int v = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            const char c = text[k];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    };
    std::optional<std::string> out;
    for (std::size_t i = text.find('\\'); i != std::string_view::npos && i < text.size(); i = text.find('\\', i)) {
        const int u = unit(i);
        if (u < 0xD800 || u > 0xDFFF) {
            // Skipping both characters keeps an escaped backslash followed by ud800 from being
            // read as a surrogate.
            i += 2;  // any other escape, a backslash's included
            continue;
        }
        if (u <= 0xDBFF) {
            const int low = unit(i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 12;
                continue;
            }
        }
        if (!out) out.emplace(text);
        // The replacement is also six characters long, so positions found in the input stay valid
        // in the copy.
        out->replace(i, 6, "\\ufffd");
        i += 6;
    }
    return out;
}

// Finds the id even in text that would not parse. Only a key at depth 1 counts:
// {"a":{"id":1},"id":7} gives 7. A string or negative value yields no digits, and the scan goes
// on.
std::optional<std::uint64_t> top_level_id(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    std::size_t key_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Steps over the escaped character, so \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') {
                in_string = false;
                if (depth != 1 || text.substr(key_start, i - key_start) != "id") continue;
                std::size_t j = i + 1;
                while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
                if (j >= text.size() || text[j] != ':') continue;
                ++j;
                while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
                std::uint64_t id = 0;
                std::size_t digits = 0;
                // Any 19-digit number fits in 64 bits, so the sum cannot overflow.
                for (; j < text.size() && text[j] >= '0' && text[j] <= '9' && digits < 19; ++j, ++digits)
                    id = id * 10 + static_cast<std::uint64_t>(text[j] - '0');
                if (digits > 0) return id;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            key_start = i + 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth <= 0) break;
        }
    }
    return std::nullopt;
}

MessageParser::MessageParser() : parser_(json::storage_ptr(), message_options()) {}

// A small message reuses the memory of the one before, so values from an earlier small parse must
// be gone or copied by now. On failure the result is null and ec is set.
json::value MessageParser::parse(std::string_view text, error_code& ec) {
    if (text.size() <= kPooledMessage) {
        memory_.release();
        parser_.reset(json::storage_ptr(&memory_));
    } else {
        parser_.reset();
    }
    parser_.write(text, ec);
    if (ec) return nullptr;
    return parser_.release();
}

// Comparing storage tells where the value lives: heap values are moved out, pooled ones
// deep-copied to the default heap.
Json MessageParser::kept(Json& o) {
    if (o.storage().get() != &memory_) return std::move(o);
    return Json(o, json::storage_ptr());
}

// Like kept, but a pooled value is copied into one arena of its own, which its parts share by
// reference count, instead of many separate heap blocks.
Json MessageParser::kept_reply(Json& o) {
    if (o.storage().get() != &memory_) return std::move(o);
    return Json(o, json::make_shared_resource<ReplyMemory>());
}

}  // namespace quorvale::platform::cdp::detail
