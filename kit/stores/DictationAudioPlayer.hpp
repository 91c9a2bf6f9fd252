#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Bytes.hpp"
#include "foundation/Published.hpp"

namespace dovra {

class AudioOutput;
class DictationAudioArchive;
class MainQueue;

// Plays the archived audio of one history entry at a time, at a speed the user picks (the
// pitch stays). Lives on the main thread: play, stop and setRate are called there and every
// published change happens there. Decoding, the speed change and the output run on a
// playback thread of their own (AudioPlayback), which only posts its end back to the main
// queue.
class DictationAudioPlayer : public std::enable_shared_from_this<DictationAudioPlayer> {
public:
    // A fresh output for each playback.
    using OutputFactory = std::function<std::unique_ptr<AudioOutput>()>;

    // The speeds the screens offer, in their order.
    static constexpr std::array<float, 5> rates{0.75F, 1.0F, 1.25F, 1.5F, 2.0F};
    static constexpr float slowestRate = 0.5F;
    static constexpr float fastestRate = 2.0F;

    // Plays through PulseAudio when no factory is given.
    static std::shared_ptr<DictationAudioPlayer> create(std::shared_ptr<MainQueue> mainQueue,
                                                        OutputFactory makeOutput = {});
    ~DictationAudioPlayer();
    DictationAudioPlayer(const DictationAudioPlayer&) = delete;
    DictationAudioPlayer& operator=(const DictationAudioPlayer&) = delete;

    // The entry now playing.
    Published<std::optional<std::string>>& playingID() { return playingID_; }
    // The entry last asked for, also when that request failed.
    Published<std::optional<std::string>>& lastRequestedID() { return lastRequestedID_; }
    // The last request, or the playback it started, failed.
    Published<bool>& failed() { return failed_; }
    // The speed, within slowestRate and fastestRate.
    Published<float>& rate() { return rate_; }

    // Plays the entry's audio from `archive`; asking for the entry that plays stops it.
    // Failures only set failed(): no audio, bytes that are not audio, an output that cannot
    // open.
    void play(const std::string& id, const DictationAudioArchive& archive);
    // Plays `bytes`, loaded elsewhere from the entry's archived audio (nothing: no audio), so
    // the main thread never reads or unseals the archive. Replaces what plays.
    void playLoaded(const std::string& id, std::optional<Bytes> bytes);
    // Stops what plays, if anything; failed() and lastRequestedID() stay.
    void stop();
    // Stores `value` clamped to the allowed range and applies it to the playback at once.
    void setRate(float value);

private:
    struct Session;

    DictationAudioPlayer(std::shared_ptr<MainQueue> mainQueue, OutputFactory makeOutput);
    // Main thread: the playback of `generation` ended, on its own or by an error.
    void playbackEnded(std::uint64_t generation, bool failed);

    std::shared_ptr<MainQueue> mainQueue_;
    OutputFactory makeOutput_;
    Published<std::optional<std::string>> playingID_;
    Published<std::optional<std::string>> lastRequestedID_;
    Published<bool> failed_{false};
    Published<float> rate_{1.0F};
    std::unique_ptr<Session> session_;
    std::uint64_t generation_ = 0;
};

}  // namespace dovra
