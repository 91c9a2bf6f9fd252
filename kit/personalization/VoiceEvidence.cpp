/*
 * Records which swaps were reported for each dictation and decides which of them are consistent
 * enough to learn. parseSwaps reads an answer into label pairs, mergeObservation files them under
 * a dictation's id in a time-ordered, bounded list, and learnPairs draws from that list the pairs
 * that VoiceAnalysis::merging accepts. The functions hold no state of their own: the caller passes
 * in the list and the current time and keeps the result. The rest gives the record its strict JSON
 * form and wraps raw samples as WAV.
 */
#include "personalization/VoiceEvidence.hpp"

#include "usage/TimeZone.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace dovra {
namespace {

// Writes the low byte first whatever the host's byte order: 44100 in four bytes is 44 AC 00 00 in
// hex. `bytes` may be at most 4, the width of the value.
void putLE(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void requireObject(const Json& json, std::string_view what) {
    if (!json.is_object())
        throw JsonError(JsonError::Kind::notAnObject, std::string(what), "not an object");
}

// Allows a time up to one day ahead of `now`, and ages below 60 days; exactly 60 days is outside.
// Negative times are refused before the subtraction is reached.
bool inWindow(std::int64_t at, std::int64_t now) {
    return at >= 0 && at <= now + VoiceEvidence::dayMs && now - at < VoiceEvidence::windowMs;
}

}  // namespace

Json EvidenceObservation::toJson() const { return Json{{"id", id}, {"at", at}, {"pairs", pairs}}; }

EvidenceObservation EvidenceObservation::fromJson(const Json& json) {
    requireObject(json, "observation");
    EvidenceObservation observation;
    observation.id = requireField<std::string>(json, "id");
    observation.at = requireField<std::int64_t>(json, "at");
    // Any inner length is accepted here; learnPairs later skips lists that do not hold exactly two
    // strings.
    for (const Json& pair : requireArray(json, "pairs")) {
        if (!pair.is_array()) throw JsonError(JsonError::Kind::typeMismatch, "pairs", "not a list");
        std::vector<std::string> inner;
        for (const Json& text : pair) inner.push_back(valueTo<std::string>(text, "pairs"));
        observation.pairs.push_back(std::move(inner));
    }
    return observation;
}

// Tests presence, not size: a `share` of 0.0 still wins over `shortShare`. With 0.5 and 0.99 the
// answer is 0.5, and isUsable says no.
std::optional<double> KeptDictation::voiceShare() const { return share ? share : shortShare; }

bool KeptDictation::isUsable() const {
    const std::optional<double> value = voiceShare();
    return value && *value >= VoiceEvidence::minShare;
}

Json KeptDictation::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["createdMs"] = createdMs;
    json["ms"] = ms;
    json["file"] = file;
    json["complete"] = complete;
    json["audioExpired"] = audioExpired;
    json["checked"] = checked;
    // An absent share must stay distinct from 0.0, since voiceShare falls back only when it is
    // absent.
    putOptional(json, "share", share);
    json["shortChecked"] = shortChecked;
    putOptional(json, "shortShare", shortShare);
    json["profiled"] = profiled;
    return json;
}

KeptDictation KeptDictation::fromJson(const Json& json) {
    requireObject(json, "kept");
    KeptDictation kept;
    kept.id = requireField<std::string>(json, "id");
    kept.createdMs = requireField<std::int64_t>(json, "createdMs");
    kept.ms = requireField<std::int64_t>(json, "ms");
    kept.file = requireField<std::string>(json, "file");
    kept.complete = requireField<bool>(json, "complete");
    kept.audioExpired = requireField<bool>(json, "audioExpired");
    kept.checked = requireField<bool>(json, "checked");
    kept.share = optionalField<double>(json, "share");
    kept.shortChecked = requireField<bool>(json, "shortChecked");
    kept.shortShare = optionalField<double>(json, "shortShare");
    kept.profiled = requireField<bool>(json, "profiled");
    return kept;
}

Json EvidenceState::toJson() const {
    Json json = Json::object();
    json["consent"] = consent;
    Json list = Json::array();
    for (const EvidenceObservation& observation : observations)
        list.push_back(observation.toJson());
    json["observations"] = std::move(list);
    json["last"] = last;
    Json keptList = Json::array();
    for (const KeptDictation& entry : kept) keptList.push_back(entry.toJson());
    json["kept"] = std::move(keptList);
    putOptional(json, "triedDay", triedDay);
    json["refreshedAt"] = refreshedAt;
    json["checkedAt"] = checkedAt;
    putOptional(json, "reference", reference);
    return json;
}

