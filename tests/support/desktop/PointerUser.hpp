#pragma once

// The user's pointer on a private X server: real clicks through XTest, seen by the program as
// any click is, grabs of open popups included.

#include <QPoint>

#include <string>

struct _XDisplay;
class QWidget;

namespace dovra::test {

class PointerUser {
public:
    explicit PointerUser(const std::string& display);
    ~PointerUser();
    PointerUser(const PointerUser&) = delete;
    PointerUser& operator=(const PointerUser&) = delete;

    // A left click at a point of the screen.
    void click(QPoint global);
    // A left click in the middle of a shown widget.
    void click(const QWidget* widget);

private:
    _XDisplay* display_;
};

}  // namespace dovra::test
