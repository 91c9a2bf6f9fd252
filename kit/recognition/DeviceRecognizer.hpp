#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/Bytes.hpp"
#include "foundation/LockedFlag.hpp"
#include "recognition/OfflineModelState.hpp"

namespace dovra {

class DeviceRecognitionBackend;
class PcmBuffer;
class PrivateTempDir;

// Speech to text on this machine, for one take: fed by the capture while the user speaks,
// then asked once for what it heard. Shared by the recorder, its capture sink and the
// dictation engine.
class DeviceRecognizer {
public:
    // How recognition ended.
    struct Outcome {
        enum class Kind {
            text,    // heard `text` (trimmed, not empty)
            empty,   // ended, but heard nothing
            failed,  // failed, ran out of time, or its audio has a gap
        };
        Kind kind = Kind::failed;
        std::string text;  // only for Kind::text

        static Outcome heard(std::string text) { return Outcome{Kind::text, std::move(text)}; }
        static Outcome empty() { return Outcome{Kind::empty, {}}; }
        static Outcome failed() { return Outcome{Kind::failed, {}}; }

        bool operator==(const Outcome&) const = default;
    };

    explicit DeviceRecognizer(std::shared_ptr<DeviceRecognitionBackend> backend);

    // A recognizer for live recognition in `localeIdentifier` ("en-US"); null when no backend
    // can be made for it. Never waits for a model to load.
    static std::shared_ptr<DeviceRecognizer> make(const std::string& localeIdentifier);
    // A recognizer for a catalogue language that uses only a model already on the machine;
    // null when the language has none.
    static std::shared_ptr<DeviceRecognizer> makeOffline(const std::string& language);

    // Recognizes a whole kept take (the bytes of an ".m4a" file) with a recognizer made by
    // makeOffline. Blocking, off the main thread; a stop request ends the feeding (failed).
    static Outcome recognize(const Bytes& audio,
                             const std::shared_ptr<DeviceRecognizer>& recognizer,
                             double timeLimitSeconds, const PrivateTempDir& tempDir,
                             std::stop_token stop = {});
    // Feeds the audio of a kept take to `recognizer`'s backend through a temporary file
    // "offline-<UUID>.m4a" in `tempDir`, then one second of silence; false when the audio
    // cannot be written, opened or read, or on a stop request. The file never outlives the call.
    static bool feed(const Bytes& audio, DeviceRecognizer& recognizer,
                     const PrivateTempDir& tempDir, std::stop_token stop = {});

    // Speech recognition needs no permission on this system: always granted.
    static bool isAuthorized();
    static bool requestAuthorization();
    static void askAuthorizationIfNeeded();

    // Whether `language`'s on-device model is on the machine (from the installed files).
    static OfflineModelState modelState(const std::string& language);
    // Models come with the program, so nothing is fetched here: modelState, except that a
    // model still missing answers failed.
    static OfflineModelState installModel(const std::string& language);
    DeviceRecognizer(const DeviceRecognizer&) = delete;
    DeviceRecognizer& operator=(const DeviceRecognizer&) = delete;

    // Feeds one captured buffer, as captured. Called on the capture thread.
    void append(const PcmBuffer& buffer);

    // The audio seen so far has a gap (the capture was rebuilt on another format): whatever
    // comes out is not the take's text.
    void markIncomplete();
    bool isIncomplete() const;

    // Stops recognizing and discards; a finish or finishText waiting on another thread ends at
    // once with nothing (failed). Safe from any thread.
    void cancel();
    bool isCancelled() const;

    // For the side attempt during a service take: the heard text when it has at least two
    // user-perceived characters once trimmed; nothing otherwise, on any failure, and at once
    // (without touching the backend) when marked incomplete. Blocking, off the main thread.
    std::optional<std::string> finishText(double timeLimitSeconds);

    // For the on-device route. Blocking, off the main thread; failed at once when marked
    // incomplete.
    Outcome finish(double timeLimitSeconds);

    const std::shared_ptr<DeviceRecognitionBackend>& backend() const { return backend_; }

private:
    LockedFlag incomplete_;
    LockedFlag cancelled_;
    std::shared_ptr<DeviceRecognitionBackend> backend_;
};

}  // namespace dovra
