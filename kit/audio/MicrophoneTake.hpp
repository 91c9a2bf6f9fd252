#pragma once

#include <functional>
#include <memory>

#include "foundation/Task.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"

namespace dovra {

class CaptureDevice;
class InputLease;

// How asking for the microphone ended. Only `ready` leaves the input held by the token; on
// `denied` and `stale` the caller still holds it and gives it back its own way.
enum class MicrophoneTake {
    ready,      // held, permitted and still wanted: the recorder may start
    inputBusy,  // another activity holds the input; nothing was asked
    denied,     // the user (or the system) refused the microphone
    stale,      // while the user answered, the flow was stopped, the input was taken back, or
                // the caller no longer wants it
};

// The one way an activity takes the microphone: the input lease for `token` first, so no
// other activity starts over it, then the permission (asked on `pool` when not yet
// determined), then, since the user may take their time, a re-check of the flow's stop, of the
// lease, and of the caller's own state through `stillWanted` (which must hold no strong
// reference to its model across this call). A caller marks itself as capturing `token` before
// the call (no other code runs before the lease is taken) and unmarks on `inputBusy`.
Task<MicrophoneTake> takeMicrophone(InputLease* lease, Uuid token,
                                    std::shared_ptr<CaptureDevice> device,
                                    std::shared_ptr<ThreadPool> pool,
                                    std::function<bool()> stillWanted);

}  // namespace dovra
