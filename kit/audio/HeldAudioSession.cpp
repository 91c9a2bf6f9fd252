/*
 * Grants the session to one token at a time, refusing new holders while the microphone lease has
 * an owner. The lease is read afresh on each check.
 */
#include "audio/HeldAudioSession.hpp"

#include "audio/DeviceMicrophoneLease.hpp"

namespace dovra {

HeldAudioSession& HeldAudioSession::shared() {
    static HeldAudioSession session;
    return session;
}

HeldAudioSession::HeldAudioSession(DeviceMicrophoneLease* microphone) : microphone_(microphone) {}

bool HeldAudioSession::microphoneOwned() const {
    const auto& lease = microphone_ ? *microphone_ : DeviceMicrophoneLease::shared();
    return lease.owner.has_value();
}

bool HeldAudioSession::isAvailable() const { return !holder_ && !microphoneOwned(); }

bool HeldAudioSession::acquire(const Uuid& token) {
    // Tested before availability, so the holder succeeds again even if the microphone has since
    // been taken. Repeats are not counted: one release ends the hold.
    if (holder_ == token) {
        return true;
    }
    if (!isAvailable()) {
        return false;
    }
    holder_ = token;
    return true;
}

bool HeldAudioSession::release(const Uuid& token) {
    if (holder_ != token) {
        return false;
    }
    holder_.reset();
    return true;
}

}  // namespace dovra
