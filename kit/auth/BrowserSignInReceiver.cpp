/*
 * Fits the sign-in callback to the general loopback listener: the constructor passes in the error
 * keys and readRequest, which turns each result of parseRequest into the listener's verdict.
 */
#include "auth/BrowserSignInReceiver.hpp"

#include <utility>

#include "auth/AuthError.hpp"
#include "auth/BrowserSignIn.hpp"

namespace dovra {
namespace {

LoopbackListener::Settings settings() {
    return {16384, "browser_failed", "auth.browser_failed", "browser_timeout",
            "auth.browser_timeout"};
}

}  // namespace

BrowserSignInReceiver::BrowserSignInReceiver(std::string expectedState, std::string_view pageText,
                                             std::shared_ptr<const Clock> clock)
    : LoopbackListener(settings(), std::move(expectedState), pageText, &readRequest,
                       std::move(clock)) {}

LoopbackListener::Verdict BrowserSignInReceiver::readRequest(std::string_view received,
                                                             const std::string& expectedState) {
    using Verdict = LoopbackListener::Verdict;
    const BrowserSignIn::Request request = BrowserSignIn::parseRequest(received, expectedState);
    if (const auto* token = std::get_if<BrowserSignIn::Token>(&request)) {
        return Verdict::accepting(token->value);
    }
    // The error is packed as an exception pointer, not thrown here, so that it becomes the outcome
    // waitForToken reports.
    if (std::holds_alternative<BrowserSignIn::Failed>(request)) {
        return Verdict::failing(
            std::make_exception_ptr(AuthError::withKey("browser_failed", "auth.browser_failed")));
    }
    // Incomplete maps to the default verdict, which settles nothing, so the attempt stays open;
    // what remains is Ignore, which refuses this request but not the attempt.
    if (std::holds_alternative<BrowserSignIn::Incomplete>(request)) return Verdict{};
    return Verdict{Verdict::Kind::refuse, {}, nullptr};
}

}  // namespace dovra
