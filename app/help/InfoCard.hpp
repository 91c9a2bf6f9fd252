#pragma once

#include <QWidget>

#include <memory>

#include "help/InfoTopic.hpp"

class QLabel;

namespace dovra {

class Clock;
class InfoVisual;

// One topic's card: its demonstration (120 high, card-wide, on a rounded strip), its title and
// its body, wrapping and never cut. The demonstration is a picture only: the card keeps it off
// the accessibility tree. Main thread only.
class InfoCard final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSpacing = 10;

    // `clock`: the system clock when null.
    explicit InfoCard(InfoTopic topic, std::shared_ptr<const Clock> clock = nullptr,
                      QWidget* parent = nullptr);

    InfoTopic topic() const { return topic_; }
    InfoVisual* visual() const { return visual_; }
    QLabel* title() const { return title_; }
    QLabel* body() const { return body_; }

private:
    InfoTopic topic_;
    InfoVisual* visual_;
    QLabel* title_;
    QLabel* body_;
};

}  // namespace dovra
