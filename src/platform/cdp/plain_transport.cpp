#include "platform/cdp/net.hpp"
#include "platform/cdp/transport_kinds.hpp"
#include "platform/runtime/fork.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/sha.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace quorvale::platform::cdp::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The most a thread keeps of the buffer it frames commands in.
constexpr std::size_t kKeptBuffer = 256 * 1024;

enum Opcode : unsigned { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A frame as the plain transport writes it.
std::string plain_frame(MaskKeys& keys, unsigned opcode, std::string_view payload) {
    std::string out;
    append_masked_frame(out, opcode, payload, keys.next());
    return out;
}

// Whoever holds the connection's reader role reads: the I/O thread, which waits on a set of its
// own (the socket while it may read, and a wake-up), or a caller blocked on a command, which
// watches the socket on its own loop. So the I/O thread never wakes for data a caller reads.
class PlainTransport final : public Transport, public DirectReader, public std::enable_shared_from_this<PlainTransport> {
public:
    // `fd`: the connected socket after its handshake; `leftover`: what came after the handshake;
    // `loop_set` and `wake`: the I/O thread's epoll set and eventfd, this object's from now on.
    PlainTransport(runtime::Executor io, int fd, int loop_set, int wake, std::string leftover)
        : io_(io), socket_(std::make_shared<SocketHandle>(fd)), fd_(fd), loop_set_(loop_set), wake_(wake),
          loop_watch_(std::in_place, io, loop_set) {
        rbuf_.assign(leftover.begin(), leftover.end());
        rend_ = rbuf_.size();
        watch(wake_);
        watch(fd_);
        in_loop_set_ = true;
    }
    ~PlainTransport() override {
        // A loop that still watches the socket keeps it open: the connection ends here all the same.
        if (!inherited() && socket_) {
            ::shutdown(fd_, SHUT_RDWR);
            socket_->end();
        }
        if (const int wake = wake_.exchange(-1); wake >= 0) ::close(wake);
    }

    bool let_go_of_loop() override {
        if (inherited()) return false;
        {
            std::lock_guard lock(mutex_);
            if (!closed_) return false;
        }
        loop_watch_.reset();  // closes the loop's set
        if (const int wake = wake_.exchange(-1); wake >= 0) ::close(wake);
        // The last share of the socket, now that every caller's loop let go of it at the close.
        socket_.reset();
        return true;
    }

    bool send(std::string_view payload, std::uint64_t token) override {
        if (inherited()) return false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            if (busy_) {
                queue_.push_back(Out{plain_frame(keys_, kText, payload), 0, token});
                return true;
            }
            busy_ = true;
        }
        // The writer is this thread's: the frame is built in the thread's own buffer and written
        // from there; only what the socket does not take at once is copied.
        thread_local std::string frame;
        frame.clear();
        append_masked_frame(frame, kText, payload, keys_.next());
        std::size_t offset = 0;
        const int err = write_some(frame, offset);
        if (err == 0) notify(token);
        else if (err == EAGAIN || err == EWOULDBLOCK) park(Out{frame.substr(offset), 0, token});
        // A large command's buffer is not kept for the thread's life.
        if (frame.capacity() > kKeptBuffer) frame = std::string();
        if (err == 0) finish_writing();
        else if (err != EAGAIN && err != EWOULDBLOCK) close();
        return true;
    }

    void on_written(std::function<void(std::uint64_t)> sink) override { written_ = std::move(sink); }

