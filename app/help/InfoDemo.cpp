/*
 * Turns a topic and a step number into a list of named parts that describe one picture, without
 * drawing anything. A time becomes a step through stepAt(), the step becomes a phase through
 * phase(), and frame() hands that phase to the topic's own builder function. The builders share no
 * state beyond the Builder passed to them, so equal arguments give equal frames. Part names are
 * the contract with the painting code, which looks parts up by name and picks a layout by which of
 * them exist. Loop lengths, static steps and the phase limits inside the builders depend on one
 * another and have to change together.
 */
#include "help/InfoDemo.hpp"

#include "foundation/Localization.hpp"
#include "shortcuts/KeyChord.hpp"
#include "shortcuts/KeyCode.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace dovra {

// Linear search that answers the first part of that name. The pointer goes into `parts`, so it
// holds only until that vector changes or the frame ends.
const DemoPart* DemoFrame::part(std::string_view name) const {
    for (const DemoPart& p : parts) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

namespace InfoDemo {

namespace {

using Role = DemoColor::Role;

constexpr DemoColor accent(double opacity = 1.0) { return {Role::accent, 0, opacity}; }
constexpr DemoColor secondary(double opacity = 1.0) { return {Role::secondary, 0, opacity}; }
constexpr DemoColor primary(double opacity = 1.0) { return {Role::primary, 0, opacity}; }
constexpr DemoColor fixed(Role role, double opacity = 1.0) { return {role, 0, opacity}; }
constexpr DemoColor srgb(std::uint32_t rgb, double opacity = 1.0) {
    return {Role::srgb, rgb, opacity};
}
constexpr DemoColor clear() { return {Role::clear, 0, 0.0}; }

// A key of the default table; a missing key shows as written.
std::string keyText(std::string_view key) { return l10n::text(key, l10n::kAppDefaultTable); }
// A blank line: a key of one space, which keeps a line's height.
std::string blank() { return keyText(" "); }

// Collects parts in order. The reference that add() and its helpers return points into a growing
// vector, so finish setting a part before adding the next one, which may move them all.
struct Builder {
    DemoFrame frame;
    DemoPart& add(std::string name) {
        frame.parts.push_back(DemoPart{});
        frame.parts.back().name = std::move(name);
        return frame.parts.back();
    }
    DemoPart& text(std::string name, std::string shown, DemoColor color) {
        DemoPart& p = add(std::move(name));
        p.text = std::move(shown);
        p.color = color;
        return p;
    }
    DemoPart& symbol(std::string name, std::string_view symbol, DemoColor color) {
        DemoPart& p = add(std::move(name));
        p.symbol = std::string(symbol);
        p.color = color;
        return p;
    }
    // The recording pair. The painter takes the presence of "dot" as the sign that recording is
    // going on, so both parts are added together.
    void recording(int k) {
        symbol("dot", "", fixed(Role::red));
        DemoPart& bars = add("levels");
        bars.color = accent();
        const auto heights = levelBars(k);
        bars.heights.assign(heights.begin(), heights.end());
    }
};

// Phases 0 to 4 record, 5 to 7 show the inserted sentence. The blank line while recording holds
// the height the sentence will take, so the pill does not jump.
void dictation(Builder& b, int k) {
    if (k <= 4) {
        b.recording(k);
        b.symbol("stop", "stop.fill", primary());
        b.text("line", blank(), primary());
    } else {
        b.symbol("check", "checkmark.circle.fill", fixed(Role::green));
        b.text("caption", keyText("info.inserted"), primary());
        b.text("line", keyText(kDictationSentence), primary());
    }
}

void realtime(Builder& b, int k) {
    b.add("grabber").color = secondary(0.4);
    if (k <= 8) {
        std::string live;
        // One more chunk at each phase until all five are shown: k = 0 gives one, k = 4 gives
        // five, and the minimum keeps k = 5 to 8 inside the array.
        const int shown = std::min(k + 1, static_cast<int>(kRealtimeChunks.size()));
        for (int i = 0; i < shown; ++i) {
            if (i > 0) live += ' ';
            live += kRealtimeChunks[static_cast<std::size_t>(i)];
        }
        b.text("transcript", live, secondary());
        if (k >= 7) b.text("processing", keyText("bar.processing"), secondary());
    } else {
        b.text("transcript", std::string(kRealtimeFinished), primary()).active = true;
    }
    // Recording lasts through phase 6, the spinner covers 7 and 8 together with the processing
    // line, and the check comes with the finished text at 9.
    if (k <= 6) {
        b.recording(k);
    } else if (k <= 8) {
        b.add("spinner").color = secondary();
    } else {
        b.symbol("check", "checkmark", accent());
    }
}

// The topic must have a row in kBeforeAfter, since the row is used without a null test; frame()
// sends the five topics that do. Phases 0 to 2 show the text before, 3 to 5 the text after.
void beforeAfter(Builder& b, InfoTopic topic, int k) {
    const BeforeAfter* row = nullptr;
    for (const BeforeAfter& candidate : kBeforeAfter) {
        if (candidate.topic == topic) row = &candidate;
    }
    const bool after = k >= 3;
    DemoPart& bubble = b.text("bubble", std::string(after ? row->after : row->before),
                              after ? primary() : secondary());
    bubble.active = after;
    bubble.background = after && row->highlight ? accent(0.15) : clear();
    b.symbol("mark", after ? "checkmark" : "arrow.down", secondary());
}

void strength(Builder& b, int k) {
    // Two phases for each level: k = 0 and 1 give level 1, k = 8 and 9 give level 5. The loop
    // length of 10 keeps level - 1 inside the five sentences.
    const int level = k / 2 + 1;
    DemoPart& badges = b.add("badges");
    badges.selected = level;
    for (int n = 1; n <= 5; ++n) {
        const bool on = n == level;
        DemoPart& badge = b.text("badge." + std::to_string(n),
                                 l10n::textFormat("%lld", l10n::kAppDefaultTable, {n}),
                                 on ? fixed(Role::white) : primary());
        badge.background = on ? accent() : secondary(0.15);
        badge.active = on;
    }
    b.text("sentence", std::string(kStrengthSentences[static_cast<std::size_t>(level - 1)]),
           primary());
}

// The sentence is selected in phases 1 to 4, the shortcut shows from 2 to 4, the spinner turns at
// 3 and 4, and the rewritten sentence stands from 5 on.
void selection(Builder& b, int k) {
    const bool selected = k >= 1 && k <= 4;
    DemoPart& sentence =
        b.text("sentence", keyText(k <= 4 ? kSelectionBefore : kSelectionAfter), primary());
    sentence.active = selected;
    sentence.background = selected ? accent(0.25) : clear();
    b.symbol("waveform", "waveform", k >= 2 ? accent() : secondary());
    // Outside those phases a blank stands in, so the part exists at each phase and the pill keeps
    // its text item.
    b.text("shortcut",
           k >= 2 && k <= 4 ? chordText(keymask::kControl | keymask::kAlt, "P") : blank(),
           primary());
    if (k == 3 || k == 4) b.add("spinner").color = secondary();
}

void offline(Builder& b, int k) {
    b.symbol("wifi", "wifi.slash", secondary());
    b.symbol("device", "iphone", accent());
    // The same split as in dictation: recording through phase 4, then the check and the sentence,
    // with a blank line holding its height.
    if (k <= 4) {
        b.recording(k);
        b.text("line", blank(), primary());
    } else {
        b.symbol("check", "checkmark.circle.fill", fixed(Role::green));
        b.text("line", keyText(kOfflineSentence), primary());
    }
}

void appearance(Builder& b, int k) {
    // Light is lit for phases 0 to 2 and dark for 3 to 5. Both panels are present throughout, and
    // only their `active` flags swap.
    const bool dark = k >= 3;
    b.add("panels").selected = dark ? 1 : 0;
    DemoPart& light = b.symbol("panel.light", "sun.max.fill", fixed(Role::orange));
    light.background = srgb(0xF7F7F7);
    light.active = !dark;
    DemoPart& night = b.symbol("panel.dark", "moon.fill", fixed(Role::white));
    night.background = srgb(0x1F1F1F);
    night.active = dark;
}

// The longest story: 0 idle and dimmed, 1 panel shown, 2 to 4 recording, 5 processing, 6 inserted
// with undo lit, 7 the compact card, 8 the tooltip, 9 dimmed again.
void keyboard(Builder& b, int k) {
    const bool recording = k >= 2 && k <= 4;
    // The status capsule.
    DemoPart& status = b.add("status");
    status.color = fixed(Role::white);
    status.background = fixed(Role::black);
    // Hidden by opacity rather than left out, so the painter still reserves its height and the
    // panel below stays put.
    status.opacity = k >= 1 && k <= 8 ? 1.0 : 0.0;
    if (recording) {
        status.symbol = "mic.fill";
        status.text = "0:03";
    } else if (k == 5) {
        status.symbol = "ellipsis";
        status.text = keyText("la.kb.processing");
    } else {
        status.symbol = "keyboard";
    }
    if (k == 7) {
        DemoPart& card = b.text("compact", "来週の予定を共有します。", primary());
        card.background = secondary(0.08);
        b.symbol("compact.back", "arrow.uturn.left", secondary());
        b.symbol("compact.keyboard", "keyboard", primary());
        b.add("compact.keys").color = secondary(0.25);
        // The compact card replaces the whole panel. The painter also returns early when it finds
        // "compact", so parts added after this point would not be drawn at phase 7.
        return;
    }
    DemoPart& panel = b.add("panel");
    panel.background = secondary(0.08);
    panel.opacity = k >= 1 && k <= 8 ? 1.0 : 0.35;
    b.add("grabber").color = secondary(0.5);
    for (std::size_t i = 0; i < kKeyboardKeys.size(); ++i) {
        DemoPart& key = b.symbol("key." + std::to_string(i), kKeyboardKeys[i], primary());
        key.background = secondary(0.15);
        const bool undo = kKeyboardKeys[i] == "arrow.uturn.backward";
        // Undo is faint except at phase 6, when there is inserted text to take back; the other
        // keys stay at full opacity.
        key.opacity = undo && k != 6 ? 0.4 : 1.0;
        key.active = undo && k == 6;
    }
    if (k == 2) {
        b.text("text", "来週の", primary());
    } else if (k == 3) {
        b.text("text", "来週の予定を", primary());
    } else if (k == 4 || k == 5) {
        b.text("text", "来週の予定を共有します", primary());
    } else if (k == 6) {
        b.text("text", keyText("info.inserted"), secondary());
        b.text("text.inserted", "…予定を共有します", secondary());
    } else {
        // Reached for phases 0, 1, 8 and 9, as phase 7 has already returned.
        b.text("text", blank(), primary());
    }
    if (recording) {
        b.symbol("pause", "pause.fill", primary());
    }
    // Progress and wave exclude each other: the painter looks for "progress" first and draws the
    // wave when it is absent.
    if (k == 5) {
        DemoPart& progress = b.text("progress", keyText("la.kb.processing"), primary());
        progress.background = secondary(0.15);
        progress.heights = {60};  // per cent filled
    } else {
        DemoPart& wave = b.add("wave");
        wave.color = primary();
        const auto heights = keyboardWave(k);
        wave.heights.assign(heights.begin(), heights.end());
    }
    if (recording) b.symbol("cancel", "xmark", secondary());
    DemoPart& action = b.add("action");
    if (recording) {
        action.symbol = "checkmark";
        action.active = true;
    } else if (k == 5) {
        action.active = true;  // filled, the ring in place of a symbol
    } else {
        action.symbol = "mic.fill";
    }
    action.color = primary();
    if (k == 8) {
        DemoPart& tip = b.text("tooltip", keyText("la.kb.off"), primary());
        tip.symbol = "power";
        tip.background = fixed(Role::window);
    }
}

void desktop(Builder& b, int k) {
    // Two phases for each tile: k = 0 and 1 light tile 0, k = 4 and 5 light tile 2. A loop longer
    // than 6 would run past the three tiles.
    const int activeTile = k / 2;
    b.symbol("phone", "iphone", primary());
    b.symbol("arrow", "arrow.right", secondary());
    b.symbol("laptop", "laptopcomputer", k == 0 ? secondary() : accent());
    DemoPart& tiles = b.add("tiles");
    tiles.selected = activeTile;
    for (std::size_t i = 0; i < kDesktopTiles.size(); ++i) {
        const bool on = static_cast<int>(i) == activeTile;
        DemoPart& tile = b.symbol("tile." + std::to_string(i), kDesktopTiles[i],
                                  on ? fixed(Role::white) : secondary());
        tile.background = on ? accent() : secondary(0.12);
        tile.active = on;
    }
}

void usage(Builder& b, int k, ColorScheme scheme) {
    const UsageColors& colors = scheme == ColorScheme::dark ? kUsageDark : kUsageLight;
    // -1 matches no bar index, so phases 0 and 1 show the chart without a selection.
    const int selected = k >= 2 ? kUsageSelectedBar : -1;
    DemoPart& chart = b.add("chart");
    chart.heights.assign(kUsageBarHeights.begin(), kUsageBarHeights.end());
    chart.selected = selected;
    for (std::size_t i = 0; i < kUsageBarHeights.size(); ++i) {
        const int index = static_cast<int>(i);
        // The selected bar is tested first, so its colour would win if both constants named the
        // same index.
        const std::uint32_t rgb = index == selected         ? colors.selected
                                  : index == kUsageNinthBar ? colors.ninth
                                                            : colors.ordinary;
        DemoPart& bar = b.add("bar." + std::to_string(i));
        bar.color = srgb(rgb);
        bar.heights = {kUsageBarHeights[i]};
        bar.active = index == selected;
    }
    for (int row = 1; row <= 2; ++row) {
        DemoPart& detail = b.add("row." + std::to_string(row));
        // Row 1 appears at k = 3 and row 2 at k = 4. Hidden rows stay in the frame at opacity 0,
        // so the picture keeps its height.
        detail.opacity = k >= row + 2 ? 1.0 : 0.0;
        detail.color = srgb(colors.ninth, 0.45);
        detail.background = secondary(0.35);
        detail.heights = {26, 34};
    }
}

}  // namespace

// Must be above zero, as phase() divides by it, and must match the phases the topic's builder
// tests: a shorter loop would cut off its last scenes.
int loopLength(InfoTopic topic) {
    switch (topic) {
        case InfoTopic::dictation:
        case InfoTopic::selection:
        case InfoTopic::offline:
        case InfoTopic::usage:
            return 8;
        case InfoTopic::realtime:
        case InfoTopic::strength:
        case InfoTopic::keyboard:
            return 10;
        case InfoTopic::translation:
        case InfoTopic::style:
        case InfoTopic::dictionary:
        case InfoTopic::purpose:
        case InfoTopic::appearance:
        case InfoTopic::desktop:
        case InfoTopic::reading:
            return 6;
    }
    return 6;
}

// Each value lies below the topic's loop length, so it is its own phase. Each picks a telling
// still picture, such as the inserted text at 7 for dictation or both detail rows at 5 for usage.
int staticStep(InfoTopic topic) {
    switch (topic) {
        case InfoTopic::dictation:
            return 7;
        case InfoTopic::realtime:
            return 9;
        case InfoTopic::translation:
            return 4;
        case InfoTopic::style:
            return 4;
        case InfoTopic::strength:
            return 9;
        case InfoTopic::dictionary:
            return 4;
        case InfoTopic::selection:
            return 7;
        case InfoTopic::purpose:
            return 4;
        case InfoTopic::appearance:
            return 4;
        case InfoTopic::keyboard:
            return 6;
        case InfoTopic::offline:
            return 7;
        case InfoTopic::desktop:
            return 5;
        case InfoTopic::usage:
            return 5;
        case InfoTopic::reading:
            return 4;
    }
    return 0;
}

int phase(InfoTopic topic, std::int64_t step) {
    const std::int64_t n = loopLength(topic);
    // The C++ remainder takes the sign of the dividend, so n is added and the remainder taken
    // again. With n = 8, step -1 gives -1, then 7; step 17 gives 1, then 9, then 1.
    return static_cast<int>(((step % n) + n) % n);
}

std::int64_t stepAt(double secondsSince2001) {
    // Rounding down, not towards zero, keeps steps equally long on both sides of zero: 1.2 s gives
    // step 2 and -0.1 s gives step -1.
    const double steps = std::floor(secondsSince2001 / kStepSeconds);
    if (!std::isfinite(steps)) return 0;
    // Converting a double outside the 64-bit range is undefined, so values are held at this limit,
    // just under 2^63 (about 9.22e18). Infinity and NaN have already become 0.
    constexpr double kLimit = 9.0e18;
    if (steps >= kLimit) return static_cast<std::int64_t>(kLimit);
    if (steps <= -kLimit) return -static_cast<std::int64_t>(kLimit);
    return static_cast<std::int64_t>(steps);
}

std::array<int, 7> levelBars(int k) {
    std::array<int, 7> heights{};
    // Heights run from 6 to 19. At k = 0 they are 6, 11, 16, 7, 12, 17, 8. A negative k could go
    // below 6, so pass a phase, not a raw step.
    for (int i = 0; i < 7; ++i) heights[static_cast<std::size_t>(i)] = ((5 * i + 3 * k) % 14) + 6;
    return heights;
}

std::array<int, 24> keyboardWave(int k) {
    std::array<int, 24> heights{};
    const bool moving = k >= 2 && k <= 4;
    for (int i = 0; i < 24; ++i) {
        // Heights run from 2 to 16 while moving: k = 2 starts 12, 4, 11. At rest the 24 capsules
        // are all 2 high, a flat row of dots.
        heights[static_cast<std::size_t>(i)] = moving ? ((7 * i + 5 * k) % 15) + 2 : 2;
    }
    return heights;
}

DemoFrame frame(InfoTopic topic, std::int64_t step, ColorScheme scheme) {
    Builder b;
    b.frame.topic = topic;
    b.frame.step = step;
    b.frame.scheme = scheme;
    // The builders receive the phase, never the raw step, so their comparisons and array indexes
    // can count on 0 to N - 1.
    const int k = phase(topic, step);
    b.frame.phase = k;
    switch (topic) {
        case InfoTopic::dictation:
            dictation(b, k);
            break;
        case InfoTopic::realtime:
            realtime(b, k);
            break;
        case InfoTopic::translation:
        case InfoTopic::style:
        case InfoTopic::dictionary:
        case InfoTopic::purpose:
        case InfoTopic::reading:
            beforeAfter(b, topic, k);
            break;
        case InfoTopic::strength:
            strength(b, k);
            break;
        case InfoTopic::selection:
            selection(b, k);
            break;
        case InfoTopic::appearance:
            appearance(b, k);
            break;
        case InfoTopic::keyboard:
            keyboard(b, k);
            break;
        case InfoTopic::offline:
            offline(b, k);
            break;
        case InfoTopic::desktop:
            desktop(b, k);
            break;
        case InfoTopic::usage:
            usage(b, k, scheme);
            break;
    }
    // A member of a local is not moved on return by itself; the explicit move saves copying the
    // parts and their strings.
    return std::move(b.frame);
}

}  // namespace InfoDemo

}  // namespace dovra
