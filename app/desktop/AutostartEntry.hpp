#pragma once

#include <filesystem>
#include <string>

namespace dovra {

// The program's start at login: the user's XDG autostart entry "dovra-voice.desktop", which
// the session starts at login. The desktop asks nobody's approval, so an entry is either ours
// and in force, switched off by the user (Hidden, or the GNOME enabled key false), or absent.
class AutostartEntry {
public:
    enum class Status { notRegistered, enabled, disabled };

    static constexpr const char* kFileName = "dovra-voice.desktop";

    // `folder`: the autostart folder; `executable`: the program to start.
    AutostartEntry(std::filesystem::path folder, std::filesystem::path executable);
    // `$XDG_CONFIG_HOME/autostart` (else `~/.config/autostart`) and the running executable.
    static AutostartEntry forUser();

    const std::filesystem::path& path() const { return path_; }
    Status status() const;
    // Writes the entry atomically; throws std::system_error when it cannot be written.
    void enable() const;
    // Removes our entry and nothing else; throws std::system_error when it cannot be removed.
    void disable() const;

    // The entry's text.
    std::string contents() const;
    // `executable` as the Exec key's value: quoted as the Desktop Entry rules say, so a path
    // with spaces, quotes or dollar signs stays one argument, then escaped as a string value.
    static std::string execValue(const std::filesystem::path& executable);

private:
    std::filesystem::path path_;
    std::filesystem::path executable_;
};

}  // namespace dovra
