#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "auth/LoopbackListener.hpp"

namespace dovra {

class Clock;

// The one-shot listener on 127.0.0.1 that receives Google's redirect: a GET whose query
// carries the attempt's state and the authorization code. Only the request line is read;
// anything that is not such a redirect gets the 404 and the attempt goes on.
//
// Call start() once, then waitForCode() once, and stop() when done, whatever the result.
class LoopbackReceiver : private LoopbackListener {
public:
    // Throws std::system_error when the system gives no listening socket.
    LoopbackReceiver(std::string expectedState, std::string_view pageText,
                     std::shared_ptr<const Clock> clock);

    // The listening port; AuthError "google_failed" when it cannot listen; CancellationError
    // when stopped before.
    using LoopbackListener::start;
    // The authorization code; AuthError "google_timeout" once `timeoutSeconds` pass,
    // "google_cancelled" when the user refused, CancellationError when stopped.
    std::string waitForCode(double timeoutSeconds, std::stop_token stop) {
        return waitForOutcome(timeoutSeconds, std::move(stop));
    }
    using LoopbackListener::stop;

    static LoopbackListener::Verdict readRequest(std::string_view received,
                                                 const std::string& expectedState);
};

}  // namespace dovra
