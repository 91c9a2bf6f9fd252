#pragma once

#include "foundation/Date.hpp"
#include "sync/SyncEngine.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace dovra {

class APIError;
class DovraAPI;
class HistoryStore;
class RecordingStore;
class SyncStore;
struct HistoryEntry;
struct Recording;
struct RecordingPart;
struct SyncState;

// What a download of a recording's cloud parts settled.
struct AudioDownloadResult {
    int fetched = 0;  // parts whose audio came down
    int missing = 0;  // parts the service no longer holds (answered 404)

    bool operator==(const AudioDownloadResult&) const = default;
};

// The cloud copy of meeting recordings' audio, one per open account, beside the text sync: a
// recording travels as a memo through the text sync, and this moves the audio of its parts over
// "v1/sync/audio/put", "list", "get" and "delete" (the memo id in the query key "memo", the
// part by the number N of its file "part-N.audio").
//
// sync() is the audio pass the engine runs at the end of each of its runs: pending deletions,
// then (with the "audio" and "memo" scopes on, outside a backoff and while the service offers
// cloud audio) the upload of ready parts and the listing of memos pulled from other devices,
// which turns those with cloud audio into cloud-only recordings. download() fetches a cloud-only
// recording's remote parts for the recordings screens and may overlap a pass.
//
// Blocking calls with a stop token last. The state lives in the sync store (locked
// read-modify-writes made when needed) and in the recordings' parts; nothing of an account is
// written once `isCurrent` answers false.
class AudioSyncService final : public SyncAudio {
public:
    using CurrentTest = std::function<bool()>;
    using ClockFunction = std::function<Date()>;
    // Runs `change` with the engine's echo suppression on for the calling thread, so the
    // engine's store observers do not send it to the service as a local change.
    using EchoSuppression = std::function<void(const std::function<void()>& change)>;
    // (part number, length in ms) as the service lists them.
    using CloudPart = std::pair<std::int64_t, std::int64_t>;

    static constexpr std::size_t maxPartBytes = 2'000'000;
    static constexpr int maxUploadsPerPass = 12;
    static constexpr std::int64_t maxBytesPerPass = 16'000'000;
    static constexpr std::int64_t maxPartMs = 600'000;
    static constexpr std::int64_t minRetryWaitMs = 60'000;
    static constexpr std::int64_t quotaWaitMs = 21'600'000;         // 6 hours
    static constexpr std::int64_t listingIntervalMs = 21'600'000;   // 6 hours
    static constexpr std::int64_t listingWindowMs = 2'592'000'000;  // 30 days
    static constexpr std::size_t maxListingsPerPass = 8;
    static constexpr std::size_t titleLength = 40;  // user-perceived characters
    static constexpr double audioTimeout = 120;
    static constexpr double statusTimeout = 60;

    AudioSyncService(std::shared_ptr<DovraAPI> api, std::shared_ptr<RecordingStore> recordings,
                     std::shared_ptr<HistoryStore> history, std::shared_ptr<SyncStore> store,
                     CurrentTest isCurrent, ClockFunction clock);
    AudioSyncService(const AudioSyncService&) = delete;
    AudioSyncService& operator=(const AudioSyncService&) = delete;

    // Remembers that the cloud audio of recording (memo) `id` is to be deleted by the next pass;
    // once only. No network call; a failed write is only logged.
    void scheduleDelete(const std::string& id) override;

    // The audio pass. Throws SyncStopped when the account is no longer current,
    // CancellationError on a stop, and an APIError with status 401; every other service error
    // is recorded (lastError, a backoff, availability) and the pass returns normally.
    // `suppressed` wraps the one history change the pass makes; empty runs it bare.
    void sync(const EchoSuppression& suppressed, std::stop_token stop);
    // The same pass at the end of `engine`'s run, its one history change under the engine's
    // echo suppression.
    void sync(SyncEngine& engine, std::stop_token stop) override;

    // Fetches the remote parts of recording `id`, one at a time. A part the service answers 404
    // becomes unavailable and the download goes on; any other failure (SyncStopped,
    // CancellationError, an APIError) is thrown after what was settled is recorded.
    AudioDownloadResult download(const std::string& id, std::stop_token stop);

    // Cloud audio availability from the last status answer; nothing until the first.
    std::optional<bool> available() const;
    // The code of the last handled error; "" when the last pass completed cleanly.
    std::string lastError() const;

    // The part's number by its file name (RecordingStore::partNumberOf).
    static std::optional<std::int64_t> partNumber(const RecordingPart& part);
    // Marks the parts whose numbers were fetched as local and uploaded under `epochText`, then
    // those found missing as unavailable; numbers naming no part are ignored.
    static void applyCloudParts(Recording& recording, const std::set<std::int64_t>& fetched,
                                const std::string& epochText,
                                const std::set<std::int64_t>& missing);
    // Adds the listed parts a cloud-only recording lacks as remote parts, in number order and
    // laid end to end; answers whether any was added.
    static bool addListedParts(Recording& recording, const std::vector<CloudPart>& listed);
    // The title of a recording made from a pulled memo: its first non-empty line cut to 40
    // user-perceived characters, else its creation date and time in the user's locale.
    static std::string cloudTitle(const HistoryEntry& entry);

private:
    std::int64_t nowMs() const;
    bool audioScopesOn() const;
    // Throws CancellationError on a stop and SyncStopped once the account is gone.
    void ensureCurrent(const std::stop_token& stop) const;
    // Answers the code of the first id the service refused alone, or "".
    std::string deletePending(std::stop_token stop);
    void uploadReady(std::stop_token stop);
    void checkCloudRecordings(const EchoSuppression& suppressed, std::stop_token stop);
    bool isEligible(const Recording& recording, const SyncState& state) const;
    void handleError(const APIError& error);
    void markListed(const std::string& id, std::int64_t now);
    void setAvailable(std::optional<bool> value);
    void setLastError(std::string code);

    const std::shared_ptr<DovraAPI> api_;
    const std::shared_ptr<RecordingStore> recordings_;
    const std::shared_ptr<HistoryStore> history_;
    const std::shared_ptr<SyncStore> store_;
    const CurrentTest isCurrent_;
    const ClockFunction clock_;

    // The pass writes these; the screens may read them from another thread.
    mutable std::mutex lock_;
    std::optional<bool> available_;
    std::string lastError_;
};

}  // namespace dovra
