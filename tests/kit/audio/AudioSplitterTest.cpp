/*
 * Checks how a recording is cut into parts at its pauses, and how the start of one is read as raw
 * samples. Signals are built in memory at 16 kHz or made with command-line tools, written to a
 * scratch folder and split; the parts handed back are compared by time span and, for the built
 * signals, decoded and compared with the source. The quiet rule is also tested directly on sample
 * arrays, without files or encoding. The rest covers refused files, exceptions thrown by the
 * caller and cancellation.
 */
#include "audio/AudioSplitter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "foundation/CancellationError.hpp"
#include "platform/AudioDecoder.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

using test::ScratchFolder;
using Kind = AudioSplitter::SplitError::Kind;
using ::testing::ElementsAreArray;
using ::testing::Pair;

// One part as the splitter hands it over: encoded audio, with its start and duration in
// milliseconds from the beginning of the source.
struct Part {
    Bytes bytes;
    std::int64_t start = 0;
    std::int64_t duration = 0;
};

// Collects the parts in the order they are handed over. The empty stop token at the end means that
// the split cannot be cancelled.
std::vector<Part> splitAll(const std::filesystem::path& file, double minimum, double window,
                           double maximum = AudioSplitter::defaultMaximumSeconds) {
    std::vector<Part> parts;
    AudioSplitter::split(file, minimum, window, maximum,
                         [&](Bytes bytes, std::int64_t start, std::int64_t duration) {
                             parts.push_back({std::move(bytes), start, duration});
                         },
                         {});
    return parts;
}

// Drops the audio and keeps start and duration, so that a whole split can be compared with a short
// table.
std::vector<std::pair<std::int64_t, std::int64_t>> spans(const std::vector<Part>& parts) {
    std::vector<std::pair<std::int64_t, std::int64_t>> result;
    for (const Part& part : parts) result.emplace_back(part.start, part.duration);
    return result;
}

// The layout gives the length of each stretch in seconds: {4, 2, 4} is 4 s of speech, a 2 s gap
// and 4 s of speech. Every stretch takes the next seed, and since the seeds are fixed, a layout
// gives the same calls on every run.
std::vector<std::int16_t> speechWithGaps(std::initializer_list<double> layout) {
    // Alternating speech and 2-level hiss, starting with speech.
    std::vector<std::int16_t> samples;
    bool speech = true;
    unsigned seed = 1;
    for (double seconds : layout) {
        test::append(samples,
                     speech ? test::speechLike(seconds, seed++) : test::hiss(seconds, 20, seed++));
        speech = !speech;
    }
    return samples;
}

struct SplitCase {
    const char* name;
    std::function<std::vector<std::int16_t>()> signal;
    double minimum;
    double window;
    std::vector<std::pair<std::int64_t, std::int64_t>> parts;  // start, duration in ms
};

// GoogleTest finds this by argument lookup and prints the name of the case in place of its raw
// bytes.
void PrintTo(const SplitCase& value, std::ostream* out) { *out << value.name; }

class SplitCases : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCases, CutWhereTheRuleSaysAndEveryPartPlays) {
    const SplitCase& c = GetParam();
    ScratchFolder scratch;
    std::vector<std::int16_t> source = c.signal();
    std::filesystem::path wav = scratch / "source.wav";
    test::writeWav(wav, source);

    std::vector<Part> parts = splitAll(wav, c.minimum, c.window);
    // A fatal check, because the loop below uses the spans to index into the source and must not
    // run with wrong ones.
    ASSERT_THAT(spans(parts), ElementsAreArray(c.parts));
    for (const Part& part : parts) {
        DecodedAudio decoded = AudioDecoder::decodeBytes(part.bytes);
        // At 16 kHz a millisecond is 16 samples. The decoded length may be off by 1024 samples, or
        // 64 ms.
        EXPECT_NEAR(double(decoded.samples.size()), double(part.duration) * 16, 1024) << part.start;
        // The stretch of the source that this part should hold: a part starting at 5000 ms begins
        // at sample 80,000. The span only points into source, which must stay unchanged meanwhile.
        std::span<const std::int16_t> original(source.data() + part.start * 16,
                                               static_cast<std::size_t>(part.duration) * 16);
        std::vector<double> before = test::envelope(original);
        // Loudness that dips below 0.9 of its maximum has a shape, so the part must follow it
        // closely. This catches audio taken from the wrong place, which a check of the length
        // would miss.
        if (*std::min_element(before.begin(), before.end()) <
            0.9 * *std::max_element(before.begin(), before.end())) {
            EXPECT_GT(test::correlation(before, test::envelope(decoded.samples)), 0.95)
                << part.start;
        } else {  // a steady level has no shape to follow; it keeps its level
            EXPECT_NEAR(test::rms(decoded.samples), test::rms(original),
                        0.05 * test::rms(original));
        }
    }
}

