// The info topics and what each demonstration shows at each phase: pure functions, checked as
// tables against the phases the cards act out.

#include <gtest/gtest.h>

#include "foundation/Localization.hpp"
#include "help/InfoDemo.hpp"
#include "help/InfoTopic.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovra::test {
namespace {

using Role = DemoColor::Role;

// Checks the demonstrations without a window or a running clock: a topic, a step number and a
// colour scheme go in, and a frame of named parts comes out. The tests go through the phases of a
// topic's loop with at(), pick parts out of the frame by name with part(), and compare text,
// symbol, colour role, opacity or selection with the expected value. Other tests cover the topics'
// names and keys, the loop arithmetic for negative steps, the still frames, and whether the text
// keys used by the cards have a text.
std::string key(const char* k) { return l10n::text(k, l10n::kAppDefaultTable); }

// The frame of `topic` at phase `k` of the loop that starts at `loop` (any loop gives the same).
DemoFrame at(InfoTopic topic, int k, ColorScheme scheme = ColorScheme::light,
             std::int64_t loop = 7) {
    // Starts in a later loop so that the wrap-around is exercised too: dictation has 8 steps, so k
    // = 3 in loop 7 is step 59, and 59 mod 8 is 3 again. k must stay below the loop length to be
    // the phase itself.
    return InfoDemo::frame(topic, loop * InfoDemo::loopLength(topic) + k, scheme);
}

// Returns a reference into the frame, so the frame must outlive it. With a temporary frame, as in
// part(at(...), "levels").heights, the result has to be used or copied within the same expression.
const DemoPart& part(const DemoFrame& f, const char* name) {
    const DemoPart* p = f.part(name);
    if (p == nullptr) {
        // A missing part records a failure and yields an empty part, so the test carries on and
        // reports its other mismatches instead of dereferencing null. It is static because a
        // reference to it is returned.
        static const DemoPart none;
        ADD_FAILURE() << rawValue(f.topic) << " k=" << f.phase << " has no part " << name;
        return none;
    }
    return *p;
}

TEST(InfoTopic, CasesKeysAndRawValues) {
    const std::vector<std::string> order = {
        "dictation", "realtime",   "translation", "style",   "strength", "dictionary", "selection",
        "purpose",   "appearance", "keyboard",    "offline", "desktop",  "usage",      "reading"};
    // Equal sizes are asserted first because the loop indexes both lists with the same i.
    ASSERT_EQ(allInfoTopics.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const InfoTopic topic = allInfoTopics[i];
        EXPECT_EQ(rawValue(topic), order[i]);
        // The way back from the raw value must lead to the same topic.
        EXPECT_EQ(infoTopicFromRaw(order[i]), std::optional<InfoTopic>(topic));
        EXPECT_EQ(titleKey(topic), "info." + order[i] + ".title");
        // The reading topic's body key doesn't follow the pattern, so it is left out here and
        // checked after the loop.
        if (topic != InfoTopic::reading) EXPECT_EQ(bodyKey(topic), "info." + order[i] + ".body");
    }
    EXPECT_EQ(bodyKey(InfoTopic::reading), "info.reading_mac.body");
    // The match is exact: a capital letter, a trailing space, an empty string and the name used in
    // the reading body's key all give no topic.
    for (const char* raw : {"Reading", "Dictation", "", "reading ", "reading_mac", "info"}) {
        EXPECT_EQ(infoTopicFromRaw(raw), std::nullopt) << '"' << raw << '"';
    }
}

TEST(InfoDemo, LoopsStaticStepsAndStepsBeforeTheReferenceDate) {
    struct Row {
        InfoTopic topic;
        int length;
        int staticStep;
    };
    // One row per topic with its loop length and the step shown when the card stands still. Each
    // still step lies inside its loop, and it isn't necessarily the last one: the keyboard has 10
    // steps and rests on 6.
    const std::vector<Row> rows = {
        {InfoTopic::dictation, 8, 7}, {InfoTopic::realtime, 10, 9}, {InfoTopic::translation, 6, 4},
        {InfoTopic::style, 6, 4},     {InfoTopic::strength, 10, 9}, {InfoTopic::dictionary, 6, 4},
        {InfoTopic::selection, 8, 7}, {InfoTopic::purpose, 6, 4},   {InfoTopic::appearance, 6, 4},
        {InfoTopic::keyboard, 10, 6}, {InfoTopic::offline, 8, 7},   {InfoTopic::desktop, 6, 5},
        {InfoTopic::usage, 8, 5},     {InfoTopic::reading, 6, 4}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.topic)));
        EXPECT_EQ(InfoDemo::loopLength(row.topic), row.length);
        EXPECT_EQ(InfoDemo::staticStep(row.topic), row.staticStep);
        // A clock before 2001 gives a phase inside the loop, counting on from the one before.
        EXPECT_EQ(InfoDemo::phase(row.topic, -1), row.length - 1);
        // In C++ -1 % 8 is -1, so a plain remainder would give a negative phase; step -1 has to
        // land on the last phase, 7 in a loop of 8.
        EXPECT_EQ(InfoDemo::frame(row.topic, -1, ColorScheme::light).phase, row.length - 1);
        const int far = InfoDemo::frame(row.topic, -1000000, ColorScheme::light).phase;
        EXPECT_GE(far, 0);
        EXPECT_LT(far, row.length);
        // For a loop of 6, 1000000 % 6 is 4 and the phase is 6 - 4 = 2. For a loop of 8 the
        // remainder is 0 and 8 - 0 would be outside the loop, which is why the outer modulo is
        // needed.
        EXPECT_EQ(far, static_cast<int>((row.length - 1000000 % row.length) % row.length));
        EXPECT_FALSE(InfoDemo::frame(row.topic, -1000000, ColorScheme::dark).parts.empty());
    }
    // The four values agree with division by 0.55, rounded down. So 0.56 is just inside step 1,
    // -0.1 gives -1 where truncation would give 0, and 700000000 gives 1272727272.7, hence
    // 1272727272, which still fits a 32-bit int.
    EXPECT_EQ(InfoDemo::stepAt(0.0), 0);
    EXPECT_EQ(InfoDemo::stepAt(0.56), 1);
    EXPECT_EQ(InfoDemo::stepAt(-0.1), -1);
    EXPECT_EQ(InfoDemo::stepAt(700000000.0), 1272727272);
}

