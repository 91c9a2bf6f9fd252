#pragma once

#include <string>

namespace dovra {

struct Recording;

// What the recordings model tells the account's sync side: a finished or edited recording, a
// deleted one, and audio whose cloud copy must go. The account's sync engine and audio sync
// implement it; without one the model keeps its changes local.
class RecordingSync {
public:
    virtual ~RecordingSync() = default;

    // Queues the recording's text for sync when it is ready.
    virtual void recordingChanged(const Recording& recording) = 0;
    // Queues the deletion of the recording's memo and of its cloud audio.
    virtual void recordingDeleted(const std::string& id) = 0;
    // Queues the deletion of the recording's cloud audio only.
    virtual void scheduleDelete(const std::string& id) = 0;
};

}  // namespace dovra
