// The recordings model's download of cloud-only audio against the stand-in's cloud, and the
// account's sync side that the screens hand the model.

#include "RecordingsModelFixture.hpp"

#include "auth/DovraAccount.hpp"
#include "recordings/AccountRecordingSync.hpp"
#include "service/DovraAPI.hpp"
#include "sync/SyncState.hpp"
#include "sync/SyncStore.hpp"

#include <algorithm>

namespace dovra::test {
namespace {

using ::testing::ElementsAre;

Bytes partBytes(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    // The seed shifts every byte, so parts with different seeds differ from the start: seed 1
    // begins 1, 132, 7 and seed 3 begins 3, 134, 9.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) % 256);
    return bytes;
}

class RecordingsCloudTest : public RecordingsModelFixture {
protected:
    // Another device's upload of one part into this account's cloud.
    void putCloud(const std::string& memo, std::int64_t part, const Bytes& audio) {
        account->api()->postData("v1/sync/audio/put",
                                 "memo=" + memo + "&part=" + std::to_string(part) + "&ms=1000",
                                 audio, "audio/mp4", {}, 60, {});
    }

    // A recording pulled from another device: three parts, all only in the cloud.
    std::string cloudRecording(const std::string& id) {
        // Listing a part here uploads nothing. Each test decides with putCloud which of the three
        // the cloud really holds.
        store().addCloudRecording(id, "Planning", clock->date(), "we planned the week",
                                  {{0, 1000}, {1, 1000}, {2, 1000}});
        return id;
    }

    // True means the run was accepted and has ended, not that the audio arrived: a failed or
    // partly missing download returns true too, so callers still have to look at the message and
    // the parts.
    bool downloaded(const std::string& id) {
        if (!model->run(false, model->downloadAudio(id))) return false;
        return settle();
    }
};

TEST_F(RecordingsCloudTest, ADownloadWithAPartGoneKeepsTheMessageAfterTheRun) {
    const std::string id = cloudRecording("0a1b2c3d-0000-4000-8000-000000000001");
    // The gap lies between two held parts, so finding part 2 afterwards proves that a missing part
    // does not end the download.
    putCloud(id, 0, partBytes(300, 1));
    putCloud(id, 2, partBytes(500, 3));  // part 1 is no longer held

    ASSERT_TRUE(downloaded(id));
    EXPECT_THAT(stepsSeen, ElementsAre(appText("rec.step.downloading")));
    EXPECT_EQ(store().partAudio(id, 0), partBytes(300, 1));
    EXPECT_EQ(store().partAudio(id, 2), partBytes(500, 3));
    const Recording fetched = store().load(id).value();
    EXPECT_FALSE(fetched.parts[0].remote);
    EXPECT_TRUE(fetched.parts[1].audioUnavailable);
    EXPECT_FALSE(fetched.parts[2].remote);
    EXPECT_EQ(model->message().value(), appText("rec.audio_partly_gone"));
    EXPECT_EQ(model->busyID().value(), std::nullopt);
    EXPECT_EQ(model->stepText().value(), "");
    EXPECT_FALSE(model->hasWork());
    // The list catches up with the store after the run, and the message has to outlast that
    // refresh as well.
    ASSERT_TRUE(listed());
    EXPECT_EQ(model->message().value(), appText("rec.audio_partly_gone"));
}

TEST_F(RecordingsCloudTest, ADownloadThatFindsEveryPartLeavesTheMessageAsItWas) {
    const std::string id = cloudRecording("0a1b2c3d-0000-4000-8000-000000000002");
    for (std::int64_t part = 0; part < 3; ++part) {
        // The parts share seed 7 and differ in length, 200, 201 and 202 bytes, which is why part 1
        // is later compared with partBytes(201, 7).
        putCloud(id, part, partBytes(200 + static_cast<std::size_t>(part), 7));
    }
    // An earlier quiet run left a message; a quiet download leaves it too.
    ASSERT_TRUE(model->run(false, model->transcribe("abc", false, false)));
    ASSERT_TRUE(settle());
    const std::optional<std::string> before = model->message().value();
    // Without a message at this point, the comparison after the quiet run would match two empty
    // values and prove nothing.
    ASSERT_TRUE(before.has_value());

    ASSERT_TRUE(model->run(true, model->downloadAudio(id)));
    ASSERT_TRUE(settle());
    EXPECT_EQ(model->message().value(), before);
    const Recording fetched = store().load(id).value();
    EXPECT_TRUE(std::none_of(fetched.parts.begin(), fetched.parts.end(),
                             [](const RecordingPart& p) { return p.remote; }));
    EXPECT_EQ(store().partAudio(id, 1), partBytes(201, 7));

    // A shown download that finds everything clears the old message as any run does, and sets
    // none of its own.
    ASSERT_TRUE(downloaded(id));
    EXPECT_EQ(model->message().value(), std::nullopt);
}

TEST_F(RecordingsCloudTest, ADownloadThatFailsBecomesTheMessage) {
    const std::string id = cloudRecording("0a1b2c3d-0000-4000-8000-000000000003");
    // A 500 is a failed request, not a missing part. The part must therefore stay remote, so that
    // it can be fetched later, and the message must differ from the one for audio that is gone.
    standin().script(nlohmann::json::array({{{"path", "/v1/sync/audio/get"},
                                             {"status", 500},
                                             {"json", {{"error", "server_error"}}}}}));
    ASSERT_TRUE(downloaded(id));
    EXPECT_TRUE(model->message().value().has_value());
    EXPECT_NE(model->message().value(), appText("rec.audio_partly_gone"));
    EXPECT_TRUE(store().load(id)->parts[0].remote);
}

class AccountRecordingSyncTest : public RecordingsModelFixture {
protected:
    // The model as the screen makes it: the account's own sync side, with sync on for memos
    // and audio as after the user's consent.
    std::shared_ptr<RecordingSync> modelSync() override {
        // makeModel calls this during set-up, so both collections are switched on before the model
        // exists and before a test can change a recording.
        account->syncStore()->adoptEpoch({"memo", "audio"}, 1);
        return std::make_shared<AccountRecordingSync>(*account);
    }

