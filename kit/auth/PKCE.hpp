#pragma once

#include <cstddef>
#include <string>

namespace dovra {

// `byteCount` bytes from the system's secure random source as base64url without padding
// (64 bytes give 86 characters, 32 give 43, 24 give 32).
std::string randomURLSafeToken(std::size_t byteCount);

// One OAuth attempt's proof key (RFC 7636, method S256) and its anti-forgery state.
struct PKCE {
    std::string verifier;
    std::string challenge;
    std::string state;

    // A fresh verifier (64 random bytes) and state (24 random bytes).
    PKCE();
    // The challenge is derived from `verifier`.
    PKCE(std::string verifier, std::string state);

    // base64url, without padding, of SHA-256 over the verifier's UTF-8 bytes.
    static std::string challengeFor(const std::string& verifier);

    bool operator==(const PKCE&) const = default;
};

}  // namespace dovra