TEST(InfoDemo, LevelBarsAndTheKeyboardWaveform) {
    // Both rows fit 6 + (5i + 3k) mod 14 for bar i at phase k. Bar 5 at k = 1 gives 25 + 3 = 28,
    // which is 0 mod 14, so its height is 6.
    const std::vector<int> k0 = {6, 11, 16, 7, 12, 17, 8};
    const std::vector<int> k1 = {9, 14, 19, 10, 15, 6, 11};
    EXPECT_EQ(part(at(InfoTopic::dictation, 0), "levels").heights, k0);
    EXPECT_EQ(part(at(InfoTopic::dictation, 1), "levels").heights, k1);
    EXPECT_EQ(part(at(InfoTopic::offline, 0), "levels").heights, k0);
    EXPECT_EQ(part(at(InfoTopic::realtime, 1), "levels").heights, k1);
    // By that pattern the heights repeat after 14 phases, so these k go through one full cycle,
    // and 6 and 19 are the lowest and highest values it can reach.
    for (int k = 0; k < 14; ++k) {
        for (int h : InfoDemo::levelBars(k)) {
            EXPECT_GE(h, 6);
            EXPECT_LE(h, 19);
        }
    }

    // Copied, not referenced, because the frame it comes from is gone after this line.
    const std::vector<int> wave2 = part(at(InfoTopic::keyboard, 2), "wave").heights;
    ASSERT_EQ(wave2.size(), 24u);
    EXPECT_EQ(wave2[0], 12);
    EXPECT_EQ(wave2[1], 4);
    // The phases in which the keyboard isn't recording have 24 flat bars. Phases 5 and 7 are left
    // out, since they show the progress text and the compact card instead.
    for (int k : {0, 1, 6, 8, 9}) {
        EXPECT_EQ(part(at(InfoTopic::keyboard, k), "wave").heights, std::vector<int>(24, 2))
            << "k=" << k;
    }
}