    SyncStore& syncStore() { return *account->syncStore(); }
};

TEST_F(AccountRecordingSyncTest, ASavedTranscriptQueuesItsMemoAndADeletionItsCloudAudioToo) {
    const Recording made =
        store().create("Weekly", RecordingSource::imported, std::nullopt, RecordingState::ready);
    // Creating through the store bypasses the model and queues nothing, so an operation found
    // later must come from the model's own save.
    ASSERT_FALSE(syncStore().hasPendingOp("memo", made.id));
    ASSERT_TRUE(ended(model->saveTranscript(made.id, "Alice opened the meeting.")));
    EXPECT_TRUE(syncStore().hasPendingOp("memo", made.id));
    // Reads the outbox afresh on each call, so the same lambda serves before and after the
    // deletion, and its count shows whether two changes were folded into one entry.
    const auto memoOps = [&] {
        std::vector<SyncOp> ops;
        for (const SyncOp& op : syncStore().state().outbox) {
            if (op.collection == "memo" && op.itemID == made.id) ops.push_back(op);
        }
        return ops;
    };
    ASSERT_EQ(memoOps().size(), 1u);
    EXPECT_FALSE(memoOps().front().deleted);

    ASSERT_TRUE(ended(model->deleteRecording(made.id)));
    ASSERT_EQ(memoOps().size(), 1u) << "the unsent change becomes the deletion";
    EXPECT_TRUE(memoOps().front().deleted);
    EXPECT_THAT(syncStore().state().audioDeletePending, ElementsAre(made.id));
}

TEST_F(AccountRecordingSyncTest, RemovedAudioQueuesOnlyTheCloudDeletion) {
    const Recording made =
        store().create("Weekly", RecordingSource::imported, std::nullopt, RecordingState::ready);
    // The recording itself stays and is only flagged as expired, hence no memo operation.
    ended(model->deleteAudio(made.id));
    EXPECT_TRUE(store().load(made.id)->audioExpired);
    EXPECT_THAT(syncStore().state().audioDeletePending, ElementsAre(made.id));
    EXPECT_FALSE(syncStore().hasPendingOp("memo", made.id));
}

}  // namespace
}  // namespace dovra::test
