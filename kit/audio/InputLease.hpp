#pragma once

#include <optional>

#include "foundation/Uuid.hpp"

namespace dovra {

// The microphone input, given to one activity at a time (a dictation, a meeting recording, a
// guided reading), so one can never start over another. Main thread only; no lock.
class InputLease {
public:
    // The one lease of the process.
    static InputLease& shared();

    InputLease() = default;
    InputLease(const InputLease&) = delete;
    InputLease& operator=(const InputLease&) = delete;

    // True when the input was free or already held by `token`, which now holds it.
    bool acquire(const Uuid& token);
    // Frees the input only when `token` holds it.
    void release(const Uuid& token);
    bool isHeld(const Uuid& token) const;
    bool isTaken() const;

    const std::optional<Uuid>& owner() const { return owner_; }

private:
    std::optional<Uuid> owner_;
};

}  // namespace dovra
