#pragma once

#include <string>

namespace dovra {

// Why a text was not pasted.
struct InsertProblem {
    std::string message;  // the localized text shown to the user
    bool held = false;    // true: the text is not on the clipboard either
    std::string key;      // the message key `message` was looked up by

    bool operator==(const InsertProblem&) const = default;
};

}  // namespace dovra
