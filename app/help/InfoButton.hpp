#pragma once

#include <memory>

#include "help/InfoButtonBase.hpp"
#include "help/InfoTopic.hpp"

namespace dovra {

class Clock;

// The small info button a screen places beside a control: a press opens an info popover with
// the topic's card (inset 16, 300 wide with the inset); a press while it is open changes
// nothing, a click outside or on the button closes it. Each button keeps its own state.
// Main thread only.
class InfoButton final : public InfoButtonBase {
    Q_OBJECT

public:
    static constexpr int kPopoverWidth = 300;
    static constexpr int kInset = 16;

    // `clock`: the system clock when null; the card's demonstration runs on it.
    explicit InfoButton(InfoTopic topic, std::shared_ptr<const Clock> clock = nullptr,
                        QWidget* parent = nullptr);

    InfoTopic topic() const { return topic_; }

private:
    QWidget* makeContent() override;
    int popoverWidth() const override { return kPopoverWidth; }

    InfoTopic topic_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace dovra
