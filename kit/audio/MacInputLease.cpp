/*
 * Holds a claim of its own in owner_, apart from InputLease's; the holder may acquire again, yet
 * one release frees it, as nothing is counted.
 */
#include "audio/MacInputLease.hpp"

namespace dovra {

MacInputLease& MacInputLease::shared() {
    static MacInputLease lease;
    return lease;
}

bool MacInputLease::acquire(const Uuid& token) {
    if (owner_ && *owner_ != token) {
        return false;
    }
    owner_ = token;
    return true;
}

void MacInputLease::release(const Uuid& token) {
    if (owner_ == token) {
        owner_.reset();
    }
}

bool MacInputLease::isHeld(const Uuid& token) const { return owner_ == token; }

bool MacInputLease::isTaken() const { return owner_.has_value(); }

}  // namespace dovra