// Each part may end between minimum and window seconds after its start. With no pause in that
// range the cut falls at the window, so 80 s of steady tone give 75 s and the remaining 5 s. A
// file shorter than the window stays whole.
INSTANTIATE_TEST_SUITE_P(
    Files, SplitCases,
    ::testing::Values(
        SplitCase{"middleOfEachTwoSecondGap",
                  [] {
                      // The gaps lie at 4 to 6, 10 to 12 and 16 to 18 s, so the cuts fall at 5, 11
                      // and 17 s. The search starts anew from each cut: after 5 s it covers 8 to
                      // 13 s and finds the second gap. The last 3 s are what remains of 20.
                      return speechWithGaps({4, 2, 4, 2, 4, 2, 2});
                  },
                  3,
                  8,
                  {{0, 5000}, {5000, 6000}, {11000, 6000}, {17000, 3000}}},
        SplitCase{"shortFileIsOnePart", [] { return test::speechLike(30); }, 50, 75, {{0, 30000}}},
        SplitCase{"steadyToneCutsAtTheWindow",
                  [] { return test::tone(80, 440, 12000); },
                  50,
                  75,
                  {{0, 75000}, {75000, 5000}}},
        SplitCase{"pauseAtSixtySeconds",
                  [] {
                      // The gap from 60 to 62 s lies inside the search range of 50 to 75 s, so the
                      // cut is at 61 s and 39 s remain.
                      return speechWithGaps({60, 2, 38});
                  },
                  50,
                  75,
                  {{0, 61000}, {61000, 39000}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioSplitter, CutsRealSpeechInsideItsPauses) {
    ScratchFolder scratch;
    auto path = [&](const char* name) { return test::quoted(scratch / name); };
    test::runTool("espeak-ng -w " + path("raw.wav") +
                  " 'the quick brown fox jumps over the lazy dog'");
    // Trim the synthesiser's own silence at both ends, then speech, 2 s, speech, 2 s, speech.
    test::runTool("sox " + path("raw.wav") + " " + path("said.wav") +
                  " silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse");
    // The gap is made as 16-bit mono at 22,050 Hz because sox joins files only when their rate and
    // channels agree.
    test::runTool("sox -n -r 22050 -c 1 -b 16 " + path("gap.wav") + " trim 0 2");
    test::runTool("sox " + path("said.wav") + " " + path("gap.wav") + " " + path("said.wav") + " " +
                  path("gap.wav") + " " + path("said.wav") + " " + path("take.wav"));
    // The length of the spoken sentence depends on the synthesiser, so it is measured and every
    // expected time is derived from it.
    double said = AudioDecoder::decodeFile(scratch / "said.wav").duration();
    ASSERT_GT(said, 1.5);

    // With a sentence of 2 s, the gaps lie at 2 to 4 and 6 to 8 s. The first search covers 1.6 to
    // 5.5 s and cuts near 3; the second covers 4.6 to 8.5 s and cuts near 7. The minimum of 0.8 of
    // a sentence skips most of the short breaks between words.
    std::vector<Part> parts = splitAll(scratch / "take.wav", 0.8 * said, said + 3.5);
    ASSERT_EQ(parts.size(), 3u);
    double firstCut = double(parts[1].start) / 1000;
    double secondCut = double(parts[2].start) / 1000;
    EXPECT_NEAR(firstCut, said + 1, 0.25);
    EXPECT_NEAR(secondCut, 2 * said + 3, 0.25);
    // The last part must reach the end of the recording, three sentences and two gaps, so nothing
    // is lost after the final cut.
    EXPECT_NEAR(double(parts[2].start + parts[2].duration) / 1000, 3 * said + 4, 0.01);
}

// cut is the expected position as a sample index from the start of the window, at 16 kHz.
struct CutCase {
    const char* name;
    std::function<std::vector<std::int16_t>()> window;
    double minimum;
    double windowSeconds;
    std::size_t cut;
};

void PrintTo(const CutCase& value, std::ostream* out) { *out << value.name; }

class QuietCuts : public ::testing::TestWithParam<CutCase> {};

// Calls the rule on bare samples, so the expected cut is exact, with no tolerance for encoding.
TEST_P(QuietCuts, FollowTheQuietRule) {
    std::vector<std::int16_t> window = GetParam().window();
    EXPECT_EQ(AudioSplitter::quietCut(window, GetParam().minimum, GetParam().windowSeconds),
              GetParam().cut);
}

// When no pause qualifies, the cut is the end of the window or of the samples, whichever comes
// first: 2 s of a 3 s tone give 32,000, and 5 ms of tone give its 80 samples.
INSTANTIATE_TEST_SUITE_P(
    Windows, QuietCuts,
    ::testing::Values(
        // 14 quiet frames (280 ms) are too short; 15 (300 ms) are a pause, cut in the middle.
        CutCase{"pauseOf280msIsIgnored",
                [] {
                    // The whole signal is 4.28 s, or 68,480 samples, so this result means that no
                    // pause was found.
                    return speechWithGaps({2, 0.28, 2});
                },
                1, 10, 68480},
        CutCase{"pauseOf300msIsUsed",
                [] {
                    // The pause starts at 2 s, sample 32,000, and is 4800 samples long; its middle
                    // is 2400 further on.
                    return speechWithGaps({2, 0.3, 2});
                },
                1, 10, 32000 + 2400},
        // A pause before the minimum does not count; the next one does.
        CutCase{"pauseBeforeTheMinimum",
                [] {
                    // The gap from 1 to 2 s ends before the minimum of 2.5 s. The next runs from 4
                    // to 5 s, and its middle is sample 72,000.
                    return speechWithGaps({1, 1, 2, 1, 1});
                },
                2.5, 10, 16000 * 4 + 8000},
        // A pause running over the minimum counts from the minimum on.
        CutCase{"pauseOverTheMinimum",
                [] {
                    // The gap runs from 1.5 to 2.5 s, but only the half second after the minimum
                    // of 2 s counts. Its middle is 2.25 s, or sample 36,000.
                    return speechWithGaps({1.5, 1, 1.5});
                },
                2, 10, 36000},
        // The window bounds the search and the cut.
        CutCase{"windowShorterThanTheSamples", [] { return test::tone(3, 300, 9000); }, 0, 2,
                32000},
        CutCase{"lessThanOneFrame", [] { return test::tone(0.005, 300, 9000); }, 0, 1, 80},
        // Everything silent: the first quiet run is the whole rest of the window.
        CutCase{"allSilent", [] { return std::vector<std::int16_t>(32000, 0); }, 1, 2,
                16000 + 8000},
        // A steady hum louder than 600 is never quiet, however steady.
        CutCase{"loudHumIsNoPause",
                [] {
                    // The hum peaks at 1000, an RMS of about 707, so it stays above the limit and
                    // the cut is at the end, 3 s or 48,000 samples.
                    std::vector<std::int16_t> w = test::speechLike(1);
                    test::append(w, test::tone(1, 100, 1000));
                    test::append(w, test::speechLike(1, 9));
                    return w;
                },
                0, 3, 48000}),
    [](const auto& info) { return std::string(info.param.name); });

// make puts the input at the given path, or leaves the path empty for the missing file; kind is
// the error that split must report.
struct Refusal {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    Kind kind;
};

void PrintTo(const Refusal& value, std::ostream* out) { *out << value.name; }

class SplitRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(SplitRefusals, AreTheSplittersOwnErrors) {
    ScratchFolder scratch;
    std::filesystem::path file = scratch / "input";
    GetParam().make(file);
    int handed = 0;
    try {
        // The limits are small, with a minimum of 0.5 s, a window of 1 s and a maximum of 2 s, so
        // a 3 s file is already too long.
        AudioSplitter::split(file, 0.5, 1, 2, [&](Bytes, std::int64_t, std::int64_t) { ++handed; },
                             {});
        FAIL() << "split " << GetParam().name;
    } catch (const AudioSplitter::SplitError& error) {
        EXPECT_EQ(error.kind, GetParam().kind);
    }
    // A refusal has to come before the first part, so that the caller is not left with half a
    // result.
    EXPECT_EQ(handed, 0);
    // Reading the start of a file that holds nothing answers nothing, without an error.
    if (GetParam().kind == Kind::unsupported && std::string_view(GetParam().name) != "noSamples") {
        try {
            AudioSplitter::readPCM(file, 1, {});
            FAIL() << "read " << GetParam().name;
        } catch (const AudioSplitter::SplitError& error) {
            EXPECT_EQ(error.kind, Kind::unsupported);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SplitRefusals,
    ::testing::Values(
        Refusal{"text", [](const auto& f) { ScratchFolder::write(f, std::string(5000, 'x')); },
                Kind::unsupported},
        Refusal{"empty", [](const auto& f) { ScratchFolder::write(f, ""); }, Kind::unsupported},
        Refusal{"missing", [](const auto&) {}, Kind::unsupported},
        Refusal{"noSamples", [](const auto& f) { test::writeWav(f, {}); }, Kind::unsupported},
        // A header claiming 1,768,649,536 Hz: refused before a resampler is sized by it.
        Refusal{"absurdRate",
                [](const auto& f) {
                    ScratchFolder::write(
                        f, test::wavBytes(std::vector<std::int16_t>(16, 1000), 1'768'649'536));
                },
                Kind::unsupported},
        Refusal{"videoWithoutSound",
                [](const auto& f) {
                    // A valid container whose one stream is video: it can be opened, but there is
                    // no sound in it to split.
                    test::runTool(
                        "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=32x32:rate=5 -t 0.4 "
                        "-c:v mpeg4 -f mp4 " +
                        test::quoted(f));
                },
                Kind::unsupported},
        // Longer than the maximum by its stated duration: refused before any part.
        Refusal{"longerThanTheMaximum",
                [](const auto& f) { test::writeWav(f, test::speechLike(3)); }, Kind::tooLong}),
    [](const auto& info) { return std::string(info.param.name); });

// Of the ways a split can end early, neither may be turned into a SplitError: the caller must get
// its own exception back, and a cancellation must be told apart from a bad file.
TEST(AudioSplitter, ErrorsOfTheCallerAndCancellationEndTheSplitAsTheyAre) {
    ScratchFolder scratch;
    std::filesystem::path wav = scratch / "speech.wav";
    test::writeWav(wav, speechWithGaps({4, 2, 4, 2, 4, 2, 2}));

    int handed = 0;
    // This signal and these limits give four parts when left alone, so a count of 2 shows that the
    // split ended at the throw.
    EXPECT_THROW(AudioSplitter::split(wav, 3, 8, 100,
                                      [&](Bytes, std::int64_t, std::int64_t) {
                                          if (++handed == 2)
                                              throw std::out_of_range("the caller's own");
                                      },
                                      {}),
                 std::out_of_range);
    EXPECT_EQ(handed, 2);

    std::stop_source stopped;
    // With the stop requested beforehand, both calls must throw before any audio is handed over.
    stopped.request_stop();
    handed = 0;
    EXPECT_THROW(AudioSplitter::split(
                     wav, 3, 8, 100, [&](Bytes, std::int64_t, std::int64_t) { ++handed; },
                     stopped.get_token()),
                 CancellationError);
    EXPECT_EQ(handed, 0);
    EXPECT_THROW(AudioSplitter::readPCM(wav, 1, stopped.get_token()), CancellationError);

    std::stop_source later;
    handed = 0;
    // Here the stop is requested from inside the callback. The first part has been delivered by
    // then, and the split must notice before it hands over the second.
    EXPECT_THROW(AudioSplitter::split(
                     wav, 3, 8, 100,
                     [&](Bytes, std::int64_t, std::int64_t) {
                         ++handed;
                         later.request_stop();
                     },
                     later.get_token()),
                 CancellationError);
    EXPECT_EQ(handed, 1);
}

TEST(AudioSplitter, ReadPcmGivesTheFirstSecondsAsLittleEndianSamples) {
    ScratchFolder scratch;
    std::vector<std::int16_t> second = test::speechLike(1);
    // Two values whose bytes differ show the byte order: 0x1234 is stored as 34 12, and -2, which
    // is 0xFFFE, as FE FF.
    second[0] = 0x1234;
    second[1] = -2;
    std::filesystem::path wav = scratch / "second.wav";
    test::writeWav(wav, second);

    // Three seconds are asked of a file of one second. The result is simply shorter, 16,000
    // samples of 2 bytes, with no padding.
    Bytes all = AudioSplitter::readPCM(wav, 3, {});
    ASSERT_EQ(all.size(), 32000u);
    EXPECT_THAT(std::vector<std::uint8_t>(all.begin(), all.begin() + 4),
                ElementsAreArray({0x34, 0x12, 0xFE, 0xFF}));
    std::vector<std::int16_t> back(16000);
    // Rebuilds each sample from its low and high byte. The cast back to 16 bits restores the sign
    // of negative samples.
    for (std::size_t i = 0; i < back.size(); ++i)
        back[i] = static_cast<std::int16_t>(all[2 * i] | (all[2 * i + 1] << 8));
    EXPECT_EQ(back, second);

    // A quarter of a second is 4000 samples or 8000 bytes, and must be the very beginning of the
    // longer read.
    Bytes quarter = AudioSplitter::readPCM(wav, 0.25, {});
    EXPECT_EQ(quarter, Bytes(all.begin(), all.begin() + 8000));
    EXPECT_TRUE(AudioSplitter::readPCM(wav, 0, {}).empty());

    std::filesystem::path nothing = scratch / "nothing.wav";
    test::writeWav(nothing, {});
    // A file without samples gives an empty result here, while split refuses such a file as
    // unsupported.
    EXPECT_TRUE(AudioSplitter::readPCM(nothing, 1, {}).empty());
}

}  // namespace
}  // namespace dovra
