/*
 * Passes recording changes and deletions to the account's sync engine and audio deletions to its
 * audio sync. Both pointers are taken once, at construction, and either may be null, which turns
 * its calls into no-ops.
 */
#include "AccountRecordingSync.hpp"

#include "auth/DovraAccount.hpp"
#include "foundation/Log.hpp"
#include "meetings/Recording.hpp"
#include "sync/AudioSyncService.hpp"
#include "sync/SyncEngine.hpp"

namespace dovra {

AccountRecordingSync::AccountRecordingSync(const DovraAccount& account)
    : engine_(account.sync()), audio_(account.audioSync()) {}

void AccountRecordingSync::recordingChanged(const Recording& recording) {
    if (!engine_) return;
    ignoringFailure("recordings: queueing a recording for sync",
                    [&] { engine_->recordingChanged(recording); });
}

void AccountRecordingSync::recordingDeleted(const std::string& id) {
    if (!engine_) return;
    ignoringFailure("recordings: queueing a recording's deletion for sync",
                    [&] { engine_->recordingDeleted(id); });
}

void AccountRecordingSync::scheduleDelete(const std::string& id) {
    // Tests the audio sync alone, so an audio deletion is still queued for an account without an
    // engine.
    if (!audio_) return;
    ignoringFailure("recordings: queueing a cloud audio deletion",
                    [&] { audio_->scheduleDelete(id); });
}

}  // namespace dovra
