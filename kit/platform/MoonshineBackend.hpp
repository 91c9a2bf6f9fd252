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

// Recognition on this machine: the Moonshine tiny English model run through sherpa-onnx's C
// library, with a Silero voice detector in front so that only speech reaches the model (it
// invents words on noise). scripts/fetch-moonshine lays the files out and writes a MANIFEST;
// they are looked for beside the program ("moonshine/" next to it), then in
// $DOVRA_MOONSHINE_DIR, then in the folder the build was configured with.
//
// The model takes about 0.6 s to load and holds about 100 MB, so it is loaded on a thread of its
// own when first wanted and let go once no take has used it for the quiet time (QuietTime),
// closing the recogniser's libraries with it; every take shares it (decoding is safe from
// several threads), keeps it loaded while it goes on, and takes a voice detector of its own from
// a small pool.
//
// append converts to 16 kHz mono and queues (it never waits for recognition). A worker thread
// runs the voice detector; each speech segment it closes (with about 0.3 s of the audio before
// it, so first sounds are kept, and at most 20 s long, so memory stays bounded) is decoded into a
// final piece; while speech goes on, the open segment is decoded again now and then as the
// partial text.
class MoonshineBackend final : public DeviceRecognitionBackend {
public:
    // The library version the C structs of this build were written against.
    static constexpr const char* kLibraryVersion = "1.13.2";

    // The folder holding a complete layout (its MANIFEST lists every file with its size, and
    // every file is there with that size), or nothing.
    static std::optional<std::filesystem::path> modelRoot();
    // "en-US" when the model is installed, else nothing.
    static std::vector<std::string> installedLanguages();
    // Languages this recogniser has a model for, installed or not.
    static std::vector<std::string> knownLanguages();

    // Starts loading the model in the background, so the next recognition starts warm, and
    // keeps it for the quiet time; returns at once. Does nothing when the model is not
    // installed.
    static void warmUp();
    // Loads the model and keeps it for the rest of the process.
    static void keepLoaded();
    // Lets the model go now, or when the takes in progress end; the libraries are closed once
    // it is destroyed, and opened again by the next take.
    static void release();
    // Whether a model is kept (loaded or loading).
    static bool loaded();
    // Waits for a model load or a release in flight. A program that recognised calls it before
    // it ends: onnxruntime's state must not be torn down at exit while a load still uses it.
    static void settle();

    // A backend for "en-US" (as installedLanguages names it); null for another language or when
    // the model is not installed. Does not wait for the model to load.
    static std::shared_ptr<MoonshineBackend> make(const std::string& language,
                                                  std::shared_ptr<const Clock> clock = nullptr);

    ~MoonshineBackend() override;
    MoonshineBackend(const MoonshineBackend&) = delete;
    MoonshineBackend& operator=(const MoonshineBackend&) = delete;

    void append(const PcmBuffer& buffer) override;
    std::optional<std::string> finish(double timeLimitSeconds) override;
    void cancel() override;
    bool failed() const override;
    bool gaveUp() const override;

    // What has been heard so far: final pieces and the partial text.
    std::optional<std::string> heardSoFar() const;

    // How the worker cuts and re-decodes; the defaults are what the program uses, the benchmark
    // and tests try others.
    struct Tuning {
        // Seconds of new audio between two partial decodes of the open segment, at least; the
        // interval grows with the segment (a quarter of its length) so the re-decoding costs
        // about the same share of the CPU however long one goes on speaking. Zero: no partials.
        double partialInterval = 1.5;
        // Audio kept before a segment's detected start.
        double preRollSeconds = 0.3;
        // The longest segment, pre-roll included.
        double maxSegmentSeconds = 20.0;
    };
    static std::shared_ptr<MoonshineBackend> make(const std::string& language, Tuning tuning,
                                                  std::shared_ptr<const Clock> clock = nullptr);

    // Lengths in seconds of the segments decoded as final pieces so far (tests check the cuts).
    std::vector<double> segmentSeconds() const;

    struct Session;  // shared with the worker thread

private:
    MoonshineBackend(std::shared_ptr<Session> session, std::shared_ptr<const Clock> clock);

    std::shared_ptr<Session> session_;
    QueuedRecognition feed_;
    std::thread worker_;
};

}  // namespace dovra
