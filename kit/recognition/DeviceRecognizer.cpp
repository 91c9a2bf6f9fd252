/*
 * Runs one take through a recognition backend: audio passes straight on to it, and a finish call
 * turns its answer into text, nothing or a failure. Two flags, one for a gap in the audio and one
 * for cancellation, are only ever set here, so a take marked once cannot be finished successfully
 * later. Both finish methods read the flags before and after the blocking wait, because another
 * thread may set them meanwhile. A kept take goes a longer way: its bytes are written to a
 * temporary file, decoded, fed in pieces and then finished like a live one.
 */
#include "recognition/DeviceRecognizer.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/AtomicWrite.hpp"
#include "foundation/Log.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/Text.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/DeviceRecognitionBackend.hpp"
#include "platform/MoonshineBackend.hpp"
#include "platform/PcmBuffer.hpp"
#include "recognition/OfflineLanguageMatch.hpp"

namespace dovra {

DeviceRecognizer::DeviceRecognizer(std::shared_ptr<DeviceRecognitionBackend> backend)
    : backend_(std::move(backend)) {}

void DeviceRecognizer::append(const PcmBuffer& buffer) { backend_->append(buffer); }

void DeviceRecognizer::markIncomplete() { incomplete_.set(); }

bool DeviceRecognizer::isIncomplete() const { return incomplete_.isSet(); }

void DeviceRecognizer::cancel() {
    // The flag is set before the backend is told, so a finish that the backend's cancel wakes
    // already finds it set and discards the text.
    cancelled_.set();
    backend_->cancel();
}

bool DeviceRecognizer::isCancelled() const { return cancelled_.isSet(); }

std::optional<std::string> DeviceRecognizer::finishText(double timeLimitSeconds) {
    if (incomplete_.isSet() || cancelled_.isSet()) {
        return std::nullopt;
    }
    std::optional<std::string> text = backend_->finish(timeLimitSeconds);
    // Text alone is not enough: a gap or cancellation that came during the wait still voids it.
    if (backend_->failed() || backend_->gaveUp() || incomplete_.isSet() || cancelled_.isSet() ||
        !text) {
        return std::nullopt;
    }
    std::string trimmed = trimWhitespacesAndNewlines(*text);
    // The count is taken after trimming, so " a\n" becomes "a", counts as 1 and is dropped, while
    // "ok" counts as 2 and is kept.
    if (graphemeCount(trimmed) < 2) {
        return std::nullopt;
    }
    return trimmed;
}

DeviceRecognizer::Outcome DeviceRecognizer::finish(double timeLimitSeconds) {
    if (incomplete_.isSet() || cancelled_.isSet()) {
        return Outcome::failed();
    }
    std::optional<std::string> text = backend_->finish(timeLimitSeconds);
    // Failure is tested before the missing text, so a backend that failed without text answers
    // failed and not empty. In finishText the two cases give the same result.
    if (backend_->failed() || backend_->gaveUp() || incomplete_.isSet() || cancelled_.isSet()) {
        return Outcome::failed();
    }
    if (!text) {
        return Outcome::empty();
    }
    std::string trimmed = trimWhitespacesAndNewlines(*text);
    // Unlike finishText, this keeps a single character: " a " is heard as "a", and only blank text
    // counts as empty.
    if (trimmed.empty()) {
        return Outcome::empty();
    }
    return Outcome::heard(std::move(trimmed));
}

namespace {

// Frames handed to the backend at a time when feeding a kept take.
constexpr std::size_t kFeedFrames = 4096;

// Turns a null backend into a null recognizer, because the members use backend_ without testing
// it.
std::shared_ptr<DeviceRecognizer> wrap(std::shared_ptr<DeviceRecognitionBackend> backend) {
    if (!backend) return nullptr;
    return std::make_shared<DeviceRecognizer>(std::move(backend));
}

// Removes the file when the scope ends, whatever happened.
struct RemovedAtEnd {
    std::filesystem::path path;
    ~RemovedAtEnd() {
        std::error_code ignored;
        // The overload with an error code is used because an exception leaving a destructor would
        // end the program. If no file was created, the path is empty and nothing is removed.
        std::filesystem::remove(path, ignored);
    }
};

}  // namespace

std::shared_ptr<DeviceRecognizer> DeviceRecognizer::make(const std::string& localeIdentifier) {
    auto identifier = OfflineLanguageMatch::recognizerIdentifier(localeIdentifier);
    // Null can come from here, when no identifier matches, or from wrap, when the backend could
    // not be made.
    if (!identifier) return nullptr;
    return wrap(MoonshineBackend::make(*identifier));
}

std::shared_ptr<DeviceRecognizer> DeviceRecognizer::makeOffline(const std::string& language) {
    auto identifier = OfflineLanguageMatch::recognizerIdentifier(language);
    if (!identifier) return nullptr;
    return wrap(MoonshineBackend::make(*identifier));
}

DeviceRecognizer::Outcome DeviceRecognizer::recognize(
    const Bytes& audio, const std::shared_ptr<DeviceRecognizer>& recognizer,
    double timeLimitSeconds, const PrivateTempDir& tempDir, std::stop_token stop) {
    if (!feed(audio, *recognizer, tempDir, stop)) {
        // Only the backend is cancelled, to drop the audio already fed; the recognizer's own flag
        // stays unset, so isCancelled does not report this case.
        recognizer->backend_->cancel();
        return Outcome::failed();
    }
    // The stop token ends with the feeding: from here on, the time limit or a cancel from another
    // thread ends the wait.
    return recognizer->finish(timeLimitSeconds);
}

bool DeviceRecognizer::feed(const Bytes& audio, DeviceRecognizer& recognizer,
                            const PrivateTempDir& tempDir, std::stop_token stop) {
    // Declared outside the try blocks, so the decoder, which lives inside one, is gone before the
    // file is removed on every way out.
    RemovedAtEnd file;
    try {
        file.path = tempDir.createFile("offline-", ".m4a");
        writeAtomically(file.path, std::span<const std::uint8_t>(audio.data(), audio.size()));
    } catch (const std::exception&) {
        log::warn("recogniser: the take could not be written for decoding: {}",
                  log::currentFailure());
        return false;
    }
    try {
        auto decoder = AudioDecoder::openFile(file.path);
        std::vector<std::int16_t> samples;
        std::size_t sent = 0;
        // Sends full pieces of kFeedFrames and, with `all`, the shorter rest too. With 10000
        // samples waiting it sends 4096 and 4096 and keeps 1808 at the front for the next round;
        // with `all` those 1808 go out as well. `sent` never passes the size, so the unsigned
        // subtraction cannot wrap.
        auto sendWhole = [&](bool all) {
            while (samples.size() - sent >= kFeedFrames || (all && sent < samples.size())) {
                const std::size_t count = std::min(kFeedFrames, samples.size() - sent);
                recognizer.backend_->append(PcmBuffer::fromInt16(
                    std::span<const std::int16_t>(samples.data() + sent, count)));
                sent += count;
            }
            samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(sent));
            sent = 0;
        };
        for (;;) {
            if (stop.stop_requested()) return false;
            const bool more = decoder->readNext(samples);
            // The last read flushes the remainder, which would otherwise be lost when shorter than
            // a full piece.
            sendWhole(!more);
            if (!more) break;
        }
    } catch (const std::exception&) {
        log::warn("recogniser: the take could not be decoded: {}", log::currentFailure());
        return false;
    }
    // As many frames as the sample rate make one second, whatever the rate is.
    const std::size_t second = static_cast<std::size_t>(PcmFormat::capture().sampleRate);
    PcmBuffer silence(PcmFormat::capture(), second);
    silence.setFrameLength(second);
    recognizer.backend_->append(silence);
    return true;
}

bool DeviceRecognizer::isAuthorized() { return true; }

bool DeviceRecognizer::requestAuthorization() { return true; }

void DeviceRecognizer::askAuthorizationIfNeeded() {}

OfflineModelState DeviceRecognizer::modelState(const std::string& language) {
    // Tested first because a language may pass both tests, and one with a usable model must answer
    // ready rather than missing.
    if (OfflineLanguageMatch::recognizerIdentifier(language)) return OfflineModelState::ready;
    if (OfflineLanguageMatch::match(language, MoonshineBackend::knownLanguages())) {
        return OfflineModelState::missing;
    }
    return OfflineModelState::unsupported;
}

OfflineModelState DeviceRecognizer::installModel(const std::string& language) {
    // An installation that leaves the model missing has failed: answering "missing" would
    // offer the same setup again as if nothing had been tried.
    const OfflineModelState state = modelState(language);
    return state == OfflineModelState::missing ? OfflineModelState::failed : state;
}

}  // namespace dovra
