#pragma once

#include <QObject>

#include <memory>
#include <string>

namespace dovra {

class SelectionServices;

// The selection entries on the session bus, for commands the user binds in the desktop's
// keyboard settings: the build's app id as the bus name, at "/com/ostrel/voice/Selection".
class SelectionBus : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.ostrel.voice.Selection")
public:
    static constexpr const char* kPath = "/com/ostrel/voice/Selection";
    static constexpr const char* kInterface = "com.ostrel.voice.Selection";
    // The name the program takes on the bus: the build's app id.
    static QString serviceName();

    // Registers on the session bus; a name another process owns is logged, and the shortcuts
    // work the same.
    SelectionBus(std::weak_ptr<SelectionServices> services, QObject* parent = nullptr);
    ~SelectionBus() override;

    // "--translate-selection" and "--polish-selection": calls the running program; 0 when it
    // answered, 1 (with one line on standard error) when nobody is on the bus. -1: not one of
    // these arguments.
    static int runCommand(int argc, char** argv);

public Q_SLOTS:
    // Never an error: the card shows what went wrong.
    Q_SCRIPTABLE void TranslateSelection();
    Q_SCRIPTABLE void PolishSelection();

private:
    std::weak_ptr<SelectionServices> services_;
    bool registered_ = false;
};

}  // namespace dovra
