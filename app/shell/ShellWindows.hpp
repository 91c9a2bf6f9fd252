#pragma once

#include <functional>
#include <memory>
#include <string>

class QMenu;
class QWidget;

namespace dovra {

class MacAppModel;
class ThreadPool;

// The program's windows, made on first opening and raised on every opening: "signin",
// "main" (the sign-in form while signed out, else the sections), "history", "settings" and
// "howto". They keep no state of their own beyond what they show; everything comes from the
// model and its session. Main thread only.
class ShellWindows {
public:
    // Makes the sign-in form for a host widget; `onSignedIn` runs after a sign-in.
    using SignInFormMaker =
        std::function<QWidget*(QWidget* parent, std::function<void()> onSignedIn)>;

    ShellWindows(std::shared_ptr<MacAppModel> model, std::shared_ptr<ThreadPool> pool,
                 SignInFormMaker makeSignInForm);
    ~ShellWindows();
    ShellWindows(const ShellWindows&) = delete;
    ShellWindows& operator=(const ShellWindows&) = delete;

    // Opens (making it first) and raises the window with that id; unknown ids do nothing.
    void open(const std::string& id);
    // The window with that id, once made; null before.
    QWidget* window(const std::string& id) const;
    // With no tray: the main window carries the menu as its menu bar, and closing it quits.
    void useMainWindowAsHome(QMenu* menu, std::function<void()> onClose);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovra
