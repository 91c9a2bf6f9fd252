#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace dovra {

// A failed secret-store call that is not "nothing stored under this key". Callers must never
// take it for an absent value: a sealing key read as absent would be replaced, and every file
// sealed under the old one would be lost.
//
// `status` is a signed 32-bit code. The Secret Service reports errors, not numbers, so these
// codes are our own:
//   -1 serviceUnavailable  no session bus, no Secret Service provider on it, or it stopped
//                          answering (install and start a keyring such as gnome-keyring)
//   -2 locked              the matching items or the default collection are locked and
//                          unlocking was refused or is impossible (no prompter)
//   -3 accessDenied        the bus or the provider refused the request
//   -4 failure             any other failure of the provider
// Two errors are equal when their codes are equal; `detail` is for diagnosis only.
class KeychainError : public std::exception {
public:
    enum class Kind : std::int32_t {
        serviceUnavailable = -1,
        locked = -2,
        accessDenied = -3,
        failure = -4,
    };

    explicit KeychainError(std::int32_t status, std::string detail = {});
    explicit KeychainError(Kind kind, std::string detail = {});

    std::int32_t status = 0;
    std::string detail;

    // The case of `status`; codes outside the table are `failure`.
    Kind kind() const;

    bool operator==(const KeychainError& other) const { return status == other.status; }
    const char* what() const noexcept override;

private:
    std::string what_;
};

}  // namespace dovra
