/*
 * Checks how loose JSON from an answer or from sync becomes a bounded voice analysis or speaker
 * region, and how these are written back as prompt lines and sync objects. Reading has two levels:
 * build takes what it can field by field, while the parse functions first refuse input of the
 * wrong shape. Writing replaces the characters that would break the tab-separated line and cuts to
 * fixed lengths. Merging relies on label normalization giving the same label again when repeated,
 * so that a learned pair is recognised later.
 */
#include "personalization/VoiceAnalysis.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace dovra {
namespace {

Json swapObject(const std::string& spoken, const std::string& written) {
    return Json{{"spoken", spoken}, {"written", written}};
}

TEST(VoiceAnalysisTest, BuildsFieldByFieldAndRefusesUnknownKeys) {
    // No key is required, so an empty object gives an empty analysis and not a refusal.
    EXPECT_EQ(parseVoiceAnalysis(Json::object()), VoiceAnalysis{});
    EXPECT_EQ(parseVoiceAnalysis(Json{{"accent", "x"}, {"mood", "y"}}), std::nullopt);
    EXPECT_EQ(parseVoiceAnalysis(Json::array()), std::nullopt);
    EXPECT_EQ(parseVoiceAnalysis(Json("text")), std::nullopt);

    // Ten swaps, the second without "written": the first 8 are taken before the filter.
    Json swaps = Json::array();
    // The entries are s0 to s9, with s1 replaced by one that lacks its written form. Taking 8
    // first leaves s0 to s7, and dropping the bad one gives 7, ending in s7. Filtering first would
    // give 8, ending in s8.
    for (int i = 0; i < 10; ++i) {
        if (i == 1)
            swaps.push_back(Json{{"spoken", "b"}});
        else
            swaps.push_back(swapObject("s" + std::to_string(i), "w" + std::to_string(i)));
    }
    // An accent of the wrong type falls back to empty without harming the swaps beside it.
    VoiceAnalysis built = VoiceAnalysis::build(Json{{"swaps", swaps}, {"accent", 3}});
    EXPECT_EQ(built.swaps.size(), 7u);
    EXPECT_EQ(built.swaps.back(), (VoiceAnalysis::Swap{"s7", "w7"}));
    EXPECT_EQ(built.accent, "");

    // A list with anything but strings counts as absent.
    EXPECT_TRUE(VoiceAnalysis::build(Json{{"words", Json::array({"a", 1})}}).words.empty());
    // Only pairs survive in habits; none left means absent.
    Json habits =
        Json::array({Json::array({"a", "b"}), Json::array({"c"}), Json::array({"d", "e", "f"})});
    // A habit needs exactly two strings, so both the shorter and the longer list are dropped.
    EXPECT_EQ(VoiceAnalysis::build(Json{{"habits", habits}}).habits,
              (std::vector<std::vector<std::string>>{{"a", "b"}}));
    EXPECT_EQ(VoiceAnalysis::build(Json{{"habits", Json::array({Json::array({"c"})})}}).habits,
              std::nullopt);
    // The profile answer takes any keys beside "profile".
    EXPECT_TRUE(parseProfileAnswer(Json{{"profile", Json{{"mood", 1}}}, {"x", 1}}));
    // The value under "profile" still has to be an object; text there refuses the whole answer.
    EXPECT_EQ(parseProfileAnswer(Json{{"profile", "text"}}), std::nullopt);
}

TEST(VoiceAnalysisTest, CleansTheSummary) {
    // Line breaks of any style become "\n", at most one empty line survives, other control
    // characters turn into spaces and the ends are trimmed. The third input is split into two
    // literals because "\x01c" would be read as one hex escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\r\n\r\n\r\n\r\nb", "a\n\nb"},
        {"\n\n a\tb \n\n", "a b"},
        {"a\rb\x01"
         "c\x7f",
         "a\nb c"},
        {"one\n\ntwo", "one\n\ntwo"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(VoiceAnalysis::build(Json{{"summary", input}}).summary, expected) << input;
    }
    const std::string longText(1300, 'x');
    EXPECT_EQ(VoiceAnalysis::build(Json{{"summary", longText}}).summary.size(), 1200u);
}

TEST(VoiceAnalysisTest, WritesThePromptLine) {
    VoiceAnalysis onlyRegion;
    onlyRegion.region = "north";
    // A region alone does not earn a line, though it takes its place once another field is filled.
    EXPECT_EQ(onlyRegion.promptLine(), "");

    VoiceAnalysis analysis;
    analysis.accent = "soft";
    analysis.region = "north";
    analysis.swaps = {{"tea, too", "t=2"}};
    analysis.words = {"a@b", ""};
    // Tabs part the fields, commas the entries and "=" the two sides of a swap, so these
    // characters inside a value become spaces. "tea, too" gets two spaces, one from the comma and
    // one it already had. The empty word leaves the trailing comma.
    EXPECT_EQ(analysis.promptLine(), "@voice\tsoft\tnorth\ttea  too=t 2\ta b,");
    analysis.traits = {"slow", "calm"};
    analysis.summary = "never shown";
    // Traits add a further field at the end; the summary stays out of the line.
    EXPECT_EQ(analysis.promptLine(), "@voice\tsoft\tnorth\ttea  too=t 2\ta b,\tslow,calm");

    // Six 60-letter traits make a 436-character line; its first 420 characters end in the
    // fifth trait, so the cut falls before the comma at index 375.
    VoiceAnalysis cut;
    cut.accent = std::string(60, 'a');
    cut.traits = std::vector<std::string>(6, std::string(60, 't'));
    // The part before the traits has 7 + 60 + 4 = 71 characters. Five traits and four commas add
    // 304, which gives 375, so the line ends with a whole trait and no dangling comma.
    EXPECT_EQ(cut.promptLine().size(), 375u);
    EXPECT_EQ(cut.promptLine().back(), 't');
    // Five fit whole.
    cut.traits.pop_back();
    EXPECT_EQ(cut.promptLine().size(), 71u + 5 * 60 + 4);
}

TEST(VoiceAnalysisTest, CutsTheSyncObject) {
    VoiceAnalysis analysis;
    analysis.accent = std::string(70, 'a');
    analysis.summary = "a\r\tb";
    analysis.words = std::vector<std::string>(14, "w\x01");
    analysis.habits = std::vector<std::vector<std::string>>{};
    const Json object = analysis.jsonObject();
    EXPECT_EQ(object["accent"].get<std::string>().size(), 60u);
    // A carriage return and a tab in a row give one space here, while build would keep a line
    // break.
    EXPECT_EQ(object["summary"], "a b");
    EXPECT_EQ(object["words"].size(), 12u);
    EXPECT_EQ(object["words"][0], "w ");
    // An empty list of habits is written as absent, in keeping with how build reads it.
    EXPECT_FALSE(object.contains("habits"));
    EXPECT_EQ(parseVoiceAnalysis(object)->accent, std::string(60, 'a'));
}

TEST(VoiceAnalysisTest, MergesPairsAsNewSwaps) {
    VoiceAnalysis analysis;
    analysis.swaps = {{"Fish", "dish"}};
    // Pairs are compared by normalized label. "fish" is taken by "Fish", which keeps its spelling;
    // "same" and "SAME" are equal, so nothing is swapped; the second "tree" loses to the first.
    // That leaves "tree" and "b" to append.
    const VoiceAnalysis merged = analysis.merging(
        {{" Tree ", "three"}, {"fish", "wish"}, {"same", "SAME"}, {"tree", "free"}, {"b", "c"}});
    EXPECT_EQ(merged.swaps,
              (std::vector<VoiceAnalysis::Swap>{{"Fish", "dish"}, {"tree", "three"}, {"b", "c"}}));
    VoiceAnalysis full;
    full.swaps = std::vector<VoiceAnalysis::Swap>(8, {"x", "y"});
    // Eight swaps are the limit, and existing ones are not pushed out by new ones.
    EXPECT_EQ(full.merging({{"b", "c"}}).swaps.size(), 8u);

    // A swap learned once is not learned again, however its label lower-cases.
    for (const char* spoken : {"İzmir İstanbul", "İİİİİİİİİİİİİ", "Ankara İİİİİİİ"}) {
        SCOPED_TRACE(spoken);
        const VoiceAnalysis once = VoiceAnalysis{}.merging({{spoken, "x"}});
        ASSERT_EQ(once.swaps.size(), 1u);
        // Would fail if the stored label, once normalized again for the comparison, came out
        // shorter or different from before.
        EXPECT_EQ(once.merging({{spoken, "x"}}).swaps, once.swaps);
    }
}

TEST(VoiceAnalysisTest, NormalizesLabels) {
    EXPECT_EQ(normalizedLabel(Json("  Hello,  World@ ")), "hello world");
    EXPECT_EQ(normalizedLabel(Json(3)), "");
    EXPECT_EQ(normalizedLabel(Json("ABCDEFGHIJKLMNOPQRST")), "abcdefghijkl");
    // Cutting at 12 characters leaves a space at the end, which is then trimmed, so 11 remain.
    EXPECT_EQ(normalizedLabel(Json("abcdefghijk lmn")), "abcdefghijk");
    EXPECT_EQ(normalizedLabel(Json("a\tb\u0085c")), "a b c");

    // Lower-cased, then cut: "İ" becomes "i" and a combining dot, and a label normalized
    // again stays as it is.
    struct Case {
        const char* text;
        const char* label;
    };
    // The combining dot counts towards the 12. The first label is 6 characters, a space, then 5
    // more; thirteen "İ" give six pairs; in the last case the cut falls right after the space,
    // which goes too.
    for (const Case& c :
         {Case{"İzmir İstanbul", "i\u0307zmir i\u0307sta"},
          Case{"İİİİİİİİİİİİİ", "i\u0307i\u0307i\u0307i\u0307i\u0307i\u0307"},
          Case{"ABCDEFGHİJK", "abcdefghi\u0307jk"}, Case{"abcdefghijk İ", "abcdefghijk"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalizedLabel(c.text), c.label);
        EXPECT_EQ(normalizedLabel(normalizedLabel(c.text)), normalizedLabel(c.text));
    }
}

TEST(SpeakerRegionTest, MakesOnlyValidRegions) {
    struct Case {
        std::string country, area;
        std::optional<std::string> accent;
        std::optional<SpeakerRegion> expected;
    };
    // The country must be two ASCII capitals or there is no region at all. An accent outside the
    // known words just becomes empty. An area loses marks at its ends, has "_" turned into a
    // space, keeps accented letters and the apostrophe, and is cut to 40.
    const std::vector<Case> cases = {
        {"us", "Texas", "strong", std::nullopt},
        {"USA", "", std::nullopt, std::nullopt},
        {"ÜS", "", std::nullopt, std::nullopt},
        {"US", "Texas", "Strong", SpeakerRegion{"US", "Texas", ""}},
        {"GB", "\u2014Leeds!", "none", SpeakerRegion{"GB", "Leeds", "none"}},
        {"FR", "  --  Côte d\u2019Or_x  ", std::nullopt,
         SpeakerRegion{"FR", "Côte d\u2019Or x", ""}},
        {"JP", std::string(50, 'k'), "strong", SpeakerRegion{"JP", std::string(40, 'k'), "strong"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SpeakerRegion::make(c.country, c.area, c.accent), c.expected)
            << c.country << c.area;
    }
    // The tab after the country stays even for an empty area, while an empty accent adds no field.
    EXPECT_EQ(SpeakerRegion({"DE", "", ""}).promptLine(), "@speaker\tDE\t");
    EXPECT_EQ(SpeakerRegion({"DE", "Bavaria", "none"}).promptLine(), "@speaker\tDE\tBavaria\tnone");
    // A wrong type in an optional field empties that field; an unknown key or a missing country
    // refuses the object.
    EXPECT_EQ(parseSpeakerRegion(Json{{"country", "DE"}, {"area", 4}}),
              (SpeakerRegion{"DE", "", ""}));
    EXPECT_EQ(parseSpeakerRegion(Json{{"country", "DE"}, {"city", "x"}}), std::nullopt);
    EXPECT_EQ(parseSpeakerRegion(Json{{"area", "x"}}), std::nullopt);
}

TEST(SpeakerRegionTest, Utf16PrefixKeepsWholeCharacters) {
    // The emoji takes two UTF-16 units, so a limit of 3 would split it and it is left out whole; 4
    // lets it in.
    EXPECT_EQ(utf16Prefix("ab\U0001F600c", 3), "ab");
    EXPECT_EQ(utf16Prefix("ab\U0001F600c", 4), "ab\U0001F600");
    EXPECT_EQ(utf16Prefix("abc", 5), "abc");
}

}  // namespace
}  // namespace dovra
