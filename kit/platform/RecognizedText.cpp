/*
 * Collects recognised speech under one lock and joins it into a single string on request. Final
 * segments pile up in order while one partial text is overwritten until the next final clears it.
 * Failure also counts as done, so a waiting caller wakes for either ending and then has to tell
 * them apart through isFailed() or an empty text().
 */
#include "platform/RecognizedText.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

#include "foundation/Clock.hpp"

namespace dovra {
namespace {

// Scripts written without spaces between words: Hiragana, Katakana, CJK Unified Ideographs.
bool isUnspacedScalar(std::uint32_t scalar) {
    return (scalar >= 0x3040 && scalar <= 0x30FF) || (scalar >= 0x4E00 && scalar <= 0x9FFF);
}

// Both ranges lie in the three-byte forms, so a lead byte of 0xE3-0xE9 and its two
// continuation bytes are all that needs decoding; anything else is skipped.
bool hasUnspacedScalar(std::string_view text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if ((lead & 0xF0) != 0xE0) {
            continue;
        }
        const auto second = static_cast<unsigned char>(text[i + 1]);
        const auto third = static_cast<unsigned char>(text[i + 2]);
        if ((second & 0xC0) != 0x80 || (third & 0xC0) != 0x80) {
            continue;
        }
        // Each continuation byte adds six bits: E3 81 82 gives 0x3000 + 0x40 + 0x02 = 0x3042,
        // which lies in the first range.
        const std::uint32_t scalar = (std::uint32_t(lead & 0x0F) << 12) |
                                     (std::uint32_t(second & 0x3F) << 6) | (third & 0x3F);
        if (isUnspacedScalar(scalar)) {
            return true;
        }
        // Together with the loop's own increment this passes the whole three-byte character.
        i += 2;
    }
    return false;
}

}  // namespace

void RecognizedText::addFinal(const std::string& text) {
    std::lock_guard guard(lock_);
    finals_.push_back(text);
    // The partial text goes in the same locked step, or text() would still append it after the new
    // final.
    latest_.clear();
}

void RecognizedText::setLatest(const std::string& text) {
    std::lock_guard guard(lock_);
    latest_ = text;
}

void RecognizedText::markFailed() {
    std::lock_guard guard(lock_);
    failed_ = true;
    done_ = true;
}

void RecognizedText::markDone() {
    std::lock_guard guard(lock_);
    done_ = true;
}

bool RecognizedText::isDone() const {
    std::lock_guard guard(lock_);
    return done_;
}

bool RecognizedText::isFailed() const {
    std::lock_guard guard(lock_);
    return failed_;
}

std::optional<std::string> RecognizedText::text() const {
    std::lock_guard guard(lock_);
    if (failed_) {
        return std::nullopt;
    }
    // The views point into finals_ and latest_, so they hold only while the lock is held; the
    // returned string is a copy.
    std::vector<std::string_view> pieces(finals_.begin(), finals_.end());
    if (!latest_.empty()) {
        pieces.push_back(latest_);
    }
    std::string joined;
    for (std::string_view piece : pieces) {
        joined += piece;
    }
    // One unspaced piece anywhere makes every join unspaced.
    if (hasUnspacedScalar(joined)) {
        return joined;
    }
    std::string spaced;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            spaced += ' ';
        }
        spaced += pieces[i];
    }
    return spaced;
}

bool RecognizedText::waitUntilDone(const Clock& clock, double timeLimitSeconds,
                                   std::stop_token stop) const {
    const Clock::TimePoint deadline = clock.now() + durationFromSeconds(timeLimitSeconds);
    while (!isDone() && clock.now() < deadline) {
        // No lock is held during the sleep, so the callbacks can keep writing between polls.
        if (!clock.trySleepFor(std::chrono::milliseconds(50), stop)) break;
    }
    // Asked afresh, so a result that lands during the last sleep still counts.
    return isDone();
}

}  // namespace dovra
