#pragma once
// Process-wide settings, the two time-outs and the choice between English and Chinese texts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quorvale {

// A copy of the process-wide settings; readers take a fresh one whenever they need a value.
struct SettingsSnapshot {
    std::optional<std::string> language;  // unset means English
    std::optional<std::filesystem::path> suffixes_list_path;
    double cdp_timeout_secs = 30.0;
    double browser_connect_timeout_secs = 30.0;
    bool none_element_config_flag = false;
    bool raise_on_wait_timeout = false;
    bool cache_page_objects = true;
    std::optional<bool> auto_dialog_answer;  // true = accept, false = dismiss

    bool operator==(const SettingsSnapshot&) const = default;
};

namespace settings {

namespace testing {
class ScopedOverride;
}

using Duration = std::chrono::nanoseconds;

// The single store behind a reader-writer lock. Nothing in the library writes it.
class SettingsStore {
public:
    SettingsSnapshot read() const;
    // The two time-outs as the store holds them now, without a copy of the rest: every command
    // reads one of them.
    double cdp_timeout_secs() const { return cdp_timeout_secs_.load(std::memory_order_relaxed); }
    double browser_connect_timeout_secs() const { return connect_timeout_secs_.load(std::memory_order_relaxed); }

private:
    SettingsStore();
    friend SettingsStore& settings_store();
    friend class testing::ScopedOverride;
    // Under the exclusive lock: the value and the two copies of its time-outs.
    void replace(SettingsSnapshot value);

    mutable std::shared_mutex mutex_;
    SettingsSnapshot value_;
    std::atomic<double> cdp_timeout_secs_;
    std::atomic<double> connect_timeout_secs_;
};

// Created with the defaults on first use (thread-safe), alive for the whole process.
SettingsStore& settings_store();

SettingsSnapshot snapshot();

// The defaults: what the store starts with.
SettingsSnapshot default_settings();

// <build-time data dir>/resources/suffixes.dat
std::filesystem::path default_suffixes_list_path();

// Seconds as a duration: zero unless finite and > 0; saturates at Duration::max().
Duration duration_from_secs(double secs);

Duration cdp_timeout_duration();
Duration browser_connect_timeout_duration();

// Whole milliseconds, rounded down; negative gives 0, saturating at the u64 maximum.
std::uint64_t timeout_duration_millis(Duration d);

// QuorvaleError::Timeout "{label} timed out after {ms} ms" (or its Chinese form).
QuorvaleError timeout_error(std::string_view operation_label, std::uint64_t millis);

// "en", "zh_cn" or none: trimmed, ASCII lower-cased; "cn" and "zh_cn" are Chinese.
std::optional<std::string> normalize_language_code(std::string_view code);

// True when a fresh snapshot's language normalises to "zh_cn".
bool language_is_chinese();

std::string localized_message(std::string_view english, std::string_view chinese);

// Chosen label, then ": " and the untrimmed detail unless the detail is blank after trimming.
std::string localized_error_with_detail(std::string_view english_label, std::string_view chinese_label,
                                        std::string_view detail);

}  // namespace settings
}  // namespace quorvale

#include "messages.hpp"
