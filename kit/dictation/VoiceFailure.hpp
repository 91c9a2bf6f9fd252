#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/NextAction.hpp"

namespace dovra {

class APIError;

// A failed request as the user is told it: the next action, the localized text of its
// "failure." key (the key itself when the kit's table has no text for it), and the service's
// error code unchanged. Thrown by the engine's own operations as well as stored in its state.
class VoiceFailure : public std::exception {
public:
    VoiceFailure(NextAction next, std::string message, std::string code);

    NextAction next;
    std::string message;
    std::string code;

    // The failure a status, code and service state lead to; never fails. The code rules
    // come before the status rules.
    static VoiceFailure from(std::int64_t status, std::string_view code,
                             const std::optional<std::string>& state);
    static VoiceFailure from(const APIError& error);

    // Whether the error rules out that a later try of the same request succeeds.
    static bool isFinal(std::int64_t status, std::string_view code);
    static bool isFinal(const APIError& error);

    bool operator==(const VoiceFailure& other) const;
    // The code, never the message, so a log line holds no user-visible text.
    const char* what() const noexcept override;
};

}  // namespace dovra
