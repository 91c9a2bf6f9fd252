/*
 * Lets the environment shorten the five-minute default, while a longer request has no effect.
 */
#include "platform/QuietTime.hpp"

#include <cstdlib>

namespace dovra {

Clock::Duration quietTime() {
    if (const char* chosen = std::getenv("DOVRA_RECOGNIZER_QUIET_SECONDS");
        chosen != nullptr && *chosen) {
        char* end = nullptr;
        const double seconds = std::strtod(chosen, &end);
        const Clock::Duration asked = durationFromSeconds(seconds);
        // Text without a number, or with a tail as in "30s", falls through to the default.
        if (end != chosen && *end == '\0' && asked < kQuietTime) return asked;
    }
    return kQuietTime;
}

}  // namespace dovra
