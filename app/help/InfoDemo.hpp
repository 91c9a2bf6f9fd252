#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "help/InfoTopic.hpp"

class QPainter;
class QPalette;
class QRectF;

namespace dovra {

enum class ColorScheme { light, dark };

// Where a colour of a demonstration comes from: a role of the palette (accent = Highlight,
// secondary = PlaceholderText, primary = WindowText, window = Window), a fixed colour, or sRGB
// given as 0xRRGGBB; `opacity` multiplies its alpha.
struct DemoColor {
    enum class Role {
        accent,
        secondary,
        primary,
        window,
        green,
        white,
        black,
        red,
        orange,
        srgb,
        clear
    };
    Role role = Role::primary;
    std::uint32_t rgb = 0;
    double opacity = 1.0;

    bool operator==(const DemoColor&) const = default;
};

// One named piece of a demonstration's picture at one phase.
struct DemoPart {
    std::string name;
    std::string text;    // what is shown (a key already looked up)
    std::string symbol;  // a system symbol name
    DemoColor color;     // of the text, symbol or fill
    DemoColor background{DemoColor::Role::clear};
    double opacity = 1.0;
    std::vector<int> heights;  // bars and capsules, in points
    int selected = -1;         // the selected bar, badge or tile; -1: none
    bool active = false;       // lit, filled, highlighted or after, as the piece means it

    bool operator==(const DemoPart&) const = default;
};

// What one demonstration shows at one step: the phase k = step mod N and its parts.
struct DemoFrame {
    InfoTopic topic = InfoTopic::dictation;
    std::int64_t step = 0;
    int phase = 0;
    ColorScheme scheme = ColorScheme::light;
    std::vector<DemoPart> parts;

    // The part of that name; null when the phase has none.
    const DemoPart* part(std::string_view name) const;
    bool has(std::string_view name) const { return part(name) != nullptr; }
};

// The looping demonstrations of the info cards: a pure function of the topic, the step and (for
// usage) the colour scheme, and the painting of the result into the card's strip.
namespace InfoDemo {

inline constexpr double kStepSeconds = 0.55;
inline constexpr double kBlendSeconds = 0.35;
inline constexpr int kStripHeight = 120;

// The loop length N and the static step shown under reduce motion.
int loopLength(InfoTopic topic);
int staticStep(InfoTopic topic);
// The non-negative remainder of `step`, so a clock set before 2001 still gives a phase.
int phase(InfoTopic topic, std::int64_t step);
// floor(seconds since 2001 / 0.55).
std::int64_t stepAt(double secondsSince2001);

inline constexpr std::array<std::string_view, 5> kRealtimeChunks = {
    "今日は", "えーと", "新しい企画について", "お話しします", "まず目的から説明します"};
inline constexpr std::string_view kRealtimeFinished =
    "今日は新しい企画についてお話しします。まず目的から説明します。";
// By level 1...5.
inline constexpr std::array<std::string_view, 5> kStrengthSentences = {
    "えっと、明日は、たぶん10時に行けると思います", "えっと、明日はたぶん10時に行けると思います",
    "明日はたぶん10時に行けると思います。", "明日は10時に行けると思います。",
    "明日10時に伺います。"};

struct BeforeAfter {
    InfoTopic topic;
    std::string_view before;
    std::string_view after;
    bool highlight;
};
inline constexpr std::array<BeforeAfter, 5> kBeforeAfter = {{
    {InfoTopic::translation, "明日の打ち合わせは10時からです。", "Tomorrow's meeting starts at 10.",
     false},
    {InfoTopic::style, "明日行けるかな、たぶん行く", "明日は伺える見込みです。", false},
    {InfoTopic::dictionary, "みどりがふちさんに送ります", "翠ヶ淵さんに送ります", true},
    {InfoTopic::purpose, "「これはメールの文面です」霞野さん、資料ありがとう",
     "霞野様\n\n資料をお送りいただき、ありがとうございます。", false},
    {InfoTopic::reading, "Tickets go on sale next month.", "乗車券は来月発売です。", false},
}};

inline constexpr std::string_view kDictationSentence = "来週の予定を共有します。";
inline constexpr std::string_view kSelectionBefore = "あしたの会議、資料おくれるかも";
inline constexpr std::string_view kSelectionAfter = "明日の会議の資料は、遅れる可能性があります。";
inline constexpr std::string_view kOfflineSentence = "明日の会議は10時からです";

inline constexpr std::array<std::string_view, 5> kKeyboardKeys = {"globe", "arrow.uturn.backward",
                                                                  "space", "return", "delete.left"};
inline constexpr std::array<std::string_view, 3> kDesktopTiles = {"envelope", "square.and.arrow.up",
                                                                  "doc.on.doc"};
inline constexpr std::array<int, 10> kUsageBarHeights = {8, 14, 30, 22, 40, 18, 26, 12, 34, 20};
inline constexpr int kUsageSelectedBar = 4;
inline constexpr int kUsageNinthBar = 8;
struct UsageColors {
    std::uint32_t ordinary;
    std::uint32_t ninth;
    std::uint32_t selected;
};
inline constexpr UsageColors kUsageLight{0xB4CBF4, 0x2563EB, 0x1E3A8A};
inline constexpr UsageColors kUsageDark{0x3A5A8C, 0x60A5FA, 0xBFDBFE};

// Bar i of `LevelBars` at phase k: ((5i + 3k) mod 14) + 6.
std::array<int, 7> levelBars(int k);
// Capsule i of the keyboard's waveform at phase k: ((7i + 5k) mod 15) + 2 while recording
// (k = 2 to 4), else 2.
std::array<int, 24> keyboardWave(int k);

DemoFrame frame(InfoTopic topic, std::int64_t step, ColorScheme scheme);

// Lays the frame out centred in `strip` (the card's 120-point strip), scaled down only when it
// would not fit.
void paint(QPainter& painter, const QRectF& strip, const DemoFrame& frame, const QPalette& palette);

}  // namespace InfoDemo

}  // namespace dovra
