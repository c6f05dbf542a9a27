#pragma once
// Deadlines on the monotonic clock.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace quorvale::platform::runtime {

// A count of milliseconds as a duration, saturating: a count past its range is the longest one
// it holds, not a negative one.
inline std::chrono::milliseconds milliseconds_saturating(std::uint64_t ms) {
    constexpr auto top = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, top)));
}

// A point on the monotonic clock, or none. Building one never overflows: a duration too large
// for the clock means no deadline; a negative or NaN one means "now".
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    Deadline() = default;  // no deadline
    static Deadline never() { return {}; }
    static Deadline at(Clock::time_point t) {
        Deadline d;
        d.at_ = t;
        return d;
    }
    template <class Rep, class Period>
    static Deadline after(std::chrono::duration<Rep, Period> d) {
        const auto now = Clock::now();
        if constexpr (std::is_floating_point_v<Rep>) {
            if (!(d.count() == d.count())) return at(now);  // NaN
        }
        if (d <= std::chrono::duration<Rep, Period>::zero()) return at(now);
        using Wide = std::chrono::duration<long double, std::nano>;
        const Wide room = std::chrono::duration_cast<Wide>(Clock::time_point::max() - now);
        if (std::chrono::duration_cast<Wide>(d) >= room) return never();
        return at(now + std::chrono::duration_cast<Clock::duration>(d));
    }
    static Deadline after_ms(std::uint64_t ms) {
        constexpr std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX / 1000000);
        if (ms >= limit) return never();
        return after(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
    }

    bool is_never() const { return !at_.has_value(); }
    bool expired() const { return at_ && Clock::now() >= *at_; }
    const std::optional<Clock::time_point>& time_point() const { return at_; }
    // Time left: zero once expired, Clock::duration::max() without deadline.
    Clock::duration remaining() const {
        if (!at_) return Clock::duration::max();
        const auto now = Clock::now();
        return now >= *at_ ? Clock::duration::zero() : *at_ - now;
    }
    // The earlier of two deadlines.
    Deadline min(const Deadline& other) const {
        if (is_never()) return other;
        if (other.is_never()) return *this;
        return *at_ <= *other.at_ ? *this : other;
    }

private:
    std::optional<Clock::time_point> at_;
};

}  // namespace quorvale::platform::runtime
