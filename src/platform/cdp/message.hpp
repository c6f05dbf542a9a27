#pragma once
// DevTools messages as text: a command written out, and a message read in, parsed into memory
// that is reused from one message to the next, with what outlives it copied out.

#include "platform/cdp/error.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvale::platform::cdp::detail {

using Json = boost::json::object;

// The command's text into `text`: {"id":..,"method":..,"params":..[,"sessionId":..]}.
void write_command(std::string& text, std::uint64_t id, const std::string& session, std::string_view method,
                   const Json& params);

// A browser error reply as an Error ("Error {code}: {message}").
Error reply_error(const boost::json::value& error);

// The browser writes a lone UTF-16 surrogate of a page's string (a text cut inside an emoji) as
// a \u escape that no JSON parser takes. The text with each such escape made U+FFFD, as the
// page's own UTF-8 encoders do, or nothing when it holds none. Escapes keep their length.
std::optional<std::string> without_lone_surrogates(std::string_view text);

// The "id" member at the top level of a message that does not decode, so that its caller
// fails at once instead of waiting out its time-out. Skips strings and nested values.
std::optional<std::uint64_t> top_level_id(std::string_view text);

// The reader's parser and the memory a small message is parsed into, reused from one message
// to the next: what outlives the message (a reply's result, an event's params for its
// subscribers) is copied out of it. Used by whoever reads, one at a time.
class MessageParser {
public:
    MessageParser();
    MessageParser(const MessageParser&) = delete;
    MessageParser& operator=(const MessageParser&) = delete;

    // The message, valid until the next parse; null with `ec` set when it does not parse.
    boost::json::value parse(std::string_view text, boost::system::error_code& ec);
    // What of a parsed message outlives it: owned by the heap.
    Json kept(Json& o);
    // A reply's result, which goes to one caller: in memory of its own, one block for a small
    // one instead of a block per member and string.
    Json kept_reply(Json& o);

private:
    alignas(std::max_align_t) unsigned char buffer_[64 * 1024];
    boost::json::monotonic_resource memory_{buffer_, sizeof buffer_};
    boost::json::parser parser_;
};

}  // namespace quorvale::platform::cdp::detail
