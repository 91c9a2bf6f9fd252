/*
 * Finds the text scripted for a piece of audio by request id and segment number, without looking
 * at the audio itself. Every missing or wrongly shaped step on the way yields an empty string
 * instead of an exception.
 */
#include "ScriptedRecognizer.hpp"

#include <nlohmann/json.hpp>

#include "StandinState.hpp"

namespace dovra::standin {
namespace {

std::string textAt(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

ScriptedRecognizer::ScriptedRecognizer(StandinState& state) : state_(state) {}

std::string ScriptedRecognizer::recognize(const RecognitionRequest& request) {
    // This local keeps the document alive for the references taken from it below.
    const auto jobs = state_.document("voiceJobs");
    if (!jobs || !jobs->is_object() || !jobs->contains(request.requestId)) return {};
    const nlohmann::json& job = jobs->at(request.requestId);
    if (!job.is_object() || !job.contains("script")) return {};
    const nlohmann::json& script = job.at("script");
    // A bare string is the text of the finish upload alone, so segments hear nothing. With
    // {"text": "a", "segments": {"2": "b"}}, segment 2 gives "b", segment 3 nothing and the finish
    // upload "a".
    if (script.is_string()) return request.seq ? std::string() : script.get<std::string>();
    if (!request.seq) return textAt(script, "text");
    return script.is_object() && script.contains("segments")
               ? textAt(script.at("segments"), std::to_string(*request.seq))
               : std::string();
}

}  // namespace dovra::standin
