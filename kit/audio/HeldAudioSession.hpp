#pragma once

#include <optional>

#include "foundation/Uuid.hpp"

namespace dovra {

class DeviceMicrophoneLease;

// A held audio session: one holder at a time, and none while the device microphone is owned.
class HeldAudioSession {
public:
    static HeldAudioSession& shared();

    // Consults `microphone` (the shared one by default) for its owner.
    explicit HeldAudioSession(DeviceMicrophoneLease* microphone = nullptr);
    HeldAudioSession(const HeldAudioSession&) = delete;
    HeldAudioSession& operator=(const HeldAudioSession&) = delete;

    bool isHeld() const { return holder_.has_value(); }
    bool isAvailable() const;
    // True when `token` already holds the session or it was available (then `token` holds it).
    bool acquire(const Uuid& token);
    // True when `token` was the holder, which is cleared.
    bool release(const Uuid& token);

    const std::optional<Uuid>& holder() const { return holder_; }

private:
    bool microphoneOwned() const;

    DeviceMicrophoneLease* microphone_;
    std::optional<Uuid> holder_;
};

}  // namespace dovra