TEST(InfoDemo, DictationAndOffline) {
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        const DemoFrame d = at(InfoTopic::dictation, k);
        const DemoFrame o = at(InfoTopic::offline, k);
        // Both topics switch at the same point: phases 0 to 4 record, 5 to 7 show the result.
        const bool recording = k <= 4;
        EXPECT_EQ(d.has("dot"), recording);
        EXPECT_EQ(d.has("stop"), recording);
        EXPECT_EQ(d.has("check"), !recording);
        // While recording, the line is present with a single space, not absent, so part() finds it
        // in each phase.
        EXPECT_EQ(part(d, "line").text, recording ? " " : "来週の予定を共有します。");
        if (!recording) {
            EXPECT_EQ(part(d, "check").symbol, "checkmark.circle.fill");
            EXPECT_EQ(part(d, "check").color.role, Role::green);
            EXPECT_EQ(part(d, "caption").text, key("info.inserted"));
        }
        EXPECT_EQ(part(o, "wifi").symbol, "wifi.slash");
        EXPECT_EQ(part(o, "wifi").color.role, Role::secondary);
        EXPECT_EQ(part(o, "device").symbol, "iphone");
        EXPECT_EQ(part(o, "device").color.role, Role::accent);
        EXPECT_EQ(o.has("levels"), recording);
        EXPECT_EQ(o.has("check"), !recording);
        EXPECT_EQ(part(o, "line").text, recording ? " " : "明日の会議は10時からです");
    }
}

TEST(InfoDemo, RealtimeShowsAtMostFiveChunksThenTheFinishedSentence) {
    // One more chunk is joined on per phase. The list covers k = 0 to 3; from k = 4 the fifth
    // chunk is there and the text stands still until the finished sentence.
    const std::vector<std::string> live = {
        "今日は",
        "今日は えーと",
        "今日は えーと 新しい企画について",
        "今日は えーと 新しい企画について お話しします",
    };
    const std::string all = "今日は えーと 新しい企画について お話しします まず目的から説明します";
    for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        const DemoFrame f = at(InfoTopic::realtime, k);
        const DemoPart& transcript = part(f, "transcript");
        // The list has four entries, so the guard also keeps the index in range.
        if (k < 4) EXPECT_EQ(transcript.text, live[static_cast<std::size_t>(k)]);
        if (k >= 4 && k <= 8) EXPECT_EQ(transcript.text, all);
        if (k == 9) {
            // The finished sentence isn't the chunks put together: the filler word and the spaces
            // are gone and punctuation has been added.
            EXPECT_EQ(transcript.text,
                      "今日は新しい企画についてお話しします。まず目的から説明します。");
            EXPECT_EQ(transcript.color.role, Role::primary);
        } else {
            EXPECT_EQ(transcript.color.role, Role::secondary);
        }
        EXPECT_EQ(f.has("processing"), k == 7 || k == 8);
        if (f.has("processing")) EXPECT_EQ(part(f, "processing").text, key("bar.processing"));
        // Dot, spinner and check take turns: 0 to 6, 7 and 8, then 9. Exactly one of them is
        // present in each phase.
        EXPECT_EQ(f.has("dot"), k <= 6);
        EXPECT_EQ(f.has("spinner"), k == 7 || k == 8);
        EXPECT_EQ(f.has("check"), k == 9);
    }
    EXPECT_EQ(part(at(InfoTopic::realtime, 9), "check").color.role, Role::accent);
}

TEST(InfoDemo, StrengthSelectsOneLevelForTwoStepsWithItsSentence) {
    const std::vector<std::string> sentences = {
        "えっと、明日は、たぶん10時に行けると思います",
        "えっと、明日はたぶん10時に行けると思います", "明日はたぶん10時に行けると思います。",
        "明日は10時に行けると思います。", "明日10時に伺います。"};
    for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        const DemoFrame f = at(InfoTopic::strength, k);
        // Two phases per level, counted from 1: k = 6 and k = 7 both give 3 + 1 = 4. The sentence
        // list counts from 0, hence level - 1 below.
        const int level = k / 2 + 1;
        EXPECT_EQ(part(f, "badges").selected, level);
        EXPECT_EQ(part(f, "sentence").text, sentences[static_cast<std::size_t>(level - 1)]);
        for (int n = 1; n <= 5; ++n) {
            // The name is a temporary that lasts until the end of this statement. That is enough,
            // because the reference points into f and not into the name.
            const DemoPart& badge = part(f, ("badge." + std::to_string(n)).c_str());
            EXPECT_EQ(badge.text, std::to_string(n));
            EXPECT_EQ(badge.background.role, n == level ? Role::accent : Role::secondary);
            EXPECT_EQ(badge.color.role, n == level ? Role::white : Role::primary);
        }
    }
}

