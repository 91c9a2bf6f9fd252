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

}  // namespace

DeviceStandinRecognizer::DeviceStandinRecognizer(StandinState& state)
    : state_(state), script_(state) {}

bool DeviceStandinRecognizer::scripted(const RecognitionRequest& request) const {
    const auto jobs = state_.document("voiceJobs");
    if (!jobs || !jobs->is_object() || !jobs->contains(request.requestId)) return false;
    const nlohmann::json& job = jobs->at(request.requestId);
    if (!job.is_object() || !job.contains("script")) return false;
    const nlohmann::json& script = job.at("script");
    return script.is_string() ||
           (script.is_object() && (script.contains("text") || script.contains("segments")));
}

std::string DeviceStandinRecognizer::recognize(const RecognitionRequest& request) {
    if (scripted(request)) return script_.recognize(request);
    return hear(request.audio);
}

std::string DeviceStandinRecognizer::hear(std::string_view audio) {
    DecodedAudio decoded;
    try {
        decoded = AudioDecoder::decodeBytes(Bytes(audio.begin(), audio.end()));
    } catch (const std::exception&) {
        log::info("stand-in: uploaded audio could not be decoded: {}", log::currentFailure());
        return {};
    }
    return hearSamples(decoded.samples);
}

std::string DeviceStandinRecognizer::hearSamples(const std::vector<std::int16_t>& samples) {
    auto recognizer = DeviceRecognizer::makeOffline("en-US");
    if (!recognizer) return {};
    for (std::size_t at = 0; at < samples.size(); at += kBufferFrames) {
        const std::size_t count = std::min(kBufferFrames, samples.size() - at);
        recognizer->append(PcmBuffer::fromInt16(std::span(samples.data() + at, count)));
    }
    // A pause after the last word, so it is heard as finished.
    const std::vector<std::int16_t> silence(kSpeechSampleRate, 0);
    recognizer->append(PcmBuffer::fromInt16(silence));
    const DeviceRecognizer::Outcome outcome = recognizer->finish(kTimeLimitSeconds);
    return outcome.kind == DeviceRecognizer::Outcome::Kind::text ? outcome.text : std::string();
}

}  // namespace dovra::standin
