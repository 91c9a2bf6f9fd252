#include "desktop/AutostartEntry.hpp"

#include "foundation/AtomicWrite.hpp"
#include "platform/ProgramFiles.hpp"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

namespace dovra {
namespace {

std::filesystem::path configFolder() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".config";
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
        return std::filesystem::path(entry->pw_dir) / ".config";
    }
    return {};
}

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

// A boolean key of the main group; `fallback` when absent or not a boolean.
bool boolKey(GKeyFile* file, const char* key, bool fallback) {
    GError* error = nullptr;
    const gboolean value = g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, key, &error);
    if (error) {
        g_error_free(error);
        return fallback;
    }
    return value != FALSE;
}

}  // namespace

AutostartEntry::AutostartEntry(std::filesystem::path folder, std::filesystem::path executable)
    : path_(std::move(folder) / kFileName), executable_(std::move(executable)) {}

AutostartEntry AutostartEntry::forUser() {
    // The running executable: from an install, the installed program, which stays where it is
    // across sessions; from a build tree, that tree's program.
    return AutostartEntry(configFolder() / "autostart", ProgramFiles::executable());
}

AutostartEntry::Status AutostartEntry::status() const {
    std::error_code error;
    if (!std::filesystem::exists(path_, error)) return Status::notRegistered;
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    GError* failure = nullptr;
    if (!g_key_file_load_from_file(file.get(), path_.c_str(), G_KEY_FILE_NONE, &failure)) {
        // An entry the session cannot read starts nothing.
        g_error_free(failure);
        return Status::disabled;
    }
    if (boolKey(file.get(), G_KEY_FILE_DESKTOP_KEY_HIDDEN, false) ||
        !boolKey(file.get(), "X-GNOME-Autostart-enabled", true)) {
        return Status::disabled;
    }
    return Status::enabled;
}

std::string AutostartEntry::execValue(const std::filesystem::path& executable) {
    // Inside double quotes the Exec rules escape `"`, `` ` ``, `$` and `\` with a backslash;
    // `%` starts a field code anywhere and is doubled.
    std::string quoted = "\"";
    for (const char c : executable.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Then the value is a string: backslashes, and the control characters a path may hold,
    // are escaped once more.
    std::string value;
    for (const char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

std::string AutostartEntry::contents() const {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Dovra Voice\n"
           "Exec=" +
           execValue(executable_) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void AutostartEntry::enable() const {
    if (executable_.empty()) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "the program's own path is unknown");
    }
    writeAtomically(path_, contents(), 0644);
}

void AutostartEntry::disable() const {
    std::error_code error;
    std::filesystem::remove(path_, error);
    if (error) throw std::system_error(error, "removing " + path_.string());
}

}  // namespace dovra