// An exception from any single observation or kept entry ends the whole read, so no partly filled
// state is returned.
EvidenceState EvidenceState::fromJson(const Json& json) {
    requireObject(json, "state");
    EvidenceState state;
    state.consent = requireField<std::string>(json, "consent");
    for (const Json& observation : requireArray(json, "observations"))
        state.observations.push_back(EvidenceObservation::fromJson(observation));
    state.last = requireField<std::string>(json, "last");
    for (const Json& entry : requireArray(json, "kept"))
        state.kept.push_back(KeptDictation::fromJson(entry));
    state.triedDay = optionalField<std::int64_t>(json, "triedDay");
    state.refreshedAt = requireField<std::int64_t>(json, "refreshedAt");
    state.checkedAt = requireField<std::int64_t>(json, "checkedAt");
    state.reference = optionalField<Bytes>(json, "reference");
    return state;
}

Bytes makeWAV(const Bytes& pcm, int sampleRate) {
    const auto n = static_cast<std::uint32_t>(pcm.size());
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    Bytes wav;
    wav.reserve(44 + pcm.size());
    putText(wav, "RIFF");
    // The RIFF size leaves out the first 8 bytes of the file: 44 + n - 8. One second at 16000 Hz
    // has 32000 sample bytes, so 32036 is written.
    putLE(wav, n + 36, 4);
    putText(wav, "WAVEfmt ");
    // Length of the format chunk that follows, up to the bits per sample.
    putLE(wav, 16, 4);
    // Format tag 1 stands for PCM; the next 1 is the channel count.
    putLE(wav, 1, 2);
    putLE(wav, 1, 2);
    putLE(wav, rate, 4);
    // Bytes per second, then bytes per sample frame; both follow from one channel of two-byte
    // samples and must change with them.
    putLE(wav, rate * 2, 4);
    putLE(wav, 2, 2);
    putLE(wav, 16, 2);
    putText(wav, "data");
    putLE(wav, n, 4);
    wav.insert(wav.end(), pcm.begin(), pcm.end());
    return wav;
}

