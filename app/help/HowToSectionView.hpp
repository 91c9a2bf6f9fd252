#pragma once

#include <QWidget>

#include <array>
#include <string_view>

namespace dovra {

// The closing section of the how-to guide: the heading "howto.more", then the title and
// explanation of each topic below, in this order (texts of table "Veltan").
class HowToSectionView final : public QWidget {
public:
    static constexpr std::array<std::string_view, 21> topics = {
        "entry",     "duration",        "insertion", "livetext",   "progress", "undo",
        "history",   "recovery",        "languages", "templates",  "snippets", "dictation_audio",
        "appstyle",  "revision",        "csv",       "recordings", "minutes",  "sync",
        "retention", "personalization", "stats"};
    static constexpr int kSpacing = 18;
    static constexpr int kEntrySpacing = 4;

    explicit HowToSectionView(QWidget* parent = nullptr);
};

}  // namespace dovra
