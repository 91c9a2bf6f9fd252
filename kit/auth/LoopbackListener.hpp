#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace dovra {

class Clock;

// The machinery both one-shot sign-in receivers share: a TCP listener on 127.0.0.1 with a
// port the system picks, its own thread on which every handler runs, one answer per
// connection, and an outcome that the first accepted request (or a failure, the time limit or
// stop) sets once and for all. The receivers differ only in how they read a request against
// the attempt's state, their error codes, and the name of what they wait for; each is this
// listener with its reader and codes (a private base, with start and stop made public).
//
// Call start() once, then waitForOutcome() once, and stop() when done, whatever the result.
// Destroying the listener stops it and joins its thread.
class LoopbackListener {
public:
    // What the bytes received so far on one connection call for.
    struct Verdict {
        enum class Kind {
            readMore,  // not complete yet; dropped without an answer if the peer stops sending
            drop,      // end the connection without an answer
            refuse,    // the 404, and keep listening
            accept,    // the page, then the attempt ends with `value` or `error`
        };
        Kind kind = Kind::readMore;
        std::string value;
        std::exception_ptr error;

        static Verdict accepting(std::string value);
        static Verdict failing(std::exception_ptr error);
    };
    // Reads the bytes received so far on one connection; `expectedState` is the attempt's.
    using Reader = Verdict (*)(std::string_view received, const std::string& expectedState);

    struct Settings {
        std::size_t pieceSize = 8192;  // at most this many bytes per receive
        std::string failureCode;       // the listener fails or has no port
        std::string failureKey;
        std::string timeoutCode;  // nothing accepted within the wait
        std::string timeoutKey;
    };

    // Makes the listening socket (not yet listening); throws std::system_error when the
    // system refuses one. `pageText` is the body of the answer to an accepted request.
    LoopbackListener(Settings settings, std::string expectedState, std::string_view pageText,
                     Reader reader, std::shared_ptr<const Clock> clock);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Starts listening and returns the port. A listener stopped before it started throws
    // CancellationError; a listener that cannot listen throws the failure AuthError. Stop on
    // `stop` stops the listener and throws CancellationError.
    std::uint16_t start(std::stop_token stop);
    // The accepted value, or the attempt's error: AuthError (timeout code) once `timeoutSeconds`
    // pass on the clock, CancellationError once stopped. Stop on `stop` stops the listener.
    // An outcome already set is returned at once.
    std::string waitForOutcome(double timeoutSeconds, std::stop_token stop);
    // Ends the attempt with a cancellation, unless it already ended. Any thread.
    void stop();

    // The complete HTTP answer that carries `pageText`.
    static std::string pageAnswer(std::string_view pageText);
    // The fixed answer to anything that is not an accepted request.
    static std::string_view refusal();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace dovra
