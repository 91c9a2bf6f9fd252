#pragma once

#include <string>

#include "help/InfoButtonBase.hpp"

namespace dovra {

// A small info button beside a section title: a press opens an info popover with the
// title and explanation of one topic ("info2.<topic>.title" and ".body", table "Veltan"),
// 320 pixels wide, scrolling when the text is taller than the screen allows. A click outside
// (or Escape) closes it. Each button keeps its own state; the popup is made anew at every
// opening. Main thread only.
class VeltanInfoButton final : public InfoButtonBase {
public:
    static constexpr int kPopoverWidth = 320;
    static constexpr int kMargin = 16;
    static constexpr int kSpacing = 8;

    explicit VeltanInfoButton(std::string topic, QWidget* parent = nullptr);

    const std::string& topic() const { return topic_; }

private:
    QWidget* makeContent() override;
    int popoverWidth() const override { return kPopoverWidth; }

    std::string topic_;
};

}  // namespace dovra