    void close() override {
        if (inherited()) return;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            queue_.clear();
        }
        // Whoever reads sees the end. The descriptor itself stays until this object and every
        // loop that watches it have gone, so no write or watch ever reaches a reused number.
        ::shutdown(fd_, SHUT_RDWR);
        socket_->end();
        nudge();
    }

    // The I/O thread's read (open's start-up, and the receive loop of a connection that no
    // caller reads for).
    Task<std::optional<std::string_view>> read() override {
        std::optional<std::string_view> out;
        for (;;) {
            out = buffered();
            if (out || ended_) break;
            const Fill got = fill();
            if (got == Fill::Data) continue;
            if (got == Fill::Ended || !co_await loop_wait()) break;
        }
        co_return out;
    }

    DirectReader* direct() override { return this; }

    // ---- the reader role's holder only

    std::optional<std::string_view> buffered() override {
        rbegin_ += consumed_;
        consumed_ = 0;
        std::optional<std::string_view> out;
        bool ended = false;
        while (!out && !ended && !ended_) {
            const auto frame = parse();
            if (frame.error) {
                ended = true;
                break;
            }
            if (!frame.complete) {
                needed_ = frame.needed;
                break;
            }
            const std::string_view payload(rbuf_.data() + rbegin_ + frame.header, frame.length);
            const std::size_t total = frame.header + frame.length;
            switch (frame.opcode) {
                case kPing:
                    enqueue(Out{plain_frame(keys_, kPong, payload), 0, 0, true});
                    rbegin_ += total;
                    break;
                case kPong:
                    rbegin_ += total;
                    break;
                case kClose:
                    // Echo the status code, then end.
                    enqueue(Out{plain_frame(keys_, kClose, payload.substr(0, std::min<std::size_t>(2, payload.size()))), 0, 0});
                    ended = true;
                    break;
                case kText:
                case kBinary:
                    if (in_message_) {
                        ended = true;
                        break;
                    }
                    if (frame.fin) {
                        consumed_ = total;
                        out = payload;
                        break;
                    }
                    message_.assign(payload);
                    in_message_ = true;
                    rbegin_ += total;
                    break;
                case kContinuation:
                    if (!in_message_ || message_.size() + payload.size() > kMessageMax) {
                        ended = true;
                        break;
                    }
                    message_.append(payload);
                    rbegin_ += total;
                    if (frame.fin) {
                        in_message_ = false;
                        out = std::string_view(message_);
                    }
                    break;
                default:
                    ended = true;
                    break;
            }
        }
        if (ended) end();
        return out;
    }

    bool ended() const override { return ended_; }

    bool has_buffered() const override { return rend_ > rbegin_ + consumed_; }

    Fill fill() override {
        if (ended_) return Fill::Ended;
        rbegin_ += consumed_;
        consumed_ = 0;
        // Whole messages were handed out before, so what moves here is a partial frame.
        if (rbegin_ > 0) {
            std::memmove(rbuf_.data(), rbuf_.data() + rbegin_, rend_ - rbegin_);
            rend_ -= rbegin_;
            rbegin_ = 0;
        }
        constexpr std::size_t kBase = 64 * 1024;
        const std::size_t want = std::max(needed_, kBase);
        if (rbuf_.size() < kBase) {
            rbuf_.resize(kBase);
        } else if (rbuf_.size() < want) {
            // Grown with what arrives, not to what a header claims: a header alone (any length
            // up to the message limit) must not take memory its sender never fills.
            if (rend_ == rbuf_.size()) rbuf_.resize(std::min(want, 2 * rbuf_.size()));
        } else if (rbuf_.size() > 16 * kBase && want < rbuf_.size() / 4) {
            rbuf_.resize(std::max(want, rend_));  // after a huge message
            rbuf_.shrink_to_fit();
        }
        for (;;) {
            const ssize_t n = ::recv(fd_, rbuf_.data() + rend_, rbuf_.size() - rend_, MSG_DONTWAIT);
            if (n > 0) {
                rend_ += static_cast<std::size_t>(n);
                return Fill::Data;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fill::Empty;
            end();
            return Fill::Ended;
        }
    }

    std::shared_ptr<const SocketHandle> socket() const override { return socket_; }

    // The socket stays in the set; only what it is watched for changes. A change of events is
    // much cheaper than taking it out and adding it again: an add to a set that another poller
    // watches checks the whole nesting under a lock the kernel shares with every process. Off,
    // the kernel still reports an error or a hang-up, but edge-triggered: once, not on every wait.
    void loop_watches(bool on) override {
        if (on == in_loop_set_ || !loop_watch_) return;
        epoll_event ev{};
        ev.events = on ? EPOLLIN : EPOLLET;
        ev.data.fd = fd_;
        (void)::epoll_ctl(loop_set_, EPOLL_CTL_MOD, fd_, &ev);
        in_loop_set_ = on;
    }

    void nudge() override {
        const int wake = wake_.load();
        if (wake < 0) return;
        const std::uint64_t one = 1;
        ssize_t ignored = ::write(wake, &one, sizeof one);
        (void)ignored;
    }

    Task<bool> loop_wait() override {
        if (!loop_watch_) co_return false;
        auto [ec] = co_await loop_watch_->async_wait(asio::posix::descriptor_base::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
        // What woke the set is looked at by the caller; the set's and the eventfd's readiness
        // are taken here, so that the next wait waits for what comes next.
        epoll_event events[2];
        (void)::epoll_wait(loop_set_, events, 2, 0);
        std::uint64_t count = 0;
        ssize_t ignored = ::read(wake_.load(), &count, sizeof count);
        (void)ignored;
        co_return !ec && !closed();
    }

private:
    struct Frame {
        bool complete = false;
        bool error = false;
        bool fin = false;
        unsigned opcode = 0;
        std::size_t header = 0;
        std::size_t length = 0;
        std::size_t needed = 2;  // bytes from rbegin_ the frame needs, when incomplete
    };

    // The frame at rbegin_, as far as the buffer holds it.
    Frame parse() const {
        Frame f;
        const std::size_t have = rend_ - rbegin_;
        const auto* p = reinterpret_cast<const unsigned char*>(rbuf_.data() + rbegin_);
        if (have < 2) return f;
        f.fin = (p[0] & 0x80) != 0;
        f.opcode = p[0] & 0x0F;
        const bool masked = (p[1] & 0x80) != 0;
        std::uint64_t len = p[1] & 0x7F;
        std::size_t header = 2;
        if (len == 126) header = 4;
        if (len == 127) header = 10;
        if (have < header) {
            f.needed = header;
            return f;
        }
        if (len == 126) {
            len = (std::uint64_t(p[2]) << 8) | p[3];
        } else if (len == 127) {
            len = 0;
            for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
        }
        // A server never masks; reserved bits unset; control frames short and whole.
        if (masked || (p[0] & 0x70) != 0 || len > kMessageMax || (f.opcode >= 8 && (len > 125 || !f.fin))) {
            f.error = true;
            return f;
        }
        f.header = header;
        f.length = static_cast<std::size_t>(len);
        f.needed = header + f.length;
        f.complete = have >= f.needed;
        return f;
    }

    // The connection is over for whoever reads.
    void end() {
        ended_ = true;
        close();
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    void watch(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        (void)::epoll_ctl(loop_set_, EPOLL_CTL_ADD, fd, &ev);
    }

    bool enqueue(Out out) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            if (busy_) {
                // A pong still waiting answers for the newer ping instead: a peer that pings
                // without reading would otherwise grow the queue without bound. A frame parked
                // while the socket was full is back at the front with part of it on the wire:
                // that one is finished as it began.
                if (out.pong)
                    for (auto& queued : queue_)
                        if (queued.pong && queued.offset == 0) {
                            queued.frame = std::move(out.frame);
                            return true;
                        }
                queue_.push_back(std::move(out));
                return true;
            }
            busy_ = true;
        }
        drain(std::move(out));
        return true;
    }

    // Writes what the socket takes at once from `offset` on: 0 once all is written, else errno.
    int write_some(std::string_view data, std::size_t& offset) {
        while (offset < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + offset, data.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                offset += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return n < 0 ? errno : EPIPE;
            }
        }
        return 0;
    }

    void notify(std::uint64_t token) {
        if (token != 0 && written_) written_(token);
    }

    // The rest of a frame the socket is too full for: finished on the I/O thread once the
    // socket takes more; the writer stays held.
    void park(Out rest) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            queue_.push_front(std::move(rest));
            // Under the lock: a transport closed meanwhile may let go of the loop right after.
            asio::post(io_, [self = shared_from_this()] { self->wait_writable(); });
        }
    }

    // The writer passes on to the frames queued meanwhile, or is let go.
    void finish_writing() {
        Out next;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || closed_) {
                busy_ = false;
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        drain(std::move(next));
    }

    // The writer: this thread holds it until the queue is empty or the socket is full.
    void drain(Out cur) {
        for (;;) {
            const int err = write_some(cur.frame, cur.offset);
            if (err == EAGAIN || err == EWOULDBLOCK) {
                park(std::move(cur));
                return;
            }
            if (err != 0) {
                close();
                return;
            }
            notify(cur.token);
            std::lock_guard lock(mutex_);
            if (queue_.empty() || closed_) {
                busy_ = false;
                return;
            }
            cur = std::move(queue_.front());
            queue_.pop_front();
        }
    }

    // I/O thread. Through a descriptor of its own, there only while the socket is full.
    void wait_writable() {
        const int fd = ::dup(fd_);
        if (fd < 0) {
            close();
            return;
        }
        auto watch = std::make_shared<asio::posix::stream_descriptor>(io_, fd);
        watch->async_wait(asio::posix::descriptor_base::wait_write, [self = shared_from_this(), watch](error_code ec) {
            Out next;
            {
                std::lock_guard lock(self->mutex_);
                if (ec || self->closed_ || self->queue_.empty()) return;
                next = std::move(self->queue_.front());
                self->queue_.pop_front();
            }
            self->drain(std::move(next));
        });
    }

    // A forked child shares the socket with its parent: not a byte of it, nor a shutdown, is
    // the child's. (The TLS transport leaves all to the I/O thread, which a child has not.)
    bool inherited() const { return generation_ != runtime::fork_generation(); }

    runtime::Executor io_;
    std::shared_ptr<const SocketHandle> socket_;  // none once let go of
    const int fd_;  // socket_'s
    const int loop_set_;  // owned by loop_watch_
    std::atomic<int> wake_;
    MaskKeys keys_;
    std::function<void(std::uint64_t)> written_;  // set before the first send
    const std::uint32_t generation_ = runtime::fork_generation();

    std::mutex mutex_;  // the writer's state
    bool closed_ = false;
    bool busy_ = false;  // someone holds the writer
    std::deque<Out> queue_;

    // The I/O thread's wait.
    std::optional<asio::posix::stream_descriptor> loop_watch_;
    bool in_loop_set_ = false;  // under the connection's reader lock

    // Reading: the reader role's holder only.
    std::vector<char> rbuf_;
    std::size_t rbegin_ = 0, rend_ = 0, consumed_ = 0, needed_ = 2;
    std::string message_;
    bool in_message_ = false;
    bool ended_ = false;
};

}  // namespace

