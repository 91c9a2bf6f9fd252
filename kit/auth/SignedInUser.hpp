#pragma once

#include <string>

namespace dovra {

// The signed-in user as sign-ins return it and the session publishes it.
struct SignedInUser {
    std::string uid;
    std::string email;

    bool operator==(const SignedInUser&) const = default;
};

}  // namespace dovra
