#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/Json.hpp"
#include "personalization/VoiceAnalysis.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

class TimeZone;

// The swaps the service reported for one kept dictation.
struct EvidenceObservation {
    std::string id;
    std::int64_t at = 0;                          // ms since 1970
    std::vector<std::vector<std::string>> pairs;  // [spoken, written], at most 8

    bool operator==(const EvidenceObservation&) const = default;
    Json toJson() const;
    // Strict: every key present with its type; throws JsonError.
    static EvidenceObservation fromJson(const Json& json);
};

// One kept dictation; its audio lies sealed in the evidence folder under `file`.
struct KeptDictation {
    std::string id;
    std::int64_t createdMs = 0;
    std::int64_t ms = 0;
    std::string file;
    bool complete = true;
    bool audioExpired = false;
    bool checked = false;
    std::optional<double> share;
    bool shortChecked = false;
    std::optional<double> shortShare;
    bool profiled = false;

    bool operator==(const KeptDictation&) const = default;
    // `share`, else `shortShare`.
    std::optional<double> voiceShare() const;
    // The voice share reaches VoiceEvidence::minShare.
    bool isUsable() const;
    Json toJson() const;
    static KeptDictation fromJson(const Json& json);
};

// The whole record of "voice-evidence.sealed".
struct EvidenceState {
    std::string consent;
    std::vector<EvidenceObservation> observations;
    std::string last;
    std::vector<KeptDictation> kept;
    std::optional<std::int64_t> triedDay;
    std::int64_t refreshedAt = 0;
    std::int64_t checkedAt = 0;
    std::optional<Bytes> reference;

    bool operator==(const EvidenceState&) const = default;
    Json toJson() const;
    // Strict: every key but triedDay and reference (and a kept entry's shares) present with its
    // type; throws JsonError.
    static EvidenceState fromJson(const Json& json);
};

struct VoiceEvidenceStatus {
    bool consented = false;
    bool needsReading = false;
    int recordings = 0;
    int days = 0;
    bool active = false;

    bool operator==(const VoiceEvidenceStatus&) const = default;
};

// The 44-byte header of a 16-bit mono PCM WAV file, then `pcm` unchanged.
Bytes makeWAV(const Bytes& pcm, int sampleRate);

namespace VoiceEvidence {

inline constexpr std::string_view consentVersion = "v1";
inline constexpr std::size_t maxObservations = 30;
inline constexpr std::size_t minPairObservations = 3;
inline constexpr std::size_t minPairDays = 2;
inline constexpr std::size_t maxPairsPerObservation = 8;
inline constexpr std::int64_t minKeptMs = 3000;
inline constexpr std::int64_t maxKeptMs = 40000;
inline constexpr std::int64_t dayMs = 86'400'000;
inline constexpr std::int64_t windowMs = 5'184'000'000;
inline constexpr double minShare = 0.95;
inline constexpr std::int64_t maxShortMs = 20000;
inline constexpr int speakerChecksPerRun = 1;
inline constexpr int minClipSeconds = 3;
inline constexpr std::size_t maxAudioBytes = 800'000;
inline constexpr int maxClipSeconds = 40;
inline constexpr std::int64_t refreshIntervalMs = 72'000'000;
inline constexpr int maxRetentionDays = 30;
inline constexpr std::array<std::int64_t, 3> rejectedStatuses = {400, 413, 422};
inline constexpr int maxReferenceSeconds = 8;
inline constexpr double minReferenceSeconds = 1.3;

bool isRejectedStatus(std::int64_t status);
// 0 <= now - at < span (span > 0), worked out without the subtraction, which overflows for a
// stored time far from now.
bool isWithin(std::int64_t at, std::int64_t now, std::int64_t span);

// The local day number of `ms` in `zone` (days since 1970-01-01 local midnight, floored).
std::int64_t dayIndex(std::int64_t ms, const TimeZone& zone);
// The swaps of a service answer's "swaps", in label form, at most 8.
std::vector<Pair> parseSwaps(const Json& answer);
std::vector<EvidenceObservation> mergeObservation(std::vector<EvidenceObservation> observations,
                                                  const std::string& id, std::int64_t at,
                                                  const std::vector<Pair>& pairs, std::int64_t now);
// The swaps seen consistently: in at least 3 observations, half of those considered, on 2
// local days, one way only and with one written form; ordered by `spoken`.
std::vector<Pair> learnPairs(const std::vector<EvidenceObservation>& observations, std::int64_t now,
                             std::int64_t since, const TimeZone& zone);
void sortByTime(std::vector<EvidenceObservation>& observations);
// The WAV of a reading's first 8 seconds, or nothing under 1.3 seconds.
std::optional<Bytes> referenceWAV(const Bytes& pcm, int sampleRate);

}  // namespace VoiceEvidence

}  // namespace dovra
