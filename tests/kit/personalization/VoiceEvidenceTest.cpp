/*
 * Checks the building blocks that turn recorded speech and observed word swaps into evidence about
 * a voice. Sound is wrapped as a WAV file and compared with what a separate program reads from it;
 * swaps are cleaned, merged into a limited list of observations, and learned once they recur often
 * enough on different days. Times are milliseconds since 1970, and day counts depend on a time
 * zone. The last test covers the stored record, which is read strictly: a missing key or wrong
 * type throws.
 */
#include "personalization/VoiceEvidence.hpp"

#include "tests/support/ScratchFolder.hpp"
#include "usage/TimeZone.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace dovra {
namespace {

using VoiceEvidence::Pair;
constexpr std::int64_t kDay = VoiceEvidence::dayMs;

// WAV sizes are stored lowest byte first. The top byte is cast before its shift because it would
// otherwise be promoted to int, where a value of 128 or more reaches the sign bit. The caller must
// leave four readable bytes from at.
std::uint32_t le32(const Bytes& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// What soxi, an independent reader, makes of a WAV file.
std::string soxi(const Bytes& wav, const char* option) {
    test::ScratchFolder folder;
    const auto file = folder / "take.wav";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the command below opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    // Error output is folded into the result, so if the program is missing or rejects the file its
    // message shows up in the failed comparison.
    const std::string command = std::string("soxi ") + option + " " + file.string() + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        ::pclose(pipe);
    }
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

TEST(VoiceEvidenceTest, WritesWavFilesOthersRead) {
    const Bytes empty = makeWAV({}, 16000);
    // With no sound just the header remains, 44 bytes. The size at offset 4 leaves out the first 8
    // bytes, hence 36; the one at offset 40 counts the sound alone, hence 0.
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(le32(empty, 4), 36u);
    EXPECT_EQ(le32(empty, 40), 0u);

    struct Case {
        std::size_t pcmBytes;
        std::optional<std::size_t> wavBytes;
    };
    // At 16000 samples of 2 bytes a second holds 32'000 bytes, so the shortest accepted sound is
    // 41'600 / 32'000 = 1.3 s, and one byte less gives nothing. Eight seconds are 256'000 bytes,
    // plus 44 for the header.
    const std::vector<Case> cases = {
        {41'599, std::nullopt},
        {41'600, 41'644},
        {20 * 32'000, 256'044},  // a 20 s reading keeps its first 8 s
    };
    for (const Case& c : cases) {
        Bytes pcm(c.pcmBytes);
        for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 7);
        const std::optional<Bytes> wav = VoiceEvidence::referenceWAV(pcm, 16000);
        // Stops the test on a mismatch, so past the next line both optionals are known to hold a
        // value.
        ASSERT_EQ(wav.has_value(), c.wavBytes.has_value()) << c.pcmBytes;
        if (!wav) continue;
        EXPECT_EQ(wav->size(), *c.wavBytes);
        EXPECT_TRUE(std::equal(wav->begin() + 44, wav->end(), pcm.begin()));
        EXPECT_EQ(soxi(*wav, "-r"), "16000");
        EXPECT_EQ(soxi(*wav, "-c"), "1");
        EXPECT_EQ(soxi(*wav, "-b"), "16");
        // One channel with 2 bytes per sample: 41'600 bytes of sound make 20'800 samples.
        EXPECT_EQ(soxi(*wav, "-s"), std::to_string((*c.wavBytes - 44) / 2));
    }
}

TEST(VoiceEvidenceTest, NumbersLocalDays) {
    // Fixed offsets without daylight saving.
    const TimeZone tokyo = TimeZone::named("Asia/Tokyo");
    const TimeZone bogota = TimeZone::named("America/Bogota");
    const TimeZone utc = TimeZone::utc();
    EXPECT_EQ(VoiceEvidence::dayIndex(0, tokyo), 0);
    // Time 0 is 19:00 on the previous day in Bogota, five hours behind UTC, so the day is -1.
    EXPECT_EQ(VoiceEvidence::dayIndex(0, bogota), -1);
    EXPECT_EQ(VoiceEvidence::dayIndex(kDay - 1, utc), 0);
    EXPECT_EQ(VoiceEvidence::dayIndex(kDay, utc), 1);
    // Midnight in Tokyo comes nine hours before midnight UTC, so local day 1 has just begun.
    EXPECT_EQ(VoiceEvidence::dayIndex(kDay - 9 * 3'600'000, tokyo), 1);
    // Needs division that rounds down; rounding toward zero would put the last millisecond of day
    // -1 into day 0.
    EXPECT_EQ(VoiceEvidence::dayIndex(-1, utc), -1);
}

TEST(VoiceEvidenceTest, MeasuresSpansWithoutOverflow) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kNow = 1'773'111'600'000;
    struct Case {
        std::int64_t at;
        std::int64_t now;
        bool within;
    };
    // The span takes ages from 0 up to one millisecond below a day; a full day or a time in the
    // future is outside. The extreme cases cannot be settled by plain subtraction: kMin minus kMax
    // does not fit in 64 bits, and wrapped around it would be 1, which would pass as recent.
    for (const Case& c : {Case{kNow, kNow, true}, Case{kNow - kDay + 1, kNow, true},
                          Case{kNow - kDay, kNow, false}, Case{kNow + 1, kNow, false},
                          // Stored times far from now (a damaged or hostile record).
                          Case{kMin, kNow, false}, Case{kMax, kNow, false}, Case{kMin, kMax, false},
                          Case{kMax, kMin, false}, Case{kMin, kMin + kDay - 1, true},
                          Case{kMin, kMin + kDay, false}}) {
        SCOPED_TRACE(std::to_string(c.at) + " " + std::to_string(c.now));
        EXPECT_EQ(VoiceEvidence::isWithin(c.at, c.now, kDay), c.within);
    }
}

TEST(VoiceEvidenceTest, ParsesSwapsOfAnAnswer) {
    EXPECT_TRUE(VoiceEvidence::parseSwaps(Json::object()).empty());
    EXPECT_TRUE(VoiceEvidence::parseSwaps(Json{{"swaps", "x"}}).empty());
    // Of these five entries one survives: the text and the numeric "spoken" are unusable, "Same"
    // equals "same" once normalized, and " A" repeats "a".
    Json swaps = Json::array({"text", Json{{"spoken", "Same"}, {"written", "same "}},
                              Json{{"spoken", "a"}, {"written", "b"}},
                              Json{{"spoken", " A"}, {"written", "B"}}, Json{{"spoken", 1}}});
    for (int i = 0; i < 10; ++i)
        swaps.push_back(Json{{"spoken", "s" + std::to_string(i)}, {"written", "w"}});
    const auto pairs = VoiceEvidence::parseSwaps(Json{{"swaps", swaps}});
    // The limit counts accepted pairs, not entries read: "a" and then s0 to s6 make 8, although
    // five entries came before s0.
    ASSERT_EQ(pairs.size(), 8u);
    EXPECT_EQ(pairs[0], (Pair{"a", "b"}));
    EXPECT_EQ(pairs[7], (Pair{"s6", "w"}));
}

TEST(VoiceEvidenceTest, MergesObservations) {
    const std::int64_t now = 100 * kDay;
    // Two entries sit on the edges: "old" is exactly one window old and already out, and "future"
    // is one millisecond more than a day ahead.
    std::vector<EvidenceObservation> list = {
        {"a", now - 5 * kDay, {{"x", "y"}}},
        {"b", now - 3 * kDay, {}},
        {"", now - kDay, {}},
        {"old", now - VoiceEvidence::windowMs, {}},
        {"future", now + kDay + 1, {}},
    };
    // The same id replaces its observation, placed by its time; invalid pairs leave it empty.
    auto merged = VoiceEvidence::mergeObservation(list, "a", now - 2 * kDay,
                                                  {{"Same", "same"}, {"", "x"}}, now);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].id, "b");
    // Now the later of the two, "a" moves behind "b", though it stood first in the list. Both of
    // its new pairs fall away, one for equal sides and one for an empty side, but the observation
    // itself still counts.
    EXPECT_EQ(merged[1], (EvidenceObservation{"a", now - 2 * kDay, {}}));
    // An empty id only drops old and future ones.
    EXPECT_EQ(VoiceEvidence::mergeObservation(list, "", now, {}, now).size(), 2u);
    // The 31st pushes out the oldest.
    std::vector<EvidenceObservation> full;
    // Times run from now - 40 to now - 11, so id0 is the oldest and the one to give way.
    for (int i = 0; i < 30; ++i) full.push_back({"id" + std::to_string(i), now - 40 + i, {}});
    merged = VoiceEvidence::mergeObservation(full, "new", now, {{"p", "q"}}, now);
    ASSERT_EQ(merged.size(), 30u);
    EXPECT_EQ(merged.front().id, "id1");
    EXPECT_EQ(merged.back(), (EvidenceObservation{"new", now, {{"p", "q"}}}));
}

