/*
 * Takes the microphone in a fixed order: the lease, the permission, then a second look at what may
 * have changed while the permission was pending.
 */
#include "audio/MicrophoneTake.hpp"

#include <utility>

#include "audio/AudioRecorder.hpp"
#include "audio/InputLease.hpp"
#include "platform/CaptureDevice.hpp"

namespace dovra {

Task<MicrophoneTake> takeMicrophone(InputLease* lease, Uuid token,
                                    std::shared_ptr<CaptureDevice> device,
                                    std::shared_ptr<ThreadPool> pool,
                                    std::function<bool()> stillWanted) {
    if (!lease->acquire(token)) co_return MicrophoneTake::inputBusy;
    const bool granted = co_await AudioRecorder::requestPermission(std::move(device), pool.get());
    if (!granted) co_return MicrophoneTake::denied;
    const std::stop_token stop = co_await currentStopToken();
    // stillWanted comes last, so it is not called once the flow is stopped or the lease is lost.
    if (stop.stop_requested() || !lease->isHeld(token) || !stillWanted()) {
        co_return MicrophoneTake::stale;
    }
    co_return MicrophoneTake::ready;
}

}  // namespace dovra
