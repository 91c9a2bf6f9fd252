#pragma once

#include <QFrame>
#include <QPointer>
#include <QToolButton>

namespace dovra {

// What every info button shares: the small info symbol, its names, and the life of its one
// popover (a press opens it, a press while open changes nothing, a click outside or Escape
// closes it, the button's end takes it along). The popover's content is made anew at every
// opening. Main thread only.
class InfoButtonBase : public QToolButton {
public:
    ~InfoButtonBase() override;
    InfoButtonBase(const InfoButtonBase&) = delete;
    InfoButtonBase& operator=(const InfoButtonBase&) = delete;

    // Whether the popover is open.
    bool shown() const { return popover_ != nullptr; }
    // The open popover; null while closed. Named "<objectName>.popover".
    QFrame* popover() const { return popover_.data(); }

protected:
    // `name` is the object name, `title` the accessible name and tool tip.
    InfoButtonBase(const QString& name, const QString& title, QWidget* parent);

    // The popover's content, made at each opening, and the popover's width.
    virtual QWidget* makeContent() = 0;
    virtual int popoverWidth() const = 0;

private:
    void open();

    QPointer<QFrame> popover_;
};

}  // namespace dovra