TEST(VoiceEvidenceTest, LearnsOnlyConsistentPairs) {
    const TimeZone utc = TimeZone::utc();
    const std::int64_t now = 200 * kDay;
    // Builds count observations that hold the given pairs, spread over days by i % days: for 3 and
    // 2 they fall on the last day, the one before and the last again. The others hold an unrelated
    // pair on a single day, so they lower the share without being learned themselves.
    auto observed = [&](int count, int days, const std::vector<std::vector<std::string>>& pairs,
                        int others) {
        std::vector<EvidenceObservation> list;
        for (int i = 0; i < count; ++i)
            list.push_back({"p" + std::to_string(i), now - (i % days) * kDay - 1000, pairs});
        for (int i = 0; i < others; ++i)
            list.push_back({"o" + std::to_string(i), now - 2000, {{"m", "n"}}});
        return list;
    };
    struct Case {
        const char* name;
        std::vector<EvidenceObservation> observations;
        std::vector<Pair> learned;
    };
    // A pair has to appear in enough of the observations (3 of 4 will do, 3 of 7 will not) and on
    // more than one day. If it is also seen reversed, or with a second written form, neither
    // version is learned. A list of three strings is skipped without spoiling the valid pair
    // beside it.
    const std::vector<Case> cases = {
        {"3 of 4 on two days", observed(3, 2, {{"Tree", "three"}}, 1), {{"tree", "three"}}},
        {"3 of 7", observed(3, 2, {{"tree", "three"}}, 4), {}},
        {"one day", observed(3, 1, {{"tree", "three"}}, 0), {}},
        {"both ways", observed(3, 2, {{"tree", "three"}, {"three", "tree"}}, 0), {}},
        {"two written forms", observed(3, 2, {{"tree", "three"}, {"tree", "free"}}, 0), {}},
        {"odd pairs skipped",
         observed(3, 2, {{"tree", "three", "x"}, {"a", "b"}}, 0),
         {{"a", "b"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VoiceEvidence::learnPairs(c.observations, now, 0, utc), c.learned) << c.name;
    }
    // The same kind of evidence teaches nothing once the third argument is now, because the
    // observations all lie before it; with 0 they all counted.
    EXPECT_TRUE(VoiceEvidence::learnPairs(observed(3, 2, {{"a", "b"}}, 0), now, now, utc).empty());
}

TEST(VoiceEvidenceTest, DecodesTheRecordStrictly) {
    EvidenceState state;
    state.consent = "v1";
    state.kept.push_back(
        {"ab-12", 5, 3000, "ab-12.audio", true, false, true, 0.97, false, std::nullopt, false});
    state.observations.push_back({"ab-12", 6, {{"a", "b"}}});
    // Holds 0 and 255, bytes that plain text could not carry, so the string in the JSON has to be
    // an encoding that brings them back unchanged.
    state.reference = Bytes{0, 1, 2, 255};
    Json json = state.toJson();
    EXPECT_TRUE(json["reference"].is_string());
    EXPECT_EQ(EvidenceState::fromJson(json), state);
    // An explicit null for this field reads as the same state.
    json["triedDay"] = nullptr;
    EXPECT_EQ(EvidenceState::fromJson(json), state);
    for (const char* key : {"checkedAt", "consent", "kept", "observations", "last"}) {
        // A fresh copy for each key, so that exactly one is missing at a time.
        Json broken = state.toJson();
        broken.erase(key);
        EXPECT_THROW(EvidenceState::fromJson(broken), JsonError) << key;
    }
    Json kept = state.toJson();
    // Strictness reaches into the entries of the list: one incomplete entry refuses the complete
    // record.
    kept["kept"][0].erase("profiled");
    EXPECT_THROW(EvidenceState::fromJson(kept), JsonError);
    Json typed = state.toJson();
    // A number written as text is refused, not converted.
    typed["refreshedAt"] = "0";
    EXPECT_THROW(EvidenceState::fromJson(typed), JsonError);
}

}  // namespace
}  // namespace dovra
