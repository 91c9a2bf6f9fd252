#pragma once

#include <QScrollArea>

#include <array>
#include <memory>

#include "help/InfoTopic.hpp"

namespace dovra {

class Clock;

// The how-to guide, the content of the how-to window: a scrolling column (at most 560 wide with
// its inset, centred; narrower windows give it their width) of the navigation note, one info
// card per topic below, the keyboard shortcut help and the further topics. Main thread only.
class HowToView final : public QScrollArea {
    Q_OBJECT

public:
    static constexpr std::array<InfoTopic, 12> topics = {
        InfoTopic::dictation, InfoTopic::translation, InfoTopic::selection,  InfoTopic::reading,
        InfoTopic::realtime,  InfoTopic::offline,     InfoTopic::purpose,    InfoTopic::style,
        InfoTopic::strength,  InfoTopic::dictionary,  InfoTopic::appearance, InfoTopic::usage};
    static constexpr int kSpacing = 24;
    static constexpr int kInset = 20;
    static constexpr int kMaxWidth = 560;

    // `clock`: the system clock when null; the cards' demonstrations run on it.
    explicit HowToView(std::shared_ptr<const Clock> clock = nullptr, QWidget* parent = nullptr);

    // The column that holds the guide, inset included.
    QWidget* column() const { return column_; }

private:
    QWidget* column_;
};

}  // namespace dovra
