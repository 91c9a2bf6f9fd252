#pragma once

#include <chrono>

#include "foundation/Clock.hpp"

namespace dovra {

// How long what is costly to keep and cheap enough to make again (the recogniser's model and
// libraries, the codec libraries) stays after its last use.
inline constexpr std::chrono::minutes kQuietTime{5};

// kQuietTime, or shorter when DOVRA_RECOGNIZER_QUIET_SECONDS asks (tests and benchmarks); never
// longer.
Clock::Duration quietTime();

}  // namespace dovra
