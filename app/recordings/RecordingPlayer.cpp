/*
 * Plays a recording by first writing its stored parts to temporary files and then handing these to
 * a playback thread. play spawns prepareFlow, whose pool work returns the files to prepared, and
 * start builds the playback from them. The end of playback is posted to the main queue and leads
 * through playedToEnd to stop, which removes the folder. Work that was overtaken by a stop is
 * recognised by number: preparing_ for preparations, generation_ for playbacks.
 */
#include "recordings/RecordingPlayer.hpp"

#include <cassert>
#include <cmath>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/AtomicWrite.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/ThreadPool.hpp"
#include "meetings/RecordingStore.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/AudioOutput.hpp"
#include "platform/AudioPlayback.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/PulseAudioOutput.hpp"

namespace dovra {

// The part files of one preparation.
struct RecordingPlayer::Prepared {
    // Whoever holds this value must remove the folder or pass it on; prepared passes it to
    // directory_.
    std::filesystem::path folder;
    // The parts that could be written, in recording order.
    std::vector<std::filesystem::path> files;
};

namespace {

void removeFolder(const std::filesystem::path& folder) {
    // Removal is best effort: a filesystem error lands here instead of being thrown, and a folder
    // already gone is no error.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Removes `folder` in the pool, so the main thread never waits on the disk; nobody waits for it.
void removeFolderInPool(ThreadPool& pool, std::filesystem::path folder) {
    try {
        // The folder is captured by copy, because the handler below still needs the path if spawn
        // throws.
        pool.spawn([folder](std::stop_token) { removeFolder(folder); });
    } catch (const std::exception&) {
        // No thread for it: removed here rather than left behind.
        removeFolder(folder);
    }
}

}  // namespace

std::shared_ptr<RecordingPlayer> RecordingPlayer::create(
    std::shared_ptr<MainQueue> queue, std::shared_ptr<ThreadPool> pool,
    std::shared_ptr<const PrivateTempDir> temporary, OutputFactory makeOutput) {
    if (!makeOutput) {
        makeOutput = [] { return std::make_unique<PulseAudioOutput>(); };
    }
    return std::shared_ptr<RecordingPlayer>(new RecordingPlayer(
        std::move(queue), std::move(pool), std::move(temporary), std::move(makeOutput)));
}

RecordingPlayer::RecordingPlayer(std::shared_ptr<MainQueue> queue, std::shared_ptr<ThreadPool> pool,
                                 std::shared_ptr<const PrivateTempDir> temporary,
                                 OutputFactory makeOutput)
    : queue_(std::move(queue)),
      pool_(std::move(pool)),
      temporary_(std::move(temporary)),
      makeOutput_(std::move(makeOutput)) {}

RecordingPlayer::~RecordingPlayer() {
    // A preparation still at work holds the player only weakly. It finds the player gone and
    // removes its own folder.
    preparation_.cancel();
    // The playback thread holds only the part files; it is joined before they go.
    playback_.reset();
    removeDirectory();
}

void RecordingPlayer::play(std::shared_ptr<RecordingStore> store, const std::string& id) {
    assert(queue_->isMainThread());
    // Another recording: what was prepared, or is being prepared, for the last one goes.
    if (id != recordingID_) {
        // The old folder has to go before the new id is set, or the directory_ test below would
        // take the old files for the new recording.
        stop();
        recordingID_ = id;
    }
    // No folder means a first play, a play after stop or the end, or a preparation still running.
    // In the last case the press only sets the start flag again, for example after a pause, and no
    // second preparation begins.
    if (!directory_) {
        startWhenPrepared_ = true;
        isPlaying_.set(true);
        if (!preparing_) {
            // Counting up first makes the first number 1, so 0 stays free to mean that nothing is
            // awaited.
            preparing_ = ++preparations_;
            preparation_ = spawnMain(*queue_, prepareFlow(weak_from_this(), pool_, temporary_,
                                                          std::move(store), id, preparing_));
        }
        return;
    }
    // An existing playback is resumed where it was. Files without a playback mean that a pause
    // came during the preparation, so playback starts now. If start fails, it has already reset
    // the state and set failed_.
    if (playback_) {
        playback_->setPaused(false);
    } else if (!start()) {
        return;
    }
    isPlaying_.set(true);
}

void RecordingPlayer::pause() {
    assert(queue_->isMainThread());
    // Without this, a preparation that ends after the pause would start the sound.
    startWhenPrepared_ = false;
    if (playback_) {
        playback_->setPaused(true);
    }
    isPlaying_.set(false);
}

void RecordingPlayer::stop() {
    assert(queue_->isMainThread());
    if (playback_) {
        // The playback thread never waits for the main thread and wakes on the stop request,
        // so this wait is short.
        std::unique_ptr<AudioPlayback> ending = std::move(playback_);
        // playback_ is already empty at this point, so an end report still in the queue is ignored
        // by playedToEnd.
        ending->stop();
    }
    preparation_.cancel();
    // The pending flow's number no longer matches, so it removes its files instead of handing them
    // over.
    preparing_ = 0;
    startWhenPrepared_ = false;
    isPlaying_.set(false);
    // Comes last, after the playback that reads these files has been stopped.
    removeDirectory();
}

void RecordingPlayer::setRate(float value) {
    assert(queue_->isMainThread());
    // NaN is dropped before it reaches rate_, so the previous speed stays in force. Any other
    // value is kept there and also used by the playbacks that start later.
    if (std::isnan(value)) {
        return;
    }
    rate_.set(value);
    if (playback_) {
        // The speed change keeps to what it can do; a paused playback stays paused.
        playback_->setRate(value);
    }
}

Task<void> RecordingPlayer::prepareFlow(std::weak_ptr<RecordingPlayer> weak,
                                        std::shared_ptr<ThreadPool> pool,
                                        std::shared_ptr<const PrivateTempDir> temporary,
                                        std::shared_ptr<RecordingStore> store, std::string id,
                                        std::uint64_t preparation) {
    // Runs in the pool on captured copies and never touches the player. It returns either a folder
    // with at least one file or nothing, and in the second case it removes a folder it had
    // created.
    auto write = [temporary, store, id](std::stop_token stop) -> std::optional<Prepared> {
        std::optional<Recording> recording;
        try {
            recording = store->load(id);
        } catch (const std::exception&) {
            log::warn("recording player: the recording cannot be read: {}", log::currentFailure());
        }
        if (!recording) {
            return std::nullopt;
        }
        Prepared prepared;
        try {
            prepared.folder = temporary->createFolder(PrivateTempDir::playFolderPrefix);
        } catch (const std::exception&) {
            log::warn("recording player: no folder for the parts: {}", log::currentFailure());
            return std::nullopt;
        }
        const int count = static_cast<int>(recording->parts.size());
        // The stop request is looked at between parts, so a cancelled preparation still finishes
        // the part in hand.
        for (int index = 0; index < count && !stop.stop_requested(); ++index) {
            try {
                std::optional<Bytes> bytes = store->partAudio(id, index);
                if (!bytes) {
                    continue;  // expired, removed, never downloaded or unreadable: left out
                }
                // The number is the part's index in the recording, so a part left out leaves a
                // gap: with part 1 missing, the files are part-0.m4a and part-2.m4a.
                std::filesystem::path file =
                    prepared.folder / ("part-" + std::to_string(index) + ".m4a");
                writeAtomically(file, *bytes, 0600);
                // Added only after the write succeeded, so a part that failed is not offered for
                // playback.
                prepared.files.push_back(std::move(file));
            } catch (const std::exception&) {
                log::info("recording player: a part is left out: {}", log::currentFailure());
            }
        }
        // A stop may come after some parts were written, so the folder is removed in that case
        // too.
        if (prepared.files.empty() || stop.stop_requested()) {
            removeFolder(prepared.folder);
            return std::nullopt;
        }
        return prepared;
    };
    std::optional<Prepared> files;
    try {
        files = co_await background(*pool, std::move(write));
    } catch (const CancellationError&) {
        co_return;  // stopped before the work began: nothing was written
    } catch (...) {
        // Ends as a preparation that found nothing to play.
        log::warn("recording player: the parts were not prepared: {}", log::currentFailure());
    }
    std::shared_ptr<RecordingPlayer> self = weak.lock();
    // After play, stop and play again, preparing_ is 2 while the first flow still carries 1. That
    // flow removes its own files, and the second one goes on undisturbed.
    if (self && self->preparing_ == preparation) {
        self->prepared(std::move(files));
    } else if (files) {
        // Stopped or let go meanwhile: nobody plays these.
        removeFolderInPool(*pool, std::move(files->folder));
    }
}

void RecordingPlayer::prepared(std::optional<Prepared> files) {
    preparing_ = 0;
    if (!files) {
        startWhenPrepared_ = false;
        isPlaying_.set(false);
        failed_.set(true);
        return;
    }
    directory_ = std::move(files->folder);
    files_ = std::move(files->files);
    // Cleared before start, which may set it again when no output opens.
    failed_.set(false);
    // The flag is used up here. If a pause cleared it, the files stay ready and the next play
    // starts them without a new preparation.
    if (std::exchange(startWhenPrepared_, false) && start()) {
        isPlaying_.set(true);
    }
}

bool RecordingPlayer::start() {
    std::vector<AudioPlayback::Opener> items;
    items.reserve(files_.size());
    for (const std::filesystem::path& file : files_) {
        // Each file is opened when its opener is called, not here. The path is copied, so the
        // playback does not depend on files_.
        items.emplace_back([file] { return AudioDecoder::openFile(file); });
    }
    // Numbers this playback for its end report. If playback 1 posts its end just before a stop and
    // a new start, the report arrives with 1 while generation_ is 2 and is ignored.
    const std::uint64_t generation = ++generation_;
    AudioPlayback::EndReport report = [weak = weak_from_this(), queue = queue_, generation](bool) {
        // A part that could not be read was skipped; the others played.
        queue->post([weak, generation] {
            if (auto self = weak.lock()) {
                self->playedToEnd(generation);
            }
        });
    };
    try {
        std::unique_ptr<AudioOutput> output = makeOutput_();
        // The output is opened before the playback is built, so when it cannot be opened no
        // playback exists.
        output->open(kSpeechSampleRate, 1);
        playback_ = std::make_unique<AudioPlayback>(std::move(items), std::move(output),
                                                    rate_.value(), false, std::move(report));
    } catch (const std::exception&) {
        log::warn("recording player: no sound output: {}", log::currentFailure());
        // This also removes the part files, so the next play prepares them again. It leaves
        // failed_ alone, which is set afterwards.
        stop();
        failed_.set(true);
        return false;
    }
    return true;
}

void RecordingPlayer::playedToEnd(std::uint64_t generation) {
    // A playback that was stopped or replaced meanwhile has nothing more to say.
    if (!playback_ || generation != generation_) {
        return;
    }
    isPlaying_.set(false);
    // Removes the folder as well, so playing again after the end begins with a new preparation.
    stop();
}

void RecordingPlayer::removeDirectory() {
    files_.clear();
    if (directory_) {
        removeFolderInPool(*pool_, std::move(*directory_));
        // A moved-from optional still holds a value, so it is emptied explicitly; otherwise play
        // would believe that the files are there.
        directory_.reset();
    }
}

}  // namespace dovra