namespace VoiceEvidence {

bool isRejectedStatus(std::int64_t status) {
    return std::find(rejectedStatuses.begin(), rejectedStatuses.end(), status) !=
           rejectedStatuses.end();
}

bool isWithin(std::int64_t at, std::int64_t now, std::int64_t span) {
    if (at > now) return false;
    // Then now - at <= now - min < span.
    if (now < std::numeric_limits<std::int64_t>::min() + span) return true;
    // Strict, so an age of exactly `span` is outside: with now 100 and span 10, 91 is within and
    // 90 is not.
    return at > now - span;
}

std::int64_t dayIndex(std::int64_t ms, const TimeZone& zone) {
    // The offset is looked up for this very moment, so days on either side of a daylight saving
    // change are each counted with their own offset.
    const std::int64_t offset = zone.secondsFromGMT(Date::fromMillisecondsSince1970(ms));
    const std::int64_t local = ms + offset * 1000;
    std::int64_t day = local / dayMs;
    // Integer division rounds toward zero, so times before 1970 need a step down: -1 ms divides to
    // day 0 but belongs to day -1. An exact multiple of a day is already right.
    if (local % dayMs != 0 && local < 0) --day;
    return day;
}

std::vector<Pair> parseSwaps(const Json& answer) {
    std::vector<Pair> pairs;
    const Json* list = findMember(answer, "swaps");
    if (list == nullptr || !list->is_array()) return pairs;
    std::set<std::string> seen;
    for (const Json& element : *list) {
        // Counts accepted pairs, so skipped elements do not use up the limit.
        if (pairs.size() >= maxPairsPerObservation) break;
        if (!element.is_object()) continue;
        const Json* spokenValue = findMember(element, "spoken");
        const Json* writtenValue = findMember(element, "written");
        std::string spoken = spokenValue ? normalizedLabel(*spokenValue) : std::string();
        std::string written = writtenValue ? normalizedLabel(*writtenValue) : std::string();
        if (spoken.empty() || written.empty() || spoken == written) continue;
        // Only the same pair is a duplicate; one spoken label with two written forms gives two
        // pairs, which learnPairs needs to see the conflict.
        if (!seen.insert(spoken + "=" + written).second) continue;
        pairs.push_back({std::move(spoken), std::move(written)});
    }
    return pairs;
}

void sortByTime(std::vector<EvidenceObservation>& observations) {
    // Stable, so observations with equal times keep their order and one just added by
    // mergeObservation comes last among them.
    std::stable_sort(
        observations.begin(), observations.end(),
        [](const EvidenceObservation& a, const EvidenceObservation& b) { return a.at < b.at; });
}

std::vector<EvidenceObservation> mergeObservation(std::vector<EvidenceObservation> observations,
                                                  const std::string& id, std::int64_t at,
                                                  const std::vector<Pair>& pairs,
                                                  std::int64_t now) {
    std::vector<EvidenceObservation> result;
    for (EvidenceObservation& observation : observations) {
        // Dropping the entry with the same id makes a repeated report replace the earlier one
        // instead of counting twice.
        if (!observation.id.empty() && inWindow(observation.at, now) && observation.id != id)
            result.push_back(std::move(observation));
    }
    if (!id.empty() && now - at < windowMs && at <= now + dayMs) {
        EvidenceObservation added{id, at, {}};
        std::set<std::string> seen;
        for (const Pair& pair : pairs) {
            if (added.pairs.size() >= maxPairsPerObservation) break;
            std::string s = normalizedLabel(pair.spoken);
            std::string w = normalizedLabel(pair.written);
            if (s.empty() || w.empty() || s == w || !seen.insert(s + "=" + w).second) continue;
            added.pairs.push_back({std::move(s), std::move(w)});
        }
        // Added even when no pair is left, because learnPairs counts such an observation among
        // those considered.
        result.push_back(std::move(added));
    }
    sortByTime(result);
    // The list is sorted oldest first, so the surplus comes off the front: of 32 observations the
    // first two go.
    if (result.size() > maxObservations)
        result.erase(result.begin(),
                     result.begin() + static_cast<std::ptrdiff_t>(result.size() - maxObservations));
    return result;
}

std::vector<Pair> learnPairs(const std::vector<EvidenceObservation>& observations, std::int64_t now,
                             std::int64_t since, const TimeZone& zone) {
    std::set<std::string> considered;
    // Spoken label, then written label, then the ids of the observations that had the pair; as a
    // set, it counts a pair once per observation.
    std::map<std::string, std::map<std::string, std::set<std::string>>> heard;
    std::map<std::string, std::set<std::int64_t>> days;
    for (const EvidenceObservation& observation : observations) {
        if (observation.id.empty() || observation.at < since || observation.at > now + dayMs ||
            now - observation.at > windowMs - 1) {
            continue;
        }
        // Done before the pairs are read, so an observation without swaps still raises the number
        // a pair must reach.
        considered.insert(observation.id);
        const std::int64_t day = dayIndex(observation.at, zone);
        for (const auto& pair : observation.pairs) {
            if (pair.size() != 2) continue;
            const std::string s = normalizedLabel(pair[0]);
            const std::string w = normalizedLabel(pair[1]);
            if (s.empty() || w.empty() || s == w) continue;
            heard[s][w].insert(observation.id);
            days[s + "=" + w].insert(day);
        }
    }
    std::vector<Pair> learned;
    for (const auto& [s, forms] : heard) {
        // A second written form rules the spoken label out, however rare that form is.
        if (forms.size() != 1) continue;
        const auto& [w, ids] = *forms.begin();
        // One sighting of the opposite swap is enough to block both: "b" to "v" five times and "v"
        // to "b" once teaches neither.
        if (auto reverse = heard.find(w); reverse != heard.end() && reverse->second.contains(s))
            continue;
        if (ids.size() < minPairObservations) continue;
        // Doubling avoids rounding a half: of 7 considered, 3 fail because 6 is below 7, and 4
        // pass.
        if (2 * ids.size() < considered.size()) continue;
        if (days[s + "=" + w].size() < minPairDays) continue;
        learned.push_back({s, w});
    }
    return learned;
}

std::optional<Bytes> referenceWAV(const Bytes& pcm, int sampleRate) {
    // Two bytes per sample: at 16000 Hz the limit is 256000 bytes.
    const std::size_t most = static_cast<std::size_t>(sampleRate) * 2 * maxReferenceSeconds;
    const Bytes prefix(pcm.begin(),
                       pcm.begin() + static_cast<std::ptrdiff_t>(std::min(most, pcm.size())));
    // Compared as doubles because the minimum is a fraction of a second; at 16000 Hz it comes to
    // 41600 bytes.
    if (static_cast<double>(prefix.size()) <
        static_cast<double>(sampleRate) * 2 * minReferenceSeconds)
        return std::nullopt;
    return makeWAV(prefix, sampleRate);
}

}  // namespace VoiceEvidence

}  // namespace dovra
