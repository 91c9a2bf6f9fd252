#pragma once

#include "shell/MenuContent.hpp"
#include "shell/ShellWindows.hpp"
#include "ui/SectionScreens.hpp"

#include <functional>
#include <memory>
#include <string>

class QMenu;
class QWidget;

namespace dovra {

class AppModel;
class MainQueue;
class ShellWindows;

// The application: the tray item with its menu (or, with no tray, the main window with the
// menu as its menu bar), the windows, and the app model, which is made once the service the
// session talks to is known: the build's, or the embedded stand-in's once its port is known.
// Until then the menu offers only Quit. Lives on the main thread while a QApplication exists.
class DovraProgram {
public:
    struct Options {
        std::string apiBase;  // the build's service; empty: run the embedded stand-in
        std::string standinProgram;
        std::string standinStateDir;
        // Every screen the windows host; one without a maker shows its title.
        SectionScreens screens;
    };

    // The build's service, or the stand-in beside this executable with its state under
    // $XDG_DATA_HOME/DovraVoice/standin.
    static Options defaultOptions();

    // The process entry: one running program per user (a second start ends at once with
    // status 0), then the application until Quit or a termination signal; status 0. The
    // windows host the screens `screens` makes.
    static int main(int argc, char** argv, SectionScreens screens);

    explicit DovraProgram(Options options);
    // Stops the embedded service.
    ~DovraProgram();
    DovraProgram(const DovraProgram&) = delete;
    DovraProgram& operator=(const DovraProgram&) = delete;

    // Shows the tray item or the window and starts the embedded service.
    void start();
    void perform(MenuAction action, const std::string& argument = {});

    std::shared_ptr<MainQueue> mainQueue() const;
    // The tray item's menu; built whether or not a tray shows it.
    QMenu& menu();
    // With no tray: the small window with Quit shown until the service is known (and kept when
    // it cannot start); null once the main window has taken its place, or with a tray.
    QWidget* fallbackWindow();
    // The service's base URL; empty while the embedded service is starting or has failed.
    std::string serviceBase() const;
    // Null until the service is known.
    std::shared_ptr<AppModel> model() const;
    ShellWindows* windows();

private:
    void makeModel();
    void refreshMenu();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovra
