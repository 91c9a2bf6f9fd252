/*
 * Turns the bytes of a browser's redirect into the listener's next move: wait, hang up, refuse, or
 * end the attempt with a code or an error. The reader keeps nothing between calls, so each call
 * parses again from the first byte received.
 */
#include "auth/LoopbackReceiver.hpp"

#include <utility>
#include <vector>

#include "auth/AuthError.hpp"
#include "auth/GoogleOAuth.hpp"
#include "foundation/Utf8.hpp"

namespace dovra {
namespace {

constexpr std::size_t kMaximumRequestLine = 16384;

LoopbackListener::Settings settings() {
    return {8192, "google_failed", "auth.google_failed", "google_timeout", "auth.google_timeout"};
}

}  // namespace

LoopbackReceiver::LoopbackReceiver(std::string expectedState, std::string_view pageText,
                                   std::shared_ptr<const Clock> clock)
    : LoopbackListener(settings(), std::move(expectedState), pageText, &readRequest,
                       std::move(clock)) {}

LoopbackListener::Verdict LoopbackReceiver::readRequest(std::string_view received,
                                                        const std::string& expectedState) {
    using Verdict = LoopbackListener::Verdict;
    // A refusal does not end the attempt, so a stray request cannot use up the one sign-in being
    // waited for.
    const Verdict refuse{Verdict::Kind::refuse, {}, nullptr};
    const auto end = received.find("\r\n");
    if (end == std::string_view::npos) {
        // Bounds an unfinished line: 16384 bytes without CRLF still wait for more, 16385 end the
        // connection.
        if (received.size() > kMaximumRequestLine) return Verdict{Verdict::Kind::drop, {}, nullptr};
        return Verdict{};
    }
    std::string storage;
    const std::string_view line = validUtf8View(received.substr(0, end), storage);
    std::vector<std::string_view> pieces;
    // Runs of spaces yield no empty pieces. With no space left, `space` becomes the line's size
    // and the next `start` passes it, which ends the loop.
    for (std::size_t start = 0; start <= line.size();) {
        auto space = line.find(' ', start);
        if (space == std::string_view::npos) space = line.size();
        if (space > start) pieces.push_back(line.substr(start, space - start));
        start = space + 1;
    }
    if (pieces.size() < 2 || pieces[0] != "GET") return refuse;
    const GoogleOAuth::Callback callback = GoogleOAuth::parseCallback(pieces[1], expectedState);
    if (const auto* code = std::get_if<GoogleOAuth::Code>(&callback))
        return Verdict::accepting(code->value);
    // A denial is final, so it ends the attempt at once instead of leaving the caller to wait for
    // the timeout.
    if (std::holds_alternative<GoogleOAuth::Denied>(callback)) {
        return Verdict::failing(std::make_exception_ptr(
            AuthError::withKey("google_cancelled", "auth.google_cancelled")));
    }
    return refuse;
}

}  // namespace dovra
