#pragma once

#include <optional>
#include <string>

#include "foundation/Bytes.hpp"
#include "foundation/Date.hpp"

namespace dovra {

// The signed-in session the identity client keeps (AuthService::Session). Only uid, e-mail and
// refresh token are ever stored; a record read back has no id token and an expiry far in the
// past, so its first use refreshes.
struct AuthServiceSession {
    std::string uid;
    std::string email;
    std::string refreshToken;
    std::string idToken;
    Date expiresAt;

    bool operator==(const AuthServiceSession&) const = default;

    // The stored form: {"email", "refreshToken", "uid"} as JSON.
    Bytes encodeStored() const;
    // All three keys are required strings; other keys are ignored. nullopt for anything else.
    static std::optional<AuthServiceSession> decodeStored(const Bytes& bytes);

    // The expiry given to a record read back.
    static Date distantPast();
};

}  // namespace dovra
