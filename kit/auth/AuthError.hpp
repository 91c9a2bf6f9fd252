#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace dovra {

// The failure of a sign-in or another identity operation: a machine code (our own snake_case
// codes or the identity service's own upper-case code) and the text the user is shown.
class AuthError : public std::exception {
public:
    AuthError(std::string code, std::string message);

    // `messageKey` looked up in the kit's own table.
    static AuthError withKey(std::string code, std::string_view messageKey);

    std::string code;
    std::string message;

    bool operator==(const AuthError& other) const {
        return code == other.code && message == other.message;
    }
    const char* what() const noexcept override { return code.c_str(); }
};

}  // namespace dovra
