/*
 * Stores jobs with real speech, runs recovery on the main queue and moves the virtual clock on
 * while it waits. A wrapper round the voice service notes each call's kind, request ID and time
 * before passing it on, so that tests can check order and delays. Tests store jobs first, then
 * spawn recovery and drive it until their condition holds.
 */
#pragma once

// Pending jobs on the account's disk, and an engine that brings them to an end against a
// stand-in child on virtual time.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/AACEncoder.hpp"
#include "tests/dictation/DictationEngineFixture.hpp"

namespace dovra::test {

// The account's voice calls, each call noted with the virtual time it was made at.
class NotedVoiceCalls final : public VoiceService {
public:
    struct Call {
        // Coarser than the method called: all the finishing variants are noted as "finish", and
        // both ways of fetching a result as "result".
        std::string what;  // "finish", "result" or "polish"
        std::string requestID;
        Clock::TimePoint at;
    };

    NotedVoiceCalls(std::shared_ptr<VoiceService> inner, std::shared_ptr<const Clock> clock)
        : inner_(std::move(inner)), clock_(std::move(clock)) {}

    // Returns a copy made under the lock, so a test can look at the list while calls are still
    // coming in from other threads.
    std::vector<Call> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

    std::string finishBasic(const Bytes& audio, const VoiceOptions& options,
                            const std::string& requestID, std::stop_token stop) override {
        // Noted before the call is passed on, here and in the methods below, so a call that throws
        // or has not returned yet is listed too, with the time it began.
        note("finish", requestID);
        return inner_->finishBasic(audio, options, requestID, std::move(stop));
    }
    std::string finishExtended(const Bytes& audio, const VoiceOptions& options,
                               const std::string& requestID, std::int64_t segments,
                               std::stop_token stop) override {
        note("finish", requestID);
        return inner_->finishExtended(audio, options, requestID, segments, std::move(stop));
    }
    std::string resultText(const std::string& requestID, const VoiceOptions& options,
                           std::stop_token stop) override {
        note("result", requestID);
        return inner_->resultText(requestID, options, std::move(stop));
    }
    std::string polishText(const std::string& text, const VoiceOptions& options,
                           const std::string& requestID, std::stop_token stop) override {
        note("polish", requestID);
        return inner_->polishText(text, options, requestID, std::move(stop));
    }
    VoiceTextResult finishDetailed(const Bytes& audio, const VoiceOptions& options,
                                   const std::string& requestID, std::int64_t segments,
                                   const ProgressHandler& onProgress,
                                   std::stop_token stop) override {
        note("finish", requestID);
        return inner_->finishDetailed(audio, options, requestID, segments, onProgress,
                                      std::move(stop));
    }
    VoiceTextResult finish(const Bytes& audio, const VoiceOptions& options,
                           const std::string& requestID, std::int64_t segments, bool restQuiet,
                           const ProgressHandler& onProgress, std::stop_token stop) override {
        note("finish", requestID);
        return inner_->finish(audio, options, requestID, segments, restQuiet, onProgress,
                              std::move(stop));
    }
    VoiceTextResult result(const std::string& requestID, const VoiceOptions& options,
                           std::stop_token stop) override {
        note("result", requestID);
        return inner_->result(requestID, options, std::move(stop));
    }

private:
    // The lock covers the list alone and is released before the inner call, so calls made at the
    // same time do not wait for each other.
    void note(const char* what, const std::string& requestID) {
        std::lock_guard guard(lock_);
        calls_.push_back({what, requestID, clock_->now()});
    }

    std::shared_ptr<VoiceService> inner_;
    std::shared_ptr<const Clock> clock_;
    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

class RecoveryFixture : public DictationEngineFixture {
public:
    bool standinHearsTakes() const override { return true; }

    void SetUp() override {
        DictationEngineFixture::SetUp();
        // A skip in the base setup returns from that function alone, so without this check the
        // setup would carry on for a skipped test.
        if (IsSkipped()) return;
        account->setAutoRecoveryEnabled(true);
    }

    // "go forward ten meters" as a take's AAC file.
    static const Bytes& speech() {
        // Encoded on first use and kept for the rest of the process, so later tests share the
        // bytes and the reference stays valid.
        static const Bytes encoded = AACEncoder::encode(goForward(), 0.0);
        return encoded;
    }

    // A job as an interrupted take leaves it on disk, made `age` seconds ago.
    PendingJob storeJob(double age, bool sent, std::optional<std::string> deviceText = std::nullopt,
                        bool blocked = false) {
        // Counted back from the virtual clock: an age of 60 gives a date 60 seconds before now.
        // The request ID is made from the same date, so the two agree.
        const Date made{clock->date().secondsSince2001 - age};
        PendingJob job;
        job.requestID = DovraAPI::newRequestID(made);
        job.options = account->voiceOptions(std::nullopt);
        job.sent = sent;
        job.createdAt = made;
        if (blocked) job.autoBlocked = true;
        if (deviceText) {
            // Text recognized on the device has a request ID of its own, apart from the one that
            // names the job.
            job.deviceRequestID = DovraAPI::newRequestID(made);
            job.deviceText = *deviceText;
        }
        account->pending().save(job, speech());
        return job;
    }
    bool hasFiles(const PendingJob& job) {
        const std::string stem = PendingJobStore::fileStem(job.requestID);
        const std::set<std::string> files = pendingFiles();
        // Both files have to be there; a job whose audio is gone, or audio without its job, counts
        // as false.
        return files.count(stem + ".job") == 1 && files.count(stem + ".audio") == 1;
    }
    std::optional<PendingJob> stored(const PendingJob& job) {
        for (const PendingJob& found : pendingJobs()) {
            if (found.requestID == job.requestID) return found;
        }
        return std::nullopt;
    }

    // Automatic recovery, its callbacks noted in `recovered`.
    SpawnedTask<void> spawnRecovery() {
        // The callback holds this fixture, so the task has to end before the test does.
        return spawnMain(*queue,
                         engine->recoverPending([this](int count) { recovered.push_back(count); }));
    }
    template <typename T>
    T runOn(Task<T> task) {
        auto spawned = spawnMain(*queue, std::move(task));
        // Throws because gtest's ASSERT macros cannot be used in a function that returns a value.
        if (!drive([&] { return spawned.isDone(); })) throw std::runtime_error("no end");
        return spawned.result();
    }

    // Runs main-thread work until `done` holds; whenever everything waits on the clock,
    // virtual time moves on by a second.
    bool driveBySeconds(const std::function<bool()>& done) {
        // Measured in real time, so a recovery that hangs ends with false after 180 s, however
        // much virtual time has passed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            queue->runUntilIdle();
            // Checked again after the queue has run, so that time does not move on once the
            // condition holds.
            if (done()) break;
            // A timeout of zero just looks whether something waits on the clock. A wait of 30
            // virtual seconds takes thirty rounds, and main-thread work gets its turn after each
            // second.
            if (clock->waitForWaiters(1, std::chrono::milliseconds(0))) {
                clock->advance(std::chrono::seconds(1));
                continue;
            }
            // Nothing waits on the clock here, so the work is elsewhere, such as on another
            // thread. A short real wait gives it time without spinning.
            queue->runUntil(done, std::chrono::milliseconds(5));
        }
        return true;
    }
    // Seconds of virtual time since `from`.
    double since(Clock::TimePoint from) const {
        return std::chrono::duration<double>(clock->now() - from).count();
    }

    // One entry for each callback, in order; empty means that recovery has not reported.
    std::vector<int> recovered;
};

}  // namespace dovra::test
