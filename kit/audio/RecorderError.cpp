/*
 * Turns the kind of a refusal into the exception's text, so that busy reads "recorder: busy".
 */
#include "audio/RecorderError.hpp"

#include <string>

namespace dovra {

const char* toString(RecorderError::Kind kind) {
    switch (kind) {
        case RecorderError::Kind::permissionDenied:
            return "permissionDenied";
        case RecorderError::Kind::busy:
            return "busy";
        case RecorderError::Kind::unavailable:
            return "unavailable";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "unavailable";
}

RecorderError::RecorderError(Kind kind)
    : std::runtime_error(std::string("recorder: ") + toString(kind)), kind(kind) {}

}  // namespace dovra
