/*
 * Chooses the command that opens a settings page and starts it as a separate process.
 * openSettingsPane reads the desktop names from the environment, settingsCommand matches them
 * against a constant table with isOnSearchPath as its filter, and launchDetached runs the result.
 * An empty command is how "nothing fits" travels between these steps, and it ends as false for the
 * caller.
 */
#include "desktop/SettingsPane.hpp"
#include "foundation/Ascii.hpp"

#include <array>
#include <cstdlib>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace dovra {
namespace {

// One way to open a pane: the desktop it belongs to (empty: any desktop) and its command.
struct PaneCommand {
    SettingsPane pane;
    std::string_view desktop;
    std::vector<std::string_view> argv;
};

// Desktop names as XDG_CURRENT_DESKTOP spells them, compared without case. A desktop's own
// settings program is only used on that desktop: several refuse to run anywhere else.
const std::array<PaneCommand, 15>& paneCommands() {
    // Order matters among rows with the same pane and desktop: the first installed program wins,
    // so on KDE systemsettings is tried before systemsettings5. The table is built once, on the
    // first call, and its views point to string literals, so they stay valid.
    static const std::array<PaneCommand, 15> commands{{
        {SettingsPane::accessibility, "GNOME", {"gnome-control-center", "universal-access"}},
        {SettingsPane::accessibility, "Unity", {"gnome-control-center", "universal-access"}},
        {SettingsPane::accessibility, "KDE", {"systemsettings", "kcm_access"}},
        {SettingsPane::accessibility, "KDE", {"systemsettings5", "kcm_access"}},
        {SettingsPane::accessibility, "X-Cinnamon", {"cinnamon-settings", "universal-access"}},
        {SettingsPane::accessibility, "XFCE", {"xfce4-accessibility-settings"}},
        {SettingsPane::accessibility, "MATE", {"mate-at-properties"}},
        {SettingsPane::microphone, "GNOME", {"gnome-control-center", "sound"}},
        {SettingsPane::microphone, "Unity", {"gnome-control-center", "sound"}},
        {SettingsPane::microphone, "KDE", {"systemsettings", "kcm_pulseaudio"}},
        {SettingsPane::microphone, "KDE", {"systemsettings5", "kcm_pulseaudio"}},
        {SettingsPane::microphone, "X-Cinnamon", {"cinnamon-settings", "sound"}},
        {SettingsPane::microphone, "MATE", {"mate-volume-control", "--page=input"}},
        // The mixers work on any desktop; pavucontrol's fourth tab lists the input devices.
        {SettingsPane::microphone, "", {"pavucontrol", "--tab=4"}},
        {SettingsPane::microphone, "", {"pavucontrol-qt"}},
    }};
    return commands;
}

bool sameName(std::string_view a, std::string_view b) { return equalsIgnoringAsciiCase(a, b); }

std::vector<std::string> toArgv(const PaneCommand& command) {
    return {command.argv.begin(), command.argv.end()};
}

}  // namespace

std::vector<std::string> settingsCommand(SettingsPane pane, std::string_view desktops,
                                         const ProgramFinder& installed) {
    // Splits the list at its colons and drops empty names: "ubuntu::GNOME" gives "ubuntu" and
    // "GNOME". The last name has no colon after it, so substr takes the whole rest and the loop
    // ends.
    std::vector<std::string_view> names;
    while (!desktops.empty()) {
        const auto colon = desktops.find(':');
        const std::string_view name = desktops.substr(0, colon);
        if (!name.empty()) names.push_back(name);
        if (colon == std::string_view::npos) break;
        desktops.remove_prefix(colon + 1);
    }
    // The pane is compared first, so the search through PATH runs only for rows that could be
    // chosen.
    auto usable = [&](const PaneCommand& command) {
        return command.pane == pane && installed(std::string(command.argv.front()));
    };
    // The names form the outer loop so that their order outranks the table's: "X-Cinnamon:GNOME"
    // tries cinnamon-settings first although the GNOME rows stand earlier in the table.
    for (std::string_view name : names) {
        for (const PaneCommand& command : paneCommands()) {
            if (!command.desktop.empty() && sameName(command.desktop, name) && usable(command))
                return toArgv(command);
        }
    }
    // Reached when no named desktop gave a usable row. Only microphone rows leave the desktop
    // empty, so on XFCE the microphone falls through to pavucontrol, while accessibility ends with
    // an empty result.
    for (const PaneCommand& command : paneCommands()) {
        if (command.desktop.empty() && usable(command)) return toArgv(command);
    }
    return {};
}

bool isOnSearchPath(const std::string& name) {
    // A name with a slash is a path, which exec-style lookups do not search for in PATH, so it
    // never counts as found here.
    if (name.empty() || name.find('/') != std::string::npos) return false;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view folders(path);
    while (true) {
        const auto colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        // An empty PATH entry conventionally means the current directory; it is skipped here.
        if (!folder.empty()) {
            const std::string candidate = std::string(folder) + "/" + name;
            struct stat info {};
            // Directories usually carry the execute bit too, so access alone would accept a folder
            // of that name; stat follows symbolic links, so a link to a program counts.
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return true;
        }
        if (colon == std::string_view::npos) return false;
        folders.remove_prefix(colon + 1);
    }
}

bool launchDetached(const std::vector<std::string>& argv) {
    // front() and begin() + 1 below need at least one element; this also turns settingsCommand's
    // empty answer into false.
    if (argv.empty()) return false;
    QStringList arguments;
    for (auto arg = argv.begin() + 1; arg != argv.end(); ++arg)
        arguments << QString::fromStdString(*arg);
    // Qt starts it without a shell and detaches it fully, so no zombie stays behind.
    return QProcess::startDetached(QString::fromStdString(argv.front()), arguments);
}

bool openSettingsPane(SettingsPane pane) {
    // An unset variable becomes an empty list, because a string_view must not be built from null;
    // then only the desktop-neutral rows can match.
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    return launchDetached(
        settingsCommand(pane, desktops != nullptr ? desktops : "", isOnSearchPath));
}

bool openAccessibilitySettings() { return openSettingsPane(SettingsPane::accessibility); }

bool openMicrophoneSettings() { return openSettingsPane(SettingsPane::microphone); }

}  // namespace dovra
