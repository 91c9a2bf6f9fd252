#pragma once

#include <QTextEdit>

#include <string>

namespace dovra {

// The text recognised so far: read-only and selectable, faint while it is the unpolished live
// transcript. It follows new text only while scrolled to the bottom, so the user can scroll up
// and read while more arrives.
class LiveTextView : public QTextEdit {
public:
    // How close to the end still counts as "at the bottom".
    static constexpr int kBottomSlack = 8;

    explicit LiveTextView(QWidget* parent = nullptr);

    void setLiveText(const std::string& text, bool raw);
    bool isRaw() const { return raw_; }

private:
    std::string text_;
    bool raw_ = false;
    bool rawSet_ = false;
};

}  // namespace dovra
