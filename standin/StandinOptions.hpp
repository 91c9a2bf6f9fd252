#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dovra::standin {

// The command line: --port N (0: the system picks), --bind ADDRESS (loopback only),
// --state-dir DIR, --control, --exit-on-stdin-eof, --verify-email-on-sign-up true|false (the
// identity settings' "verifyEmailOnSignUp", written at start; kept in the state folder).
struct StandinOptions {
    int port = 0;
    std::string bindAddress = "127.0.0.1";
    std::optional<std::filesystem::path> stateDir;
    bool control = false;
    bool exitOnStdinEof = false;
    std::optional<bool> verifyEmailOnSignUp;  // none: the stored setting stays as it is
    // Load the recogniser's model before serving, so the first upload heard is answered as
    // quickly as the next (by default it loads with the first upload that needs it).
    bool warmRecognizer = false;

    // Throws std::invalid_argument saying what is wrong.
    static StandinOptions parse(const std::vector<std::string>& arguments);
    // A numeric loopback address: 127.0.0.0/8 or ::1. Names are refused, since what they
    // resolve to is not ours to decide.
    static bool isLoopbackAddress(const std::string& address);
};

}  // namespace dovra::standin
