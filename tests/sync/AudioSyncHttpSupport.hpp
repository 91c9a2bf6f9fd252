#pragma once

#include "foundation/CancellationError.hpp"
#include "foundation/FakeClock.hpp"
#include "meetings/Recording.hpp"
#include "meetings/RecordingStore.hpp"
#include "platform/APIError.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "storage/SecureBox.hpp"
#include "stores/HistoryEntry.hpp"
#include "stores/HistoryStore.hpp"
#include "sync/AudioSyncService.hpp"
#include "sync/SyncState.hpp"
#include "sync/SyncStopped.hpp"
#include "sync/SyncStore.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/SignedInStandinTest.hpp"
#include "tests/sync/SyncOutcome.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dovra::test {

using nlohmann::json;

// Audio-like bytes of every value; `seed` makes parts tell apart.
inline Bytes audioBytes(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) % 256);
    return bytes;
}

// One installation of the signed-in account: its own folder and stores, the account's client.
struct Device {
    std::filesystem::path folder;
    std::shared_ptr<SyncStore> sync;
    std::shared_ptr<RecordingStore> recordings;
    std::shared_ptr<HistoryStore> history;
    std::shared_ptr<AudioSyncService> audio;
    std::shared_ptr<std::atomic<bool>> current = std::make_shared<std::atomic<bool>>(true);
    int suppressedChanges = 0;

    // The audio pass as the engine runs it, counting the changes made under suppression.
    void pass() {
        audio->sync(
            [this](const std::function<void()>& change) {
                ++suppressedChanges;
                change();
            },
            {});
    }
    SyncState state() { return sync->state(); }
    Recording recording(const std::string& id) {
        std::optional<Recording> found = recordings->load(id);
        EXPECT_TRUE(found) << id;
        return found.value_or(Recording{});
    }
};

// The account's cloud audio in one stand-in, used by two devices whose clock the test moves.
class AudioSyncHttpTest : public SignedInStandinTest {
protected:
    static constexpr const char* kPut = "/v1/sync/audio/put";
    static constexpr const char* kList = "/v1/sync/audio/list";
    static constexpr const char* kGet = "/v1/sync/audio/get";
    static constexpr const char* kDelete = "/v1/sync/audio/delete";
    static constexpr const char* kStatus = "/v1/sync/status";
    static constexpr const char* kAccount = "token:token";

    // A device with the text and audio scopes on under epoch 1.
    Device device(const std::string& name) {
        Device d;
        d.folder = scratch_ / name;
        std::shared_ptr<FakeClock> clock = clock_;
        d.sync = SyncStore::shared(d.folder, box_, [clock] { return clock->date(); });
        d.recordings = RecordingStore::shared(d.folder, box_, clock_);
        d.history = std::make_shared<HistoryStore>(d.folder, box_);
        std::shared_ptr<std::atomic<bool>> current = d.current;
        d.audio = std::make_shared<AudioSyncService>(
            api_, d.recordings, d.history, d.sync, [current] { return current->load(); },
            [clock] { return clock->date(); });
        d.sync->adoptEpoch({"memo", "audio"}, 1);
        return d;
    }

    // A ready recording of `device` with one part per size (each part's audio distinct), whose
    // memo the service holds. Parts above what a local recording appends are written over.
    std::string record(Device& d, const std::vector<std::size_t>& sizes, std::int64_t ms = 60'000) {
        const Recording made = d.recordings->create("Meeting", RecordingSource::recording,
                                                    std::nullopt, RecordingState::ready);
        std::int64_t start = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const Bytes audio = audioBytes(sizes[i], static_cast<unsigned>(i + 1));
            const std::size_t first = std::min<std::size_t>(sizes[i], 1000);
            const int index = d.recordings->appendPart(
                made.id, std::span<const std::uint8_t>(audio.data(), first), start, ms);
            if (first < sizes[i]) d.recordings->writePartAudio(made.id, index, audio);
            start += ms;
        }
        d.sync->recordRev("memo", made.id, 1);
        return made.id;
    }

    // What another device's text sync leaves for a pulled memo without a recording here.
    void pullMemo(Device& d, const std::string& id, const std::string& text,
                  std::int64_t createdMs) {
        d.history->upsert(
            HistoryEntry(id, text, Date::fromMillisecondsSince1970(createdMs), "synced:mac"));
        d.sync->update([&](SyncState& state) { state.pulledMemos[id] = createdMs; });
    }

    // The service's parts of `memo`: {"<N>": {"ms", "bytes"}}.
    json cloudParts(const std::string& memo) {
        const std::optional<json> index = standin().stateDocument("syncAudio");
        if (!index || !index->contains(kAccount) || !index->at(kAccount).contains(memo)) {
            return json::object();
        }
        return index->at(kAccount).at(memo);
    }

    // Puts audio straight into the account's cloud, as another device would.
    void putCloud(const std::string& memo, std::int64_t part, const Bytes& audio,
                  std::int64_t ms = 1000) {
        api_->postData(
            "v1/sync/audio/put",
            "memo=" + memo + "&part=" + std::to_string(part) + "&ms=" + std::to_string(ms), audio,
            "audio/mp4", {}, 60, {});
    }

    std::size_t count(const std::string& path) { return standin().requests(path).size(); }
    std::vector<std::string> queries(const std::string& path) {
        std::vector<std::string> found;
        for (const RecordedRequest& request : standin().requests(path))
            found.push_back(request.query);
        return found;
    }

    std::int64_t nowMs() const { return clock_->date().millisecondsSince1970(); }
    void advanceMs(std::int64_t ms) { clock_->advance(std::chrono::milliseconds(ms)); }

    ScratchFolder scratch_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(
        Date::fromSecondsSince1970(static_cast<double>(std::time(nullptr))));
    std::shared_ptr<SecureBox> box_ = std::make_shared<SecureBox>(randomBytes(32));
};

}  // namespace dovra::test
