#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace dovra {

enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3, Off = 4 };

// The program's diagnostic lines, to standard error. The level comes from "DOVRA_LOG"
// ("error", "warn", "info", "debug" or "off"; warn when unset or unknown).
//
// A line names the operation and the kind or code of what went wrong. It never holds a
// password, token, code verifier, nonce, sealing key, dictated or recognised text, clipboard
// content, e-mail address or file content: pass codes, counts, statuses and error kinds, never
// the values a user or the service handed us.
namespace log {

bool enabled(LogLevel level);
void write(LogLevel level, std::string_view line);
// For tests and the program's options; overrides "DOVRA_LOG".
void setLevel(LogLevel level);
// Where lines go instead of standard error (empty: back to standard error). For tests.
void setSinkForTesting(std::function<void(LogLevel, std::string_view)> sink);
// "error", "warn", "info", "debug", "off"; anything else is nothing.
bool parseLevel(std::string_view text, LogLevel& level);

// The exception being handled, described safely for a log line: our own errors by their type
// and message (which hold kinds and codes only), system errors by their error code, JSON errors
// by their id, anything else by its type alone. Call only inside a catch handler.
std::string currentFailure();

// One line at `level`, formatted only when that level is written.
template <typename... Args>
void line(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level)) write(level, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
    line(LogLevel::Error, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
    line(LogLevel::Warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
    line(LogLevel::Info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
    line(LogLevel::Debug, format, std::forward<Args>(args)...);
}

}  // namespace log

// Runs a best-effort step whose failure changes nothing for the caller (a clean-up, a notice,
// a second copy): any exception is caught and leaves one line at `level` naming `operation`.
// Answers whether the step finished.
template <typename Step>
bool ignoringFailure(std::string_view operation, Step&& step, LogLevel level = LogLevel::Warn) {
    try {
        std::forward<Step>(step)();
        return true;
    } catch (...) {
        if (log::enabled(level))
            log::line(level, "{} failed: {}", operation, log::currentFailure());
        return false;
    }
}

}  // namespace dovra
