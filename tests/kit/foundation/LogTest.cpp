// The logger's levels, its safe description of failures, and best-effort steps.

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

#include "foundation/Log.hpp"
#include "platform/APIError.hpp"

namespace dovra {
namespace {

// Lines written while it lives, at the given level; the logger goes back to standard error
// and its default level afterwards.
class CapturedLog {
public:
    // The sink keeps a pointer to this object, so the object has to stay where it is while the
    // sink is installed. Each line is copied into a string because the sink is only handed a view.
    explicit CapturedLog(LogLevel level) {
        log::setLevel(level);
        log::setSinkForTesting([this](LogLevel at, std::string_view line) {
            lines.emplace_back(at, std::string(line));
        });
    }
    // The sink goes first: its lambda writes into lines, which is destroyed right after this body.
    ~CapturedLog() {
        log::setSinkForTesting(nullptr);
        log::setLevel(LogLevel::Warn);
    }
    std::vector<std::pair<LogLevel, std::string>> lines;
};

// Names match exactly and in lower case. Upper case, empty and unknown names are refused through
// the return value, and the level is compared only for names that were accepted.
TEST(LogTest, LevelNames) {
    const std::vector<std::pair<std::string, std::optional<LogLevel>>> cases = {
        {"error", LogLevel::Error}, {"warn", LogLevel::Warn},  {"info", LogLevel::Info},
        {"debug", LogLevel::Debug}, {"off", LogLevel::Off},    {"DEBUG", std::nullopt},
        {"", std::nullopt},         {"verbose", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        LogLevel level = LogLevel::Warn;
        EXPECT_EQ(log::parseLevel(text, level), expected.has_value()) << text;
        if (expected) {
            EXPECT_EQ(level, *expected) << text;
        }
    }
}

TEST(LogTest, OnlyLinesAtOrAboveTheLevelAreWritten) {
    CapturedLog captured(LogLevel::Info);
    log::debug("hidden {}", 1);
    log::info("shown {}", 2);
    log::error("shown {}", 3);
    ASSERT_EQ(captured.lines.size(), 2u);
    EXPECT_EQ(captured.lines[0].second, "shown 2");
    EXPECT_EQ(captured.lines[1].first, LogLevel::Error);

    // Off ranks above every real level, so even an error is held back and the count stays at 2.
    log::setLevel(LogLevel::Off);
    log::error("never");
    EXPECT_EQ(captured.lines.size(), 2u);
}

// currentFailure takes no argument and works from the exception being handled, so it has to be
// called inside the catch block. The fixed text at the end tells a thrower that did not throw from
// one that was described.
template <class Throw>
std::string describe(Throw thrower) {
    try {
        thrower();
    } catch (...) {
        return log::currentFailure();
    }
    return "nothing thrown";
}

TEST(LogTest, FailuresAreDescribedWithoutTheirInput) {
    // A JSON parse error quotes what it read; only its id may reach a line.
    const std::string secret = "{\"password\": \"hunter2\"";
    // The text has no closing brace, so parse throws before size() is reached.
    const std::string json =
        describe([&] { static_cast<void>(nlohmann::json::parse(secret).size()); });
    EXPECT_EQ(json, "JSON error 101");

    // A filesystem_error carries its paths in its message. The line must therefore be built from
    // the error code, as category and number, here 28 for a full device, while the path stays out.
    const std::string system = describe([] {
        throw std::filesystem::filesystem_error(
            "cannot open", "/home/ann@example.com/x",
            std::make_error_code(std::errc::no_space_on_device));
    });
    EXPECT_NE(system.find("generic:28"), std::string::npos) << system;
    EXPECT_EQ(system.find("ann@example.com"), std::string::npos) << system;

    // The program's own error type is the exception to naming only the type: its status and its
    // short code are written as well.
    EXPECT_EQ(describe([] { throw APIError(503, "request_failed"); }),
              "dovra::APIError: APIError 503 request_failed");
    // Someone else's message may hold anything: only its type is named.
    EXPECT_EQ(describe([] { throw std::runtime_error("token abc123"); }), "std::runtime_error");
    // A thrown value need not derive from std::exception, and its type is still named.
    EXPECT_EQ(describe([] { throw 42; }), "int");
}

// The return value says whether the step finished. A throw goes no further than ignoringFailure,
// which turns it into one warning made of the step's name, " failed: " and the description from
// currentFailure.
TEST(LogTest, IgnoringFailureRunsTheStepAndLogsItsFailure) {
    CapturedLog captured(LogLevel::Debug);
    int runs = 0;
    EXPECT_TRUE(ignoringFailure("tidying up", [&] { ++runs; }));
    EXPECT_FALSE(ignoringFailure("removing the copy", [&] {
        ++runs;
        throw APIError(0, "network");
    }));
    EXPECT_EQ(runs, 2);
    // The capture is at Debug, so a line about the successful step would show up here too.
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0].first, LogLevel::Warn);
    EXPECT_EQ(captured.lines[0].second,
              "removing the copy failed: dovra::APIError: APIError 0 network");
}

}  // namespace
}  // namespace dovra
