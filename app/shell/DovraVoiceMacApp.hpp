#pragma once

#include "shell/MenuContent.hpp"

#include <memory>
#include <string>

class QMenu;
class QWidget;

namespace dovra {

class MainQueue;

// The application: the tray item with its menu (or, with no tray, a small window), and the
// service the session talks to, which is the embedded stand-in unless the build names one.
// Lives on the main thread while a QApplication exists.
class DovraVoiceMacApp {
public:
    struct Options {
        std::string apiBase;  // the build's service; empty: run the embedded stand-in
        std::string standinProgram;
        std::string standinStateDir;
    };

    // The build's service, or the stand-in beside this executable with its state under
    // $XDG_DATA_HOME/DovraVoice/standin.
    static Options defaultOptions();

    // The process entry: one running program per user (a second start ends at once with
    // status 0), then the application until Quit or a termination signal; status 0.
    static int main(int argc, char** argv);

    explicit DovraVoiceMacApp(Options options);
    // Stops the embedded service.
    ~DovraVoiceMacApp();
    DovraVoiceMacApp(const DovraVoiceMacApp&) = delete;
    DovraVoiceMacApp& operator=(const DovraVoiceMacApp&) = delete;

    // Shows the tray item or the window and starts the embedded service.
    void start();
    void perform(MenuAction action);

    std::shared_ptr<MainQueue> mainQueue() const;
    // The tray item's menu; built whether or not a tray shows it.
    QMenu& menu();
    // The window shown when there is no tray; null while the tray item shows.
    QWidget* fallbackWindow();
    // The service's base URL; empty while the embedded service is starting or has failed.
    std::string serviceBase() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovra
