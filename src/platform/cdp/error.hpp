#pragma once
// Failures of the DevTools client: a browser error reply (Protocol, with its code) or one of
// the client's own (code 0).

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace quorvale::platform::cdp {

struct Error {
    enum class Kind {
        Protocol,      // the browser answered with an error object
        Timeout,       // no answer within the client's own request limit
        Closed,        // the connection is gone ("connection closed")
        SessionEnded,  // the target's session ended ("session detached")
        NotFound,      // unknown target ("Requested value not found.")
        Connect,       // endpoint discovery, TCP, TLS or WebSocket handshake failed
        Launch,        // the browser process could not be started or did not announce itself
        Exited,        // the browser process ended before it announced itself (what it wrote why)
        Decode,        // a frame or reply that does not decode
        Io,            // an operating-system failure (process wait, files)
        Invalid,       // bad input to the client
        Script,        // a script threw (its description, else its text)
        InvalidQuery,  // the browser refused a selector or XPath expression as invalid
        NoValue,       // a result without value ("No value found")
        Navigation,    // Page.navigate gave an errorText (that text)
        Dialog,        // the page shows a JavaScript dialog that holds the call back
        DialogOpened,  // a dialog opened while this input event, script or focus was pending: the page has it
        Crashed,       // the renderer that runs the session's page or frame is gone (crashed or killed)
    };

    Kind kind = Kind::Protocol;
    int code = 0;  // the browser's error code; 0 for the client's own failures
    std::string message;
    std::optional<std::string> data;  // kept, never shown

    static Error protocol(int code, std::string message, std::optional<std::string> data = {}) {
        return Error{Kind::Protocol, code, std::move(message), std::move(data)};
    }
    static Error make(Kind kind, std::string message) { return Error{kind, 0, std::move(message), {}}; }

    // "Error {code}: {message}" for a browser reply, else the message alone.
    std::string display() const {
        if (kind == Kind::Protocol) return "Error " + std::to_string(code) + ": " + message;
        return message;
    }
    // The connection or the session is gone, or the renderer behind the session: no later call
    // on it can be answered either (after a crash, until a navigation starts a new renderer).
    bool ended() const { return kind == Kind::Closed || kind == Kind::SessionEnded || kind == Kind::Crashed; }
    bool operator==(const Error&) const = default;
};

using CdpError = Error;

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(Error::Kind kind, std::string message) {
    return std::unexpected<Error>(Error::make(kind, std::move(message)));
}

// The texts the client's own failures carry.
inline constexpr const char* kConnectionClosed = "connection closed";
inline constexpr const char* kSessionDetached = "session detached";
inline constexpr const char* kTargetNotFound = "Requested value not found.";
inline constexpr const char* kPageRendererGone =
    "the page's renderer process is gone (crashed or killed); a navigation of the tab starts a new one";
inline constexpr const char* kFrameRendererGone =
    "the frame's renderer process is gone (crashed or killed); a navigation of the frame starts a new one";

// What a call that the renderer of a page (or of a frame in another process) would answer gets
// while that renderer is gone.
inline Error renderer_gone_error(bool frame_session) {
    return Error::make(Error::Kind::Crashed, frame_session ? kFrameRendererGone : kPageRendererGone);
}

}  // namespace quorvale::platform::cdp
