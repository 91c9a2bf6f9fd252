/*
 * Provides one process-wide lease, constructed on the first call.
 */
#include "audio/DeviceMicrophoneLease.hpp"

namespace dovra {

DeviceMicrophoneLease& DeviceMicrophoneLease::shared() {
    static DeviceMicrophoneLease lease;
    return lease;
}

}  // namespace dovra
