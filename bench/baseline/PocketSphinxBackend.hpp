#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/DeviceRecognitionBackend.hpp"
#include "platform/QueuedRecognition.hpp"

namespace dovra {

class Clock;

// Recognition on this machine with pocketsphinx and the models Debian installs under
// /usr/share/pocketsphinx/model/<name>/ (an acoustic model folder <name>, <name>.lm.bin and
// cmudict-<name>.dict). Loading a model takes a while, so loaded decoders are kept warm in a
// process-wide pool, one spare ahead of need; a backend takes one when its audio starts flowing
// and gives it back when it ends. The library's own log goes nowhere.
//
// Audio runs through a worker thread of the backend: append converts to 16 kHz mono and queues
// (it never waits for recognition); the worker decodes, publishes the partial text while speech
// goes on and a final piece at each pause the decoder's voice detector finds.
class PocketSphinxBackend final : public DeviceRecognitionBackend {
public:
    // Where Debian installs the models.
    static std::filesystem::path defaultModelRoot();
    // Language codes ("en-US") of the complete models under `root`, sorted.
    static std::vector<std::string> installedLanguages(
        const std::filesystem::path& root = defaultModelRoot());
    // Languages pocketsphinx has a model for in this system's packages, installed or not.
    static std::vector<std::string> knownLanguages();

    // Starts loading a decoder for `language` in the background, so the first recognition
    // starts warm. Does nothing for a language without an installed model.
    static void warmUp(const std::string& language = "en-US");

    // A backend for an installed model's language code (as installedLanguages names it); null
    // when no such model is installed. Does not wait for the model to load.
    static std::shared_ptr<PocketSphinxBackend> make(const std::string& language,
                                                     std::shared_ptr<const Clock> clock = nullptr);

    ~PocketSphinxBackend() override;
    PocketSphinxBackend(const PocketSphinxBackend&) = delete;
    PocketSphinxBackend& operator=(const PocketSphinxBackend&) = delete;

    void append(const PcmBuffer& buffer) override;
    std::optional<std::string> finish(double timeLimitSeconds) override;
    void cancel() override;
    bool failed() const override;
    bool gaveUp() const override;

    // What has been heard so far: final pieces and the partial text (for the benchmark and
    // tests that watch partial results arrive).
    std::optional<std::string> heardSoFar() const;

    struct Session;  // shared with the worker thread

private:
    PocketSphinxBackend(std::shared_ptr<Session> session, std::shared_ptr<const Clock> clock);

    std::shared_ptr<Session> session_;
    QueuedRecognition feed_;
    std::thread worker_;
};

}  // namespace dovra
