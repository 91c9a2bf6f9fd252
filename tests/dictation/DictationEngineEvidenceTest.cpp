// A delivered dictation reaches the account's own voice evidence.
#include "personalization/PersonalizationStore.hpp"
#include "personalization/VoiceEvidenceStore.hpp"
#include "stores/PendingJobStore.hpp"
#include "tests/dictation/DictationEngineFixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dovra::test {
namespace {

class DictationEngineEvidence : public DictationEngineFixture {
protected:
    void SetUp() override {
        DictationEngineFixture::SetUp();
        if (IsSkipped()) return;
        // Replaces the fixture's recording double with the account's real evidence store, so its
        // own rules decide what is kept.
        account->setVoiceEvidence(account->evidence());
        makeEngine();
    }

    // Evidence is kept only after all of this: consent, a stored analysis for the current epoch,
    // the switch, and a voice reference. The reference is 64000 bytes, which is 2 seconds of 16
    // kHz 16-bit mono.
    void activate() {
        PersonalizationStore& store = *account->personalization();
        store.grantConsent(clock->date());
        store.storeAnalysis({}, clock->date(), store.epoch(), false);
        account->evidence()->setEnabled(true);
        ASSERT_TRUE(account->evidence()->setReference(Bytes(16000 * 2 * 2, 1)));
    }

    std::string deliver(std::int64_t activeMs, bool freshTake = true) {
        PendingJob job;
        job.requestID = DovraAPI::newRequestID(clock->date());
        job.options = account->voiceOptions(std::nullopt);
        job.createdAt = clock->date();
        account->pending().save(job, audio);
        std::string text =
            runFlow(engine->deliver(job, {"Hello.", "hello", std::nullopt}, "dictation", freshTake,
                                    activeMs, false, false, audio))
                .value_or("");
        // The evidence is written after the text is handed on.
        EXPECT_TRUE(until([&] { return engine->deliveryWritesDone(); }));
        return text;
    }

    // 4000 bytes are only an eighth of a second at that format, so the lengths in the test come
    // from activeMs, not from the audio.
    const Bytes audio = Bytes(4000, 7);
};

// The same 5000 ms take is delivered before and after activation, and only the second is kept. It
// is found under the ID of the newest history entry, which ties the two stores together.
TEST_F(DictationEngineEvidence, KeepsADeliveredTakeOnceEvidenceIsActive) {
    deliver(5000);
    EXPECT_TRUE(account->evidence()->state().kept.empty());
    activate();
    EXPECT_EQ(deliver(5000), "Hello.");
    const std::string id = account->history().entries().front().id;
    const std::optional<KeptDictation> kept = account->evidence()->keptEntry(id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->ms, 5000);
    EXPECT_EQ(*account->evidence()->openKeptAudio(*kept), audio);
    // Too short to be evidence: delivered all the same.
    EXPECT_EQ(deliver(2000), "Hello.");
    EXPECT_EQ(account->evidence()->state().kept.size(), 1u);
}

}  // namespace
}  // namespace dovra::test
