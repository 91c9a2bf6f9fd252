#pragma once

#include <exception>
#include <string>

namespace dovra {

// Any error that reaches a screen or the recording bar, as the message key of the "Veltan"
// table that explains it; an error it does not know gives "err.generic".
std::string userMessageKey(std::exception_ptr error);

// The localized text of userMessageKey.
std::string userMessage(std::exception_ptr error);

}  // namespace dovra
