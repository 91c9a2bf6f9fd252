#pragma once

#include <stdexcept>
#include <string_view>

namespace dovra {

// Why a writing style could not be given to an application.
class AppStyleError : public std::runtime_error {
public:
    enum class Kind {
        invalidApp,      // the id does not normalise, or names one of the program's own apps
        invalidStyle,    // not one of AppStyleStore::styles
        accountChanged,  // the account is no longer current
        limitReached,    // 200 applications already have a style
    };

    explicit AppStyleError(Kind kind);

    Kind kind() const { return kind_; }
    bool operator==(const AppStyleError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// The case's name: "invalidApp", "invalidStyle", "accountChanged", "limitReached".
std::string_view toString(AppStyleError::Kind kind);

}  // namespace dovra
