#pragma once

#include <memory>

#include "tests/support/StandinProcess.hpp"

namespace dovra::bench {

inline constexpr const char* kToken = "bench-token";
inline constexpr const char* kAgent = "DovraVoice/1.0 (benchmark)";

// One stand-in for the whole run, accepting kToken, stopped when the program ends.
inline test::StandinProcess& standin() {
    static const auto process = [] {
        auto started = std::make_unique<test::StandinProcess>();
        started->setTokens({kToken});
        return started;
    }();
    return *process;
}

}  // namespace dovra::bench
