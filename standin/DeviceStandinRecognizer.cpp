/*
 * Turns uploaded audio into English text with the on-device recognizer. recognize() hears an
 * upload by itself and, when it carries a part number, also stores it in the take its request id
 * names; recognizeTake() later closes that take with the remaining audio and answers one text for
 * the whole. Scripted requests touch no take. takesLock_ guards the table of takes, while a take's
 * own lock guards its parts and recogniser, and neither is acquired while the other is held.
 */
#include "DeviceStandinRecognizer.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "StandinState.hpp"
#include "foundation/Log.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/PcmBuffer.hpp"
#include "recognition/DeviceRecognizer.hpp"

namespace dovra::standin {
namespace {

// Uploads are short; a generous limit still ends a stuck recognition.
constexpr double kTimeLimitSeconds = 60.0;
constexpr std::size_t kBufferFrames = 4096;
// Takes whose parts are kept while their finish has not come; a take left unfinished longer
// is heard apart, should its finish still come.
constexpr std::size_t kKeptTakes = 8;

// Appends in slices of up to kBufferFrames: 10000 samples go in as 4096, 4096 and 1808, and no
// samples append nothing.
void feed(DeviceRecognizer& recognizer, const std::vector<std::int16_t>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += kBufferFrames) {
        const std::size_t count = std::min(kBufferFrames, samples.size() - at);
        recognizer.append(PcmBuffer::fromInt16(std::span(samples.data() + at, count)));
    }
}

// A pause after the last word, so it is heard as finished; then the text.
std::optional<std::string> finishHearing(DeviceRecognizer& recognizer) {
    // As many zero samples as the sample rate make one second of silence.
    feed(recognizer, std::vector<std::int16_t>(kSpeechSampleRate, 0));
    const DeviceRecognizer::Outcome outcome = recognizer.finish(kTimeLimitSeconds);
    switch (outcome.kind) {
        case DeviceRecognizer::Outcome::Kind::text:
            return outcome.text;
        case DeviceRecognizer::Outcome::Kind::empty:
            // Hearing no words is a result of its own, kept apart from a failure, which gives
            // nullopt.
            return std::string();
        case DeviceRecognizer::Outcome::Kind::failed:
            break;
    }
    return std::nullopt;
}

// A decoding failure is logged and becomes nullopt, so a bad upload does not end the request with
// an exception.
std::optional<std::vector<std::int16_t>> decoded(std::string_view audio) {
    try {
        return AudioDecoder::decodeBytes(Bytes(audio.begin(), audio.end())).samples;
    } catch (const std::exception&) {
        log::info("stand-in: uploaded audio could not be decoded: {}", log::currentFailure());
        return std::nullopt;
    }
}

}  // namespace

DeviceStandinRecognizer::DeviceStandinRecognizer(StandinState& state)
    : state_(state), script_(state) {}

DeviceStandinRecognizer::Take::~Take() {
    if (recognizer) recognizer->cancel();
}

// An entry under "voiceJobs" without a usable script does not count, so such a request is still
// heard from its audio.
bool DeviceStandinRecognizer::scripted(const RecognitionRequest& request) const {
    const auto jobs = state_.document("voiceJobs");
    if (!jobs || !jobs->is_object() || !jobs->contains(request.requestId)) return false;
    const nlohmann::json& job = jobs->at(request.requestId);
    if (!job.is_object() || !job.contains("script")) return false;
    const nlohmann::json& script = job.at("script");
    return script.is_string() ||
           (script.is_object() && (script.contains("text") || script.contains("segments")));
}

// Finds the take or, with create, makes it. The ninth take pushes out the oldest one made. The
// caller's shared_ptr keeps a take alive even when it is evicted or forgotten meanwhile.
std::shared_ptr<DeviceStandinRecognizer::Take> DeviceStandinRecognizer::take(
    const std::string& requestId, bool create) {
    // Declared before the guard, so it is destroyed after the guard has unlocked.
    std::shared_ptr<Take> evicted;  // dropped after the lock: its recogniser may take a moment
    std::lock_guard guard(takesLock_);
    if (auto found = takes_.find(requestId); found != takes_.end()) return found->second;
    if (!create) return nullptr;
    auto made = std::make_shared<Take>();
    takes_.emplace(requestId, made);
    // takes_ and takeOrder_ must hold the same ids, since eviction looks up the front of the list
    // without checking that it was found.
    takeOrder_.push_back(requestId);
    if (takes_.size() > kKeptTakes) {
        auto oldest = takes_.find(takeOrder_.front());
        evicted = oldest->second;
        takes_.erase(oldest);
        takeOrder_.pop_front();
    }
    return made;
}

void DeviceStandinRecognizer::forget(const std::string& requestId) {
    std::lock_guard guard(takesLock_);
    takes_.erase(requestId);
    takeOrder_.remove(requestId);
}

