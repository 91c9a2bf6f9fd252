#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/FakeClock.hpp"
#include "meetings/RecordingStore.hpp"
#include "platform/APIError.hpp"
#include "storage/SecureBox.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace dovra::test {

// "ok", or the APIError a call threw as "<status> <code>".
inline std::string apiOutcome(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const APIError& error) {
        return std::to_string(error.status) + " " + error.code;
    }
}

// A new job of `mode`, as the steps make them.
inline RecordingJob jobOf(std::string mode) {
    RecordingJob job;
    job.mode = std::move(mode);
    return job;
}

// Audio bytes of `size`, each different from its neighbours.
inline Bytes audioOf(std::size_t size, std::uint8_t seed = 1) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// A store in a scratch account folder, the installation's box and a fake clock.
class RecordingStoreFixture : public ::testing::Test {
protected:
    ScratchFolder scratch_;
    std::filesystem::path account_ = scratch_ / "account";
    std::shared_ptr<SecureBox> box_ = std::make_shared<SecureBox>(randomBytes(32));
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Date{1'000'000});
    std::shared_ptr<RecordingStore> store_ = RecordingStore::shared(account_, box_, clock_);

    std::filesystem::path root() const { return account_ / "recordings"; }
    std::filesystem::path folderOf(const std::string& id) const { return root() / id; }

    // A recording with `parts` appended parts of 10 bytes each.
    Recording made(Date createdAt, int parts = 1, RecordingState state = RecordingState::ready) {
        Recording recording =
            store_->create("Meeting", RecordingSource::imported, createdAt, state);
        for (int i = 0; i < parts; ++i) {
            store_->appendPart(recording.id, audioOf(10, static_cast<std::uint8_t>(i)), i * 1000,
                               1000);
        }
        return *store_->load(recording.id);
    }

    std::vector<std::string> listedIDs() {
        std::vector<std::string> ids;
        for (const RecordingSummary& row : store_->summaries()) ids.push_back(row.id);
        return ids;
    }
};

}  // namespace dovra::test
