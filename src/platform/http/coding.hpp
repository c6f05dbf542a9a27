#pragma once
// Undoing a response's Content-Encoding as its body arrives. The decoder knows where each coded
// stream ends, so a body cut short inside one (which the connection's own framing cannot see
// when it counts the coded bytes) is told apart from a whole one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvale::platform::http {

class BodyDecoder {
public:
    // Takes one decoded piece; false stops the decoding.
    using Output = std::function<bool(std::string_view)>;

    // A decoder for the codings of a Content-Encoding value (every value of the header, in
    // order), or none when there is nothing to undo: no coding, only identity, or a coding it
    // does not know (the body is then kept as it came).
    static std::unique_ptr<BodyDecoder> for_header_values(const std::vector<std::string>& values);

    ~BodyDecoder();
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    // The next coded bytes; false when they are not what the coding says, or when `out` said
    // stop (error() is then empty).
    bool feed(std::string_view bytes, const Output& out);
    // After the last byte: false when a coded stream has not reached its end.
    bool finish();
    // What went wrong, for the caller's message.
    const std::string& error() const { return error_; }

    struct Stage;

private:
    explicit BodyDecoder(std::vector<std::unique_ptr<Stage>> stages);
    bool push(std::size_t stage, std::string_view bytes, const Output& out);

    std::vector<std::unique_ptr<Stage>> stages_;  // in the order the bytes pass through them
    std::string error_;
    std::uint64_t coded_ = 0, decoded_ = 0;  // bytes in, bytes out
};

}  // namespace quorvale::platform::http
