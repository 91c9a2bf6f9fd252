#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedRecognizer.hpp"
#include "StandinRecognizer.hpp"

namespace dovra {
class DeviceRecognizer;
}

namespace dovra::standin {

class StandinState;

// Hears uploaded audio with the on-device recognizer (English), unless a test scripted what
// the piece says: a request whose script is a text, or names a "text" or "segments", is
// answered from the script (ScriptedRecognizer.hpp), even when that says nothing.
//
// A take sent in parts is also heard as one: each part's audio is kept, and fed in order of
// number into one recogniser for the whole take as soon as the parts before it are in, so the
// recogniser's own voice detector decides where an utterance ends, not the client's cuts, and
// the finish has only the rest left to hear. Each part is still heard apart for its live text.
class DeviceStandinRecognizer final : public StandinRecognizer {
public:
    explicit DeviceStandinRecognizer(StandinState& state);
    std::string recognize(const RecognitionRequest& request) override;
    std::optional<std::string> recognizeTake(const RecognitionRequest& rest, std::int64_t segments,
                                             bool restQuiet) override;

    // The words in AAC audio (an ".m4a" file's bytes); empty for no speech or audio that
    // cannot be read.
    static std::string hear(std::string_view audio);
    // The words in 16 kHz mono samples; empty for no speech.
    static std::string hearSamples(const std::vector<std::int16_t>& samples);

private:
    // The parts of one take and the recogniser they are fed to.
    struct Take {
        Take() = default;
        Take(const Take&) = delete;
        Take& operator=(const Take&) = delete;
        // An unfinished take's recogniser stops at once.
        ~Take();

        std::mutex lock;
        std::map<std::int64_t, std::vector<std::int16_t>> parts;  // by number, decoded
        std::vector<std::int64_t> fed;  // the numbers fed to `recognizer`, in order
        std::shared_ptr<DeviceRecognizer> recognizer;
        bool unreadable = false;  // a part's audio did not decode: the take is heard apart
    };

    bool scripted(const RecognitionRequest& request) const;
    std::shared_ptr<Take> take(const std::string& requestId, bool create);
    void forget(const std::string& requestId);
    // Feeds the parts that come next in order of number, from 0 on.
    static void feedReady(Take& take);

    StandinState& state_;
    ScriptedRecognizer script_;
    std::mutex takesLock_;
    std::map<std::string, std::shared_ptr<Take>> takes_;
    std::list<std::string> takeOrder_;  // oldest first, to bound what unfinished takes hold
};

}  // namespace dovra::standin
