#pragma once

// One recording's detail state over the recordings model of an account at the stand-in: the
// model's fixture, a sound output that keeps what it is given, and recordings made to show
// each case (playable parts, jobs of a given age, cloud-only audio).

#include "RecordingsModelFixture.hpp"

#include "audio/AACEncoder.hpp"
#include "meetings/RecordingProcessor.hpp"
#include "platform/AudioDecoder.hpp"
#include "recordings/RecordingDetailModel.hpp"
#include "tests/app/recordings/FakeAudioOutput.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace dovra::test {

class RecordingDetailFixture : public RecordingsModelFixture {
public:
    void TearDown() override {
        if (output) {
            output->change([&] {
                output->paused = false;
                output->allowance = std::numeric_limits<std::size_t>::max();
            });
        }
        // Reads still under way end before the queue goes.
        for (const auto& detail : details) (void)read(*detail);
        details.clear();
        if (queue) queue->runUntilIdle();
        RecordingsModelFixture::TearDown();
    }

    std::shared_ptr<RecordingDetailModel> openDetail(const std::string& id) {
        RecordingDetailModel::Dependencies d;
        d.model = model;
        d.id = id;
        d.queue = queue;
        d.pool = pool;
        d.temporary = temp;
        d.audioOutput = [log = output] { return std::make_unique<FakeOutput>(log); };
        d.locale = "en_US";
        // d.download: the model's download step, once the model has one.
        auto detail = RecordingDetailModel::create(std::move(d));
        detail->appear();
        // Shown, it reads its recording in the pool: nothing of it is there before.
        EXPECT_TRUE(detail->isReading());
        EXPECT_FALSE(detail->isLoaded());
        EXPECT_TRUE(read(*detail));
        details.push_back(detail);
        return detail;
    }

    // Runs until the model's work has ended and the open details have read what it left.
    bool settle() {
        if (!RecordingsModelFixture::settle()) return false;
        queue->runUntilIdle();
        for (const auto& detail : details) {
            if (!read(*detail)) return false;
        }
        return true;
    }

    // Runs until the detail's reads have ended.
    bool read(const RecordingDetailModel& detail) {
        const bool ended = until([&] { return !detail.isReading(); });
        queue->runUntilIdle();
        return ended;
    }

    // A finished recording with texts.
    Recording textRecording(const std::string& title, const std::string& original,
                            const std::string& transcript) {
        const Recording made =
            store().create(title, RecordingSource::recording, std::nullopt, RecordingState::ready);
        return *store().update(made.id, [&](Recording& r) {
            r.original = original;
            r.transcript = transcript;
        });
    }

    // Three one-second parts (440, 660 and 880 Hz) whose second has no audio; `playable` gets
    // how many samples parts 0 and 2 decode to.
    Recording playableRecording(std::size_t* playable = nullptr) {
        const Recording made = textRecording("Planning", "we met", "we met");
        std::size_t samples = 0;
        int index = 0;
        for (double hz : {440.0, 660.0, 880.0}) {
            const Bytes aac = AACEncoder::encode(tone(1.0, hz, 8000), 0);
            store().appendPart(made.id, aac, index * 1000, 1000);
            if (index != 1) samples += AudioDecoder::decodeBytes(aac).samples.size();
            ++index;
        }
        store().updatePart(made.id, 1, [](RecordingPart& part) { part.audioUnavailable = true; });
        if (playable) *playable = samples;
        return *store().load(made.id);
    }

    // A service request id made `ageMs` ago, as the processor reads its time.
    std::string requestMadeAgo(std::int64_t ageMs) const {
        return "req." + std::to_string(clock->date().millisecondsSince1970() - ageMs) + ".x";
    }

    // An interrupted transcription whose unfinished part's request is `ageMs` old (no request
    // was made when it is negative).
    Recording interruptedRecording(std::int64_t ageMs, const std::string& lastError = "") {
        const Recording made = store().create("Interrupted", RecordingSource::imported,
                                              std::nullopt, RecordingState::processing);
        store().appendPart(made.id, Bytes(64, 1), 0, 60'000);
        return *store().update(made.id, [&](Recording& r) {
            if (ageMs >= 0) {
                r.parts[0].requestID = requestMadeAgo(ageMs);
                r.parts[0].pending = true;
            }
            RecordingJob job;
            job.mode = RecordingProcessor::transcribeMode;
            job.startedAt = clock->date();
            r.job = job;
            r.lastError = lastError;
        });
    }

    std::set<std::string> playFolders() { return temporaries("dovra-play-"); }

    // The text poppler reads from a PDF file.
    static std::string pdfText(const std::filesystem::path& file) {
        const std::string command = "pdftotext '" + file.string() + "' -";
        std::string text;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t read = 0;
            while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, read);
            pclose(pipe);
        }
        return text;
    }

    std::shared_ptr<OutputLog> output = std::make_shared<OutputLog>();
    std::vector<std::shared_ptr<RecordingDetailModel>> details;
};

}  // namespace dovra::test
