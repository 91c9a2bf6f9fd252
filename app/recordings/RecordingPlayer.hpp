#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Published.hpp"
#include "foundation/Task.hpp"

namespace dovra {

class AudioOutput;
class AudioPlayback;
class MainQueue;
class PrivateTempDir;
class RecordingStore;
class ThreadPool;

// Plays the audio of one meeting recording on its detail screen. Each part's audio is opened
// from the store and written as "part-<index>.m4a" into a "dovra-play-<UUID>" folder of the
// private temporary folder; the parts are played back to back, as stored, at the chosen
// speed. A pause keeps the position; the end of the last part, stop and the player's release
// remove the folder (in the pool).
//
// Main thread only; own it by shared_ptr (create). The parts are read, decrypted and written in
// the pool, so a press of play never waits on the disk; decoding and output run on a playback
// thread (AudioPlayback) that only posts its end to the main queue.
class RecordingPlayer : public std::enable_shared_from_this<RecordingPlayer> {
public:
    // A fresh output for each playback.
    using OutputFactory = std::function<std::unique_ptr<AudioOutput>()>;

    // Plays through PulseAudio when no factory is given.
    static std::shared_ptr<RecordingPlayer> create(std::shared_ptr<MainQueue> queue,
                                                   std::shared_ptr<ThreadPool> pool,
                                                   std::shared_ptr<const PrivateTempDir> temporary,
                                                   OutputFactory makeOutput = {});
    ~RecordingPlayer();
    RecordingPlayer(const RecordingPlayer&) = delete;
    RecordingPlayer& operator=(const RecordingPlayer&) = delete;

    const Published<bool>& isPlaying() const { return isPlaying_; }
    const Published<float>& rate() const { return rate_; }
    // The last preparation found nothing to play (or no sound output could be opened).
    const Published<bool>& failed() const { return failed_; }
    // The folder of the prepared part files, while prepared.
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    // The part files are being written.
    bool isPreparing() const { return preparing_ != 0; }

    // Prepares on first use (or after a stop or the end), then plays from where it was. It
    // counts as playing from the press; a preparation that finds nothing to play, or fails,
    // sets failed. Another recording's id stops what there was and prepares that one.
    void play(std::shared_ptr<RecordingStore> store, const std::string& id);
    // Holds playback where it is; the next play goes on from there. A pause while the parts
    // are written lets them be written but starts nothing.
    void pause();
    // Ends playback and removes the part files (in the pool); the next play starts from the
    // beginning. A preparation under way is cancelled, its files removed when it ends.
    void stop();
    // Applies at once to what plays; while paused, nothing starts.
    void setRate(float value);

private:
    struct Prepared;

    RecordingPlayer(std::shared_ptr<MainQueue> queue, std::shared_ptr<ThreadPool> pool,
                    std::shared_ptr<const PrivateTempDir> temporary, OutputFactory makeOutput);
    static Task<void> prepareFlow(std::weak_ptr<RecordingPlayer> weak,
                                  std::shared_ptr<ThreadPool> pool,
                                  std::shared_ptr<const PrivateTempDir> temporary,
                                  std::shared_ptr<RecordingStore> store, std::string id,
                                  std::uint64_t preparation);
    void prepared(std::optional<Prepared> files);
    bool start();
    void playedToEnd(std::uint64_t generation);
    void removeDirectory();

    const std::shared_ptr<MainQueue> queue_;
    const std::shared_ptr<ThreadPool> pool_;
    const std::shared_ptr<const PrivateTempDir> temporary_;
    const OutputFactory makeOutput_;
    Published<bool> isPlaying_{false};
    Published<float> rate_{1.0F};
    Published<bool> failed_{false};
    std::optional<std::filesystem::path> directory_;
    std::vector<std::filesystem::path> files_;  // the playable parts, in order
    std::unique_ptr<AudioPlayback> playback_;
    std::uint64_t generation_ = 0;
    std::uint64_t preparing_ = 0;  // the preparation whose files are awaited, or 0
    std::uint64_t preparations_ = 0;
    MainTaskHandle preparation_;
    std::string recordingID_;  // the recording prepared or being prepared
    bool startWhenPrepared_ = false;
};

}  // namespace dovra