Task<Result<std::shared_ptr<Transport>>> connect_plain(runtime::Executor io, const EndpointUrl& u) {
    auto results = co_await resolve(u);
    if (!results) co_return std::unexpected(results.error());
    tcp::socket socket(io);
    const error_code ec = co_await connect_any(socket, *results);
    if (ec) co_return fail(Error::Kind::Connect, "cannot connect to " + u.host_header + ": " + ec.message());
    error_code opt;
    socket.set_option(tcp::no_delay(true), opt);

    unsigned char nonce[16];
    random_bytes(nonce, sizeof nonce);
    const std::string key = base64(nonce, sizeof nonce);
    const std::string request = "GET " + u.target + " HTTP/1.1\r\nHost: " + u.host_header +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const auto failed = [&](const std::string& why) {
        return fail(Error::Kind::Connect, "WebSocket handshake with " + u.host_header + " failed: " + why);
    };
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return failed(wec.message());
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(false);
    auto [rec, rn] = co_await http::async_read_header(socket, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return failed(rec.message());
    const auto& res = parser.get();
    if (res.result() != http::status::switching_protocols)
        co_return failed("HTTP " + std::to_string(res.result_int()) + " " + std::string(res.reason()));
    const std::string guid = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(guid.data()), guid.size(), digest);
    if (std::string(res[http::field::sec_websocket_accept]) != base64(digest, sizeof digest))
        co_return failed("bad Sec-WebSocket-Accept");
    const auto rest = buf.cdata();
    std::string leftover(static_cast<const char*>(rest.data()), rest.size());
    const int loop_set = ::epoll_create1(EPOLL_CLOEXEC);
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (loop_set < 0 || wake < 0) {
        const int err = errno;
        if (loop_set >= 0) ::close(loop_set);
        if (wake >= 0) ::close(wake);
        co_return failed(std::strerror(err));
    }
    // The socket leaves the I/O thread's own loop: the transport watches it as its reader does.
    error_code released;
    const int fd = socket.release(released);
    co_return std::shared_ptr<Transport>(
        std::make_shared<PlainTransport>(std::move(io), fd, loop_set, wake, std::move(leftover)));
}

