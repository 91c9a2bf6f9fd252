#pragma once

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace dovra {

class Clock;

// What a recognizer has heard so far: written by the recognition engine's callbacks, read by
// the finishing caller. Every operation holds the lock for its whole duration; none calls out.
class RecognizedText {
public:
    // Appends a final segment and clears the partial text.
    void addFinal(const std::string& text);
    // Replaces the partial (not yet final) text.
    void setLatest(const std::string& text);
    // Recognition failed; it is over, too.
    void markFailed();
    // The last result was delivered.
    void markDone();

    bool isDone() const;
    bool isFailed() const;

    // The final segments, then the partial text when there is one, joined by one space, or by
    // nothing when any of it is kana or a CJK ideograph. Nothing once failed.
    std::optional<std::string> text() const;

    // Polls every 50 ms on `clock` until done or until `timeLimitSeconds` have passed; answers
    // isDone(). A stop request on `stop` ends the wait at once (an empty token never does).
    bool waitUntilDone(const Clock& clock, double timeLimitSeconds,
                       std::stop_token stop = {}) const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> finals_;
    std::string latest_;
    bool failed_ = false;
    bool done_ = false;
};

}  // namespace dovra
