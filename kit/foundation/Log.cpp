/*
 * Filters diagnostic lines by a process-wide level and writes them under one lock, to a test sink
 * if one is set or else to a standard error logger created on first use. The level is a separate
 * atomic, so a disabled line takes no lock. write does not check the level itself; callers ask
 * enabled first, as line does.
 */
#include "foundation/Log.hpp"

#include <cxxabi.h>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <typeinfo>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <nlohmann/json.hpp>

namespace dovra::log {
namespace {

struct State {
    std::mutex lock;
    std::shared_ptr<spdlog::logger> logger;
    std::function<void(LogLevel, std::string_view)> sink;
};

State& state() {
    static State shared;
    return shared;
}

LogLevel initialLevel() {
    LogLevel level = LogLevel::Warn;
    // parseLevel leaves level alone for an unknown name, so Warn survives a misspelt value.
    if (const char* text = std::getenv("DOVRA_LOG")) parseLevel(text, level);
    return level;
}

// Read on every call from any thread; a plain atomic keeps the disabled path cheap.
std::atomic<int>& currentLevel() {
    static std::atomic<int> level{static_cast<int>(initialLevel())};
    return level;
}

spdlog::level::level_enum spdlogLevel(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return spdlog::level::err;
        case LogLevel::Warn:
            return spdlog::level::warn;
        case LogLevel::Info:
            return spdlog::level::info;
        case LogLevel::Debug:
            return spdlog::level::debug;
        case LogLevel::Off:
            break;
    }
    return spdlog::level::off;
}

std::string demangled(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer that the caller must free, hence std::free as the
    // deleter.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

bool parseLevel(std::string_view text, LogLevel& level) {
    static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
        {"error", LogLevel::Error}, {"warn", LogLevel::Warn}, {"info", LogLevel::Info},
        {"debug", LogLevel::Debug}, {"off", LogLevel::Off},
    };
    for (const auto& [name, value] : kNames) {
        if (text == name) {
            level = value;
            return true;
        }
    }
    return false;
}

// A larger number means more detail: at Info (2), Warn (1) passes and Debug (3) does not. Off is
// 4, so without its own test a current level of Off would let every line through.
bool enabled(LogLevel level) {
    const int current = currentLevel().load();
    return level != LogLevel::Off && current != static_cast<int>(LogLevel::Off) &&
           static_cast<int>(level) <= current;
}

void setLevel(LogLevel level) { currentLevel().store(static_cast<int>(level)); }

void setSinkForTesting(std::function<void(LogLevel, std::string_view)> sink) {
    std::lock_guard guard(state().lock);
    state().sink = std::move(sink);
}

void write(LogLevel level, std::string_view line) {
    State& shared = state();
    // Held during the sink call too, so a sink must not call write or setSinkForTesting: the mutex
    // is not recursive.
    std::lock_guard guard(shared.lock);
    if (shared.sink) {
        shared.sink(level, line);
        return;
    }
    if (!shared.logger) {
        shared.logger = std::make_shared<spdlog::logger>(
            "dovra", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        shared.logger->set_pattern("%Y-%m-%d %H:%M:%S.%e dovra[%P] %l: %v");
        // Levels are filtered by enabled; spdlog's default threshold of info would drop Debug
        // lines.
        shared.logger->set_level(spdlog::level::trace);
    }
    // Passed as an argument so that braces in the line are not read as a format.
    shared.logger->log(spdlogLevel(level), "{}", line);
}

std::string currentFailure() {
    try {
        // Rethrows the exception being handled to sort it by type; the std::exception handler must
        // stay below the JSON and system ones, which derive from it.
        throw;
    } catch (const nlohmann::json::exception& error) {
        // Its message quotes the input it could not read.
        return "JSON error " + std::to_string(error.id);
    } catch (const std::system_error& error) {
        // Its message may name paths; the code says what happened.
        return demangled(typeid(error)) + " " + error.code().category().name() + ":" +
               std::to_string(error.code().value()) + " (" + error.code().message() + ")";
    } catch (const std::exception& error) {
        std::string type = demangled(typeid(error));
        if (type.starts_with("dovra::")) return type + ": " + error.what();
        return type;
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type != nullptr ? demangled(*type) : std::string("unknown exception");
    }
}

}  // namespace dovra::log