MaskKeys::MaskKeys() { reseed(runtime::fork_generation()); }

void MaskKeys::reseed(std::uint64_t epoch) {
    std::uint64_t seed = 0;
    random_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
    seed_.store(seed, std::memory_order_relaxed);
    epoch_.store(epoch, std::memory_order_relaxed);
}

std::uint32_t MaskKeys::next() {
    // A forked child's generator starts anew, so that it never repeats its parent's keys.
    if (const std::uint64_t epoch = runtime::fork_generation(); epoch != epoch_.load(std::memory_order_relaxed))
        reseed(epoch);
    const std::uint64_t n = count_.fetch_add(1, std::memory_order_relaxed);
    return static_cast<std::uint32_t>(mix(seed_.load(std::memory_order_relaxed) + n * 0x9E3779B97F4A7C15ull) >> 32);
}

void append_masked_frame(std::string& out, unsigned opcode, std::string_view payload, std::uint32_t mask) {
    unsigned char key[4];
    std::memcpy(key, &mask, sizeof key);
    const std::size_t len = payload.size();
    out.reserve(out.size() + len + 14);
    out.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
    if (len < 126) {
        out.push_back(static_cast<char>(0x80 | len));
    } else if (len <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(len >> 8));
        out.push_back(static_cast<char>(len & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((std::uint64_t(len) >> shift) & 0xFF));
    }
    out.append(reinterpret_cast<const char*>(key), sizeof key);
    const std::size_t start = out.size();
    out.append(payload);
    char* data = out.data() + start;
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 3]);
}

}  // namespace quorvale::platform::cdp::detail
