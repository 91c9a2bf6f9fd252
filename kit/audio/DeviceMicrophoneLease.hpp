#pragma once

#include <optional>

#include "foundation/Uuid.hpp"

namespace dovra {

// The device microphone's holder. Nothing takes it yet; HeldAudioSession consults it, so
// whoever comes to hold the device microphone sets `owner` and clears it when done.
class DeviceMicrophoneLease {
public:
    static DeviceMicrophoneLease& shared();

    DeviceMicrophoneLease() = default;
    DeviceMicrophoneLease(const DeviceMicrophoneLease&) = delete;
    DeviceMicrophoneLease& operator=(const DeviceMicrophoneLease&) = delete;

    std::optional<Uuid> owner;
};

}  // namespace dovra