TEST(InfoDemo, SelectionHighlightsTheSentenceThenPolishesIt) {
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        const DemoFrame f = at(InfoTopic::selection, k);
        const DemoPart& sentence = part(f, "sentence");
        // The highlight covers phases 1 to 4 and ends as the text changes to the polished sentence
        // at 5.
        EXPECT_EQ(sentence.active, k >= 1 && k <= 4);
        EXPECT_EQ(sentence.background.role, sentence.active ? Role::accent : Role::clear);
        EXPECT_EQ(sentence.text, k <= 4 ? "あしたの会議、資料おくれるかも"
                                        : "明日の会議の資料は、遅れる可能性があります。");
        EXPECT_EQ(part(f, "shortcut").text, k >= 2 && k <= 4 ? "Ctrl+Alt+P" : " ");
        // The steps overlap: the shortcut appears at 2, the spinner joins it at 3, and both are
        // gone at 5.
        EXPECT_EQ(f.has("spinner"), k == 3 || k == 4);
        // Unlike the shortcut, the waveform keeps its accent colour to the end of the loop.
        EXPECT_EQ(part(f, "waveform").color.role, k >= 2 ? Role::accent : Role::secondary);
    }
}

TEST(InfoDemo, BeforeAfterTopicsSwitchAtThreeAndOnlyTheDictionaryTints) {
    // The expected texts come from the demonstration's own table, so this loop checks when they
    // switch and not how they are worded. The purpose topic's text is compared with a literal
    // after the loop.
    for (const auto& row : InfoDemo::kBeforeAfter) {
        for (int k = 0; k < 6; ++k) {
            SCOPED_TRACE(std::string(rawValue(row.topic)) + " k=" + std::to_string(k));
            const DemoFrame f = at(row.topic, k);
            const bool after = k >= 3;
            const DemoPart& bubble = part(f, "bubble");
            EXPECT_EQ(bubble.text, std::string(after ? row.after : row.before));
            EXPECT_EQ(bubble.color.role, after ? Role::primary : Role::secondary);
            EXPECT_EQ(part(f, "mark").symbol, after ? "checkmark" : "arrow.down");
            // The tint needs both conditions: the second half of the loop and the dictionary
            // topic. The other topics in the table keep a clear background throughout.
            const bool tinted = after && row.topic == InfoTopic::dictionary;
            EXPECT_EQ(bubble.background.role, tinted ? Role::accent : Role::clear);
        }
    }
    EXPECT_EQ(part(at(InfoTopic::purpose, 3), "bubble").text,
              "霞野様\n\n資料をお送りいただき、ありがとうございます。");
}

