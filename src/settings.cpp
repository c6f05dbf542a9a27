/*
 * Keeps one process-wide settings value behind a reader-writer lock and mirrors its two time-outs
 * in atomics, so that a time-out is read without the lock. The message helpers take a fresh
 * snapshot on each call to choose between English and Chinese. A test override swaps the whole
 * value under the exclusive lock and puts the old one back when it goes.
 */
#include "settings.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/text/unicode.hpp"
#include "settings_testing.hpp"

namespace quorvale::settings {

namespace text = platform::text;

SettingsSnapshot default_settings() {
    SettingsSnapshot s;
    s.suffixes_list_path = default_suffixes_list_path();
    return s;
}

// value_ is declared before the two atomics and so is initialised first; they copy their start
// values from it.
SettingsStore::SettingsStore()
    : value_(default_settings()),
      cdp_timeout_secs_(value_.cdp_timeout_secs),
      connect_timeout_secs_(value_.browser_connect_timeout_secs) {}

// Takes no lock itself: the caller must hold mutex_ exclusively. The atomics are stored after the
// value, so a lock-free reader may briefly see an old time-out.
void SettingsStore::replace(SettingsSnapshot value) {
    value_ = std::move(value);
    cdp_timeout_secs_.store(value_.cdp_timeout_secs, std::memory_order_relaxed);
    connect_timeout_secs_.store(value_.browser_connect_timeout_secs, std::memory_order_relaxed);
}

SettingsSnapshot SettingsStore::read() const {
    std::shared_lock lock(mutex_);
    return value_;
}

SettingsStore& settings_store() {
    // Function-local static: created once even when several threads ask first.
    static SettingsStore store;
    return store;
}

SettingsSnapshot snapshot() { return settings_store().read(); }

std::filesystem::path default_suffixes_list_path() {
    return std::filesystem::path(QUORVALE_DATA_DIR) / "resources" / "suffixes.dat";
}

Duration duration_from_secs(double secs) {
    // NaN and both infinities give zero, as negative seconds do; an infinite time-out does not
    // become the longest one.
    if (!std::isfinite(secs) || !(secs > 0.0)) return Duration::zero();
    const double nanos = secs * 1e9;
    // Doubles at or above 2^63 do not fit; clamp them.
    if (nanos >= 9223372036854775808.0) return Duration::max();
    // 0.5 s gives 500,000,000 ns; 1e10 s would be 1e19 ns and was clamped above.
    return Duration(static_cast<Duration::rep>(nanos));
}

Duration cdp_timeout_duration() { return duration_from_secs(settings_store().cdp_timeout_secs()); }

Duration browser_connect_timeout_duration() { return duration_from_secs(settings_store().browser_connect_timeout_secs()); }

std::uint64_t timeout_duration_millis(Duration d) {
    if (d.count() <= 0) return 0;
    // A nanosecond count always fits: at most about 9.2e12 ms.
    return static_cast<std::uint64_t>(d.count()) / 1'000'000u;
}

QuorvaleError timeout_error(std::string_view operation_label, std::uint64_t millis) {
    return QuorvaleError::Timeout(
        localized_fill("{} timed out after {} ms", "{} 等待超时（{} ms）", {operation_label, millis}));
}

// " CN " is trimmed and lower-cased to "cn", which gives "zh_cn"; "zh-cn" with a hyphen matches
// nothing and gives none.
std::optional<std::string> normalize_language_code(std::string_view code) {
    auto t = text::trim(code);
    if (t.empty()) return std::nullopt;
    auto lower = text::ascii_lower(t);
    if (lower == "en") return std::string("en");
    if (lower == "cn" || lower == "zh_cn") return std::string("zh_cn");
    return std::nullopt;
}

bool language_is_chinese() {
    auto s = snapshot();
    if (!s.language) return false;
    auto code = normalize_language_code(*s.language);
    return code && *code == "zh_cn";
}

std::string localized_message(std::string_view english, std::string_view chinese) {
    return std::string(language_is_chinese() ? chinese : english);
}

std::string localized_error_with_detail(std::string_view english_label, std::string_view chinese_label,
                                        std::string_view detail) {
    std::string out = localized_message(english_label, chinese_label);
    if (!text::is_blank(detail)) {
        out += ": ";
        out += detail;
    }
    return out;
}

namespace testing {

ScopedOverride::ScopedOverride(SettingsSnapshot replacement) {
    auto& store = settings_store();
    std::unique_lock lock(store.mutex_);
    previous_ = store.value_;
    store.replace(std::move(replacement));
}

// `change` runs under the exclusive lock, so it must not call snapshot() or the message helpers,
// which lock the same mutex. It edits a copy: if it throws, the store is unchanged.
ScopedOverride::ScopedOverride(const std::function<void(SettingsSnapshot&)>& change) {
    auto& store = settings_store();
    std::unique_lock lock(store.mutex_);
    previous_ = store.value_;
    SettingsSnapshot changed = store.value_;
    change(changed);
    store.replace(std::move(changed));
}

// Nested overrides must end in reverse order, since each puts back the value it found.
ScopedOverride::~ScopedOverride() {
    auto& store = settings_store();
    std::unique_lock lock(store.mutex_);
    store.replace(std::move(previous_));
}

}  // namespace testing

}  // namespace quorvale::settings
