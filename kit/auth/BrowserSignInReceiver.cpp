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
    : listener_(
          settings(), pageText,
          [state = std::move(expectedState)](std::string_view received) {
              return readRequest(received, state);
          },
          std::move(clock)) {}

std::uint16_t BrowserSignInReceiver::start(std::stop_token stop) {
    return listener_.start(std::move(stop));
}

std::string BrowserSignInReceiver::waitForToken(double timeoutSeconds, std::stop_token stop) {
    return listener_.waitForOutcome(timeoutSeconds, std::move(stop));
}

void BrowserSignInReceiver::stop() { listener_.stop(); }

LoopbackListener::Verdict BrowserSignInReceiver::readRequest(std::string_view received,
                                                             const std::string& expectedState) {
    using Verdict = LoopbackListener::Verdict;
    const BrowserSignIn::Request request = BrowserSignIn::parseRequest(received, expectedState);
    if (const auto* token = std::get_if<BrowserSignIn::Token>(&request)) {
        return Verdict::accepting(token->value);
    }
    if (std::holds_alternative<BrowserSignIn::Failed>(request)) {
        return Verdict::failing(
            std::make_exception_ptr(AuthError::withKey("browser_failed", "auth.browser_failed")));
    }
    if (std::holds_alternative<BrowserSignIn::Incomplete>(request)) return Verdict{};
    return Verdict{Verdict::Kind::refuse, {}, nullptr};
}

}  // namespace dovra