TEST(InfoDemo, KeyboardPhasesAtAGlance) {
    // One line of the phase table. A null text means that the text isn't compared in the loop:
    // phase 6 is checked after it, and phase 7 has no panel to hold one.
    struct Row {
        int k;
        double status;
        const char* statusSymbol;
        const char* statusText;
        double panel;  // -1: the compact card instead
        const char* text;
        bool pause;
        bool progress;
        const char* action;
        bool actionFilled;
        bool tooltip;
    };
    // Kept in a variable that outlives the table, because the row for phase 5 holds a pointer into
    // this string.
    const std::string processing = key("la.kb.processing");
    const std::vector<Row> rows = {
        {0, 0, "keyboard", "", 0.35, " ", false, false, "mic.fill", false, false},
        {1, 1, "keyboard", "", 1, " ", false, false, "mic.fill", false, false},
        {2, 1, "mic.fill", "0:03", 1, "来週の", true, false, "checkmark", true, false},
        {3, 1, "mic.fill", "0:03", 1, "来週の予定を", true, false, "checkmark", true, false},
        {4, 1, "mic.fill", "0:03", 1, "来週の予定を共有します", true, false, "checkmark", true,
         false},
        {5, 1, "ellipsis", processing.c_str(), 1, "来週の予定を共有します", false, true, "", true,
         false},
        {6, 1, "keyboard", "", 1, nullptr, false, false, "mic.fill", false, false},
        {7, 1, "keyboard", "", -1, nullptr, false, false, nullptr, false, false},
        {8, 1, "keyboard", "", 1, " ", false, false, "mic.fill", false, true},
        {9, 0, "keyboard", "", 0.35, " ", false, false, "mic.fill", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.k);
        const DemoFrame f = at(InfoTopic::keyboard, row.k);
        const DemoPart& status = part(f, "status");
        EXPECT_EQ(status.opacity, row.status);
        EXPECT_EQ(status.symbol, row.statusSymbol);
        EXPECT_EQ(status.text, row.statusText);
        EXPECT_EQ(f.has("compact"), row.panel < 0);
        EXPECT_EQ(f.has("panel"), row.panel >= 0);
        if (row.panel < 0) {
            EXPECT_EQ(part(f, "compact").text, "来週の予定を共有します。");
            EXPECT_FALSE(f.has("action"));
            // The compact card replaces the panel and its keys, so the checks below would report
            // missing parts, and this row's action is null.
            continue;
        }
        EXPECT_EQ(part(f, "panel").opacity, row.panel);
        if (row.text) EXPECT_EQ(part(f, "text").text, row.text);
        EXPECT_EQ(f.has("pause"), row.pause);
        // Pause and cancel come and go together, so one column of the table serves both.
        EXPECT_EQ(f.has("cancel"), row.pause);
        EXPECT_EQ(f.has("progress"), row.progress);
        // The progress text takes the waveform's place; the panel has one or the other.
        EXPECT_EQ(f.has("wave"), !row.progress);
        // In phase 5 the expected symbol is empty while the button stays filled: the action is
        // present, without an icon.
        EXPECT_EQ(part(f, "action").symbol, row.action);
        EXPECT_EQ(part(f, "action").active, row.actionFilled);
        EXPECT_EQ(f.has("tooltip"), row.tooltip);
        // The undo key is lit at k = 6 only.
        EXPECT_EQ(part(f, "key.1").symbol, "arrow.uturn.backward");
        // The key is there in each panel phase and merely dimmed to 0.4, so its opacity is what
        // tells the phases apart.
        EXPECT_EQ(part(f, "key.1").opacity, row.k == 6 ? 1.0 : 0.4);
    }
    const DemoFrame inserted = at(InfoTopic::keyboard, 6);
    EXPECT_EQ(part(inserted, "text").text, key("info.inserted"));
    EXPECT_EQ(part(inserted, "text.inserted").text, "…予定を共有します");
    EXPECT_EQ(part(at(InfoTopic::keyboard, 8), "tooltip").text, key("la.kb.off"));
    EXPECT_EQ(part(at(InfoTopic::keyboard, 8), "tooltip").symbol, "power");
    EXPECT_EQ(part(at(InfoTopic::keyboard, 5), "progress").text, processing);
}

TEST(InfoDemo, DesktopTilesTwoStepsEachAndTheLaptopLitFromOne) {
    const std::vector<std::string> tiles = {"envelope", "square.and.arrow.up", "doc.on.doc"};
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        const DemoFrame f = at(InfoTopic::desktop, k);
        // Integer division gives 0, 0, 1, 1, 2, 2 over the six phases, so each tile is selected
        // for two of them.
        EXPECT_EQ(part(f, "tiles").selected, k / 2);
        for (int i = 0; i < 3; ++i) {
            const DemoPart& tile = part(f, ("tile." + std::to_string(i)).c_str());
            EXPECT_EQ(tile.symbol, tiles[static_cast<std::size_t>(i)]);
            EXPECT_EQ(tile.active, i == k / 2);
            EXPECT_EQ(tile.background.role, i == k / 2 ? Role::accent : Role::secondary);
        }
        // The laptop doesn't follow the tiles: it changes once, at k = 1, while the first tile is
        // still selected.
        EXPECT_EQ(part(f, "laptop").color.role, k == 0 ? Role::secondary : Role::accent);
    }
}

