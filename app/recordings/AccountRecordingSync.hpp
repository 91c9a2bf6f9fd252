#pragma once

#include "RecordingSync.hpp"

#include <memory>

namespace dovra {

class AudioSyncService;
class DovraAccount;
class SyncEngine;

// The recordings' sync side of one open account: finished, edited and deleted recordings go to
// the account's sync engine (which queues the memo and, for a deletion, the cloud audio's
// deletion), audio removed here to its audio sync. The engine and the audio sync decide what
// reaches the service; a failed queue write is only logged, the local change stands.
class AccountRecordingSync final : public RecordingSync {
public:
    explicit AccountRecordingSync(const DovraAccount& account);

    void recordingChanged(const Recording& recording) override;
    void recordingDeleted(const std::string& id) override;
    void scheduleDelete(const std::string& id) override;

private:
    const std::shared_ptr<SyncEngine> engine_;
    const std::shared_ptr<AudioSyncService> audio_;
};

}  // namespace dovra
