#pragma once

#include <QPointer>
#include <QToolButton>

#include <memory>

#include "help/InfoTopic.hpp"

class QFrame;

namespace dovra {

class Clock;

// The small info button a screen places beside a control: a press opens an info popover with
// the topic's card (inset 16, 300 wide with the inset); a press while it is open changes
// nothing, a click outside or on the button closes it. Each button keeps its own state.
// Main thread only.
class InfoButton final : public QToolButton {
    Q_OBJECT

public:
    static constexpr int kPopoverWidth = 300;
    static constexpr int kInset = 16;

    // `clock`: the system clock when null; the card's demonstration runs on it.
    explicit InfoButton(InfoTopic topic, std::shared_ptr<const Clock> clock = nullptr,
                        QWidget* parent = nullptr);
    ~InfoButton() override;

    InfoTopic topic() const { return topic_; }
    // Whether the popover is open.
    bool shown() const { return popover_ != nullptr; }
    // The open popover; null while closed.
    QFrame* popover() const { return popover_.data(); }

private:
    void open();

    InfoTopic topic_;
    std::shared_ptr<const Clock> clock_;
    QPointer<QFrame> popover_;
};

}  // namespace dovra