TEST(InfoDemo, UsageSelectsTheFifthBarThenShowsTheRowsInBothSchemes) {
    struct Scheme {
        ColorScheme scheme;
        std::uint32_t ordinary, ninth, selected;
    };
    // Three colours per scheme: for ordinary bars, for the ninth bar and for the selected one. The
    // phases behave the same in both schemes, so one loop body checks them together.
    for (const Scheme& s : {Scheme{ColorScheme::light, 0xB4CBF4, 0x2563EB, 0x1E3A8A},
                            Scheme{ColorScheme::dark, 0x3A5A8C, 0x60A5FA, 0xBFDBFE}}) {
        for (int k = 0; k < 8; ++k) {
            SCOPED_TRACE(std::to_string(static_cast<int>(s.scheme)) + " k=" + std::to_string(k));
            const DemoFrame f = at(InfoTopic::usage, k, s.scheme);
            // The index counts from 0, so 4 is the fifth bar, whose height of 40 is the largest;
            // -1 means that none is selected yet.
            EXPECT_EQ(part(f, "chart").selected, k >= 2 ? 4 : -1);
            EXPECT_EQ(part(f, "chart").heights,
                      (std::vector<int>{8, 14, 30, 22, 40, 18, 26, 12, 34, 20}));
            EXPECT_EQ(part(f, "bar.4").color.rgb, k >= 2 ? s.selected : s.ordinary);
            // The ninth bar has its own colour in each phase, whether or not another bar is
            // selected.
            EXPECT_EQ(part(f, "bar.8").color.rgb, s.ninth);
            EXPECT_EQ(part(f, "bar.0").color.rgb, s.ordinary);
            // The rows are part of the frame from the start with opacity 0 and become visible one
            // after the other, at 3 and at 4.
            EXPECT_EQ(part(f, "row.1").opacity, k >= 3 ? 1.0 : 0.0);
            EXPECT_EQ(part(f, "row.2").opacity, k >= 4 ? 1.0 : 0.0);
            // The first row takes the ninth bar's colour, with 0.45 as the last value of the
            // colour.
            EXPECT_EQ(part(f, "row.1").color, (DemoColor{Role::srgb, s.ninth, 0.45}));
        }
    }
    // The scheme changes nothing else of any topic.
    for (InfoTopic topic : allInfoTopics) {
        // The chart's colours depend on the scheme, so this topic would differ by design.
        if (topic == InfoTopic::usage) continue;
        for (int k = 0; k < InfoDemo::loopLength(topic); ++k) {
            // The parts are compared as a whole, so a difference in any compared field of a part
            // shows up in either scheme.
            EXPECT_EQ(at(topic, k, ColorScheme::light).parts, at(topic, k, ColorScheme::dark).parts)
                << rawValue(topic) << " k=" << k;
        }
    }
}

TEST(InfoDemo, AppearanceMovesTheBorderToTheDarkPanelAtThree) {
    for (int k = 0; k < 6; ++k) {
        const DemoFrame f = at(InfoTopic::appearance, k);
        // The index is 0 for the light panel and 1 for the dark one, and the two active flags
        // below must agree with it: exactly one panel is active in each phase.
        EXPECT_EQ(part(f, "panels").selected, k >= 3 ? 1 : 0) << k;
        EXPECT_EQ(part(f, "panel.light").active, k < 3) << k;
        EXPECT_EQ(part(f, "panel.dark").active, k >= 3) << k;
        EXPECT_EQ(part(f, "panel.light").symbol, "sun.max.fill");
        EXPECT_EQ(part(f, "panel.light").color.role, Role::orange);
        EXPECT_EQ(part(f, "panel.dark").symbol, "moon.fill");
        EXPECT_EQ(part(f, "panel.dark").color.role, Role::white);
    }
}