// The caller holds take.lock. With 0 and 1 fed, part 3 waits because 2 is missing; once 2 arrives,
// both 2 and 3 are fed in this loop.
void DeviceStandinRecognizer::feedReady(Take& take) {
    if (take.unreadable) return;
    std::int64_t next = take.fed.empty() ? 0 : take.fed.back() + 1;
    for (auto part = take.parts.find(next); part != take.parts.end();
         part = take.parts.find(++next)) {
        if (!take.recognizer) {
            take.recognizer = DeviceRecognizer::makeOffline("en-US");
            if (!take.recognizer) {
                // Without a recogniser the take is given up in the same way as one with
                // undecodable audio, and later parts are not tried.
                take.unreadable = true;
                return;
            }
        }
        feed(*take.recognizer, part->second);
        take.fed.push_back(next);
    }
}

std::string DeviceStandinRecognizer::recognize(const RecognitionRequest& request) {
    if (scripted(request)) return script_.recognize(request);
    std::optional<std::vector<std::int16_t>> samples = decoded(request.audio);
    if (request.seq) {
        const std::shared_ptr<Take> parts = take(request.requestId, true);
        std::lock_guard guard(parts->lock);
        if (!samples) {
            parts->unreadable = true;
        } else if (!parts->parts.contains(*request.seq)) {
            // A number that is already stored keeps its first audio, so a repeated upload is not
            // fed twice. The samples are copied because they are heard apart below.
            parts->parts.emplace(*request.seq, *samples);
            feedReady(*parts);
        }
    }
    return samples ? hearSamples(*samples) : std::string();
}

// Answers nullopt when the take cannot be heard as one: it is scripted or unknown, has fewer parts
// than segments, holds or ends with undecodable audio, or its recogniser is missing or fails.
std::optional<std::string> DeviceStandinRecognizer::recognizeTake(const RecognitionRequest& rest,
                                                                  std::int64_t segments,
                                                                  bool restQuiet) {
    if (scripted(rest)) return std::nullopt;
    const std::shared_ptr<Take> parts = take(rest.requestId, false);
    if (!parts) return std::nullopt;
    std::optional<std::string> heard;
    {
        std::lock_guard guard(parts->lock);
        // The take is the first `segments` parts by number, as the finish counts them; parts
        // after those were cut off by the client and come again inside the rest.
        std::vector<std::int64_t> wanted;
        for (const auto& [seq, samples] : parts->parts) {
            if (static_cast<std::int64_t>(wanted.size()) == segments) break;
            wanted.push_back(seq);
        }
        // What was fed must be the beginning of what is wanted. With segments 2 and parts 0, 1 and
        // 2 fed, the recogniser has already heard too much.
        const bool fedFits = parts->fed.size() <= wanted.size() &&
                             std::equal(parts->fed.begin(), parts->fed.end(), wanted.begin());
        std::optional<std::vector<std::int16_t>> restSamples;
        if (!restQuiet) restSamples = decoded(rest.audio);
        if (!parts->unreadable && static_cast<std::int64_t>(wanted.size()) == segments &&
            (restQuiet || restSamples)) {
            if (!fedFits) {
                // Audio cannot be taken back out of a recogniser, so a new one starts from the
                // first part. A mismatch means fed is not empty, hence a recogniser exists here.
                parts->recognizer->cancel();
                parts->recognizer.reset();
                parts->fed.clear();
            }
            if (!parts->recognizer) parts->recognizer = DeviceRecognizer::makeOffline("en-US");
            if (parts->recognizer) {
                // Continues after the parts already fed; after a reset fed is empty and this feeds
                // all the wanted ones.
                for (std::size_t i = parts->fed.size(); i < wanted.size(); ++i)
                    feed(*parts->recognizer, parts->parts.at(wanted[i]));
                if (restSamples) feed(*parts->recognizer, *restSamples);
                heard = finishHearing(*parts->recognizer);
            }
        }
    }
    // Runs after the take's lock is released and whether or not hearing worked, so a finish uses
    // up its take. The local shared_ptr delays its destruction until the return.
    forget(rest.requestId);
    return heard;
}

std::string DeviceStandinRecognizer::hear(std::string_view audio) {
    std::optional<std::vector<std::int16_t>> samples = decoded(audio);
    return samples ? hearSamples(*samples) : std::string();
}

std::string DeviceStandinRecognizer::hearSamples(const std::vector<std::int16_t>& samples) {
    auto recognizer = DeviceRecognizer::makeOffline("en-US");
    if (!recognizer) return {};
    feed(*recognizer, samples);
    // A failed recognition and silence both come out as empty text here.
    return finishHearing(*recognizer).value_or(std::string());
}

}  // namespace dovra::standin
