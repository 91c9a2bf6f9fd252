#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace dovra {

// A refusal of personalization. The app shows it as "err.personal." followed by the case name.
class PersonalizationError : public std::runtime_error {
public:
    enum class Kind {
        consentRequired,  // personalization was not agreed to (or was withdrawn)
        accountChanged,   // the account is no longer current, or the state moved under the call
        tooShort,         // a guided reading shorter than 3 seconds
    };

    explicit PersonalizationError(Kind kind);

    Kind kind() const { return kind_; }
    // "err.personal." + the case name.
    std::string messageKey() const;

private:
    Kind kind_;
};

std::string_view toString(PersonalizationError::Kind kind);

}  // namespace dovra