TEST(InfoDemo, EveryStaticStepShowsTheFinishedState) {
    auto still = [](InfoTopic topic) {
        // The still step is passed as the step itself, without whole loops added. It is smaller
        // than the loop length, so it is the phase as well.
        return InfoDemo::frame(topic, InfoDemo::staticStep(topic), ColorScheme::light);
    };
    const DemoFrame dictation = still(InfoTopic::dictation);
    EXPECT_EQ(part(dictation, "check").symbol, "checkmark.circle.fill");
    EXPECT_EQ(part(dictation, "caption").text, key("info.inserted"));
    EXPECT_EQ(part(dictation, "line").text, "来週の予定を共有します。");
    const DemoFrame realtime = still(InfoTopic::realtime);
    EXPECT_EQ(part(realtime, "transcript").text,
              "今日は新しい企画についてお話しします。まず目的から説明します。");
    EXPECT_TRUE(realtime.has("check"));
    for (const auto& row : InfoDemo::kBeforeAfter) {
        const DemoFrame f = still(row.topic);
        EXPECT_EQ(part(f, "bubble").text, std::string(row.after));
        EXPECT_EQ(part(f, "bubble").background.role,
                  row.topic == InfoTopic::dictionary ? Role::accent : Role::clear);
    }
    const DemoFrame strength = still(InfoTopic::strength);
    // The still step is 9, and 9 / 2 + 1 = 5, the last level.
    EXPECT_EQ(part(strength, "badges").selected, 5);
    EXPECT_EQ(part(strength, "sentence").text, "明日10時に伺います。");
    const DemoFrame selection = still(InfoTopic::selection);
    EXPECT_EQ(part(selection, "sentence").text, "明日の会議の資料は、遅れる可能性があります。");
    EXPECT_FALSE(part(selection, "sentence").active);
    EXPECT_EQ(part(selection, "waveform").color.role, Role::accent);
    EXPECT_FALSE(selection.has("spinner"));
    const DemoFrame offline = still(InfoTopic::offline);
    EXPECT_EQ(part(offline, "check").color.role, Role::green);
    EXPECT_EQ(part(offline, "line").text, "明日の会議は10時からです");
    EXPECT_TRUE(part(still(InfoTopic::appearance), "panel.dark").active);
    // The keyboard rests on phase 6, where the text has just been inserted and the undo key is
    // lit; its last phase is already back to the dimmed panel.
    const DemoFrame keyboard = still(InfoTopic::keyboard);
    EXPECT_EQ(part(keyboard, "text").text, key("info.inserted"));
    EXPECT_EQ(part(keyboard, "text.inserted").text, "…予定を共有します");
    EXPECT_EQ(part(keyboard, "key.1").opacity, 1.0);
    EXPECT_EQ(part(keyboard, "status").symbol, "keyboard");
    const DemoFrame desktop = still(InfoTopic::desktop);
    // The still step is 5, and 5 / 2 = 2, the third tile.
    EXPECT_TRUE(part(desktop, "tile.2").active);
    EXPECT_EQ(part(desktop, "tile.2").symbol, "doc.on.doc");
    EXPECT_EQ(part(desktop, "laptop").color.role, Role::accent);
    const DemoFrame usage = still(InfoTopic::usage);
    EXPECT_EQ(part(usage, "chart").selected, 4);
    // The usage card rests on phase 5, after both rows have appeared at 3 and 4.
    EXPECT_EQ(part(usage, "row.1").opacity, 1.0);
    EXPECT_EQ(part(usage, "row.2").opacity, 1.0);
}

TEST(InfoTexts, EveryKeyOfTheCardsAndTheGuideHasAText) {
    std::vector<std::string> keys = {"info.inserted", "la.kb.processing", "la.kb.off",
                                     "bar.processing", "help.howto"};
    // Titles and bodies are gathered from the topic list, so a new topic is covered as soon as it
    // is in that list.
    for (InfoTopic topic : allInfoTopics) {
        keys.push_back(titleKey(topic));
        keys.push_back(bodyKey(topic));
    }
    for (const std::string& k : keys) {
        // A lookup that finds nothing returns the key, so a text equal to its key counts as
        // missing.
        EXPECT_NE(l10n::text(k, l10n::kAppDefaultTable), k) << "Localizable has no text for " << k;
    }
    // This key is looked up in the other table, so it can't join the list above.
    EXPECT_NE(l10n::text("guide.navigation", l10n::kAppTable), "guide.navigation");
    // The sample sentences given as keys show as written.
    for (const char* sample :
         {"来週の予定を共有します。", "あしたの会議、資料おくれるかも",
          "明日の会議の資料は、遅れる可能性があります。", "明日の会議は10時からです"}) {
        // The reverse of the check above: sentences used as keys must come back unchanged, as the
        // demonstrations show them literally.
        EXPECT_EQ(l10n::text(sample, l10n::kAppDefaultTable), sample);
    }
}

}  // namespace
}  // namespace dovra::test
