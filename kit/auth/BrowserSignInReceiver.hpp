#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "auth/LoopbackListener.hpp"

namespace dovra {

class Clock;

// The one-shot listener on 127.0.0.1 that takes the browser sign-in page's callback: a form
// POST to "/callback" with the attempt's state and a refresh token. Anything else gets the
// 404 and the attempt goes on.
//
// Call start() once, then waitForToken() once, and stop() when done, whatever the result.
class BrowserSignInReceiver : private LoopbackListener {
public:
    // Throws std::system_error when the system gives no listening socket.
    BrowserSignInReceiver(std::string expectedState, std::string_view pageText,
                          std::shared_ptr<const Clock> clock);

    // The listening port; AuthError "browser_failed" when it cannot listen; CancellationError
    // when stopped before.
    using LoopbackListener::start;
    // The refresh token; AuthError "browser_timeout" once `timeoutSeconds` pass, AuthError
    // "browser_failed" for a callback of this attempt without a token, CancellationError when
    // stopped.
    std::string waitForToken(double timeoutSeconds, std::stop_token stop) {
        return waitForOutcome(timeoutSeconds, std::move(stop));
    }
    using LoopbackListener::stop;

    static LoopbackListener::Verdict readRequest(std::string_view received,
                                                 const std::string& expectedState);
};

}  // namespace dovra
