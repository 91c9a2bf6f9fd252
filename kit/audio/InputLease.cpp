/*
 * Keeps the token of the one current holder: acquire refuses a different token but accepts the
 * same one again, and release ignores a token that does not hold the input.
 */
#include "audio/InputLease.hpp"

namespace dovra {

InputLease& InputLease::shared() {
    static InputLease lease;
    return lease;
}

bool InputLease::acquire(const Uuid& token) {
    if (owner_ && *owner_ != token) {
        return false;
    }
    owner_ = token;
    return true;
}

void InputLease::release(const Uuid& token) {
    if (owner_ == token) {
        owner_.reset();
    }
}

bool InputLease::isHeld(const Uuid& token) const { return owner_ == token; }

bool InputLease::isTaken() const { return owner_.has_value(); }

}  // namespace dovra
