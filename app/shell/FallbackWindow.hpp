#pragma once

#include <functional>
#include <memory>
#include <string>

class QWidget;
class QLabel;

namespace dovra {

// The small window shown in place of the tray item when the desktop has no tray, so the
// program is never out of reach: it says why it is there, shows any problem, and quits.
class FallbackWindow {
public:
    explicit FallbackWindow(std::function<void()> onQuit);
    ~FallbackWindow();
    FallbackWindow(const FallbackWindow&) = delete;
    FallbackWindow& operator=(const FallbackWindow&) = delete;

    QWidget& widget();
    void showProblem(const std::string& text);

private:
    std::unique_ptr<QWidget> window_;
    QLabel* problem_ = nullptr;  // owned by window_
};

}  // namespace dovra
