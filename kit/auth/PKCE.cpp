/*
 * Draws a sign-in attempt's verifier and state at random and hashes the verifier's text into its
 * challenge.
 */
#include "auth/PKCE.hpp"

#include <utility>

#include "foundation/Base64.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/Sha256.hpp"

namespace dovra {

std::string randomURLSafeToken(std::size_t byteCount) {
    return base64UrlEncode(randomBytes(byteCount));
}

PKCE::PKCE() : PKCE(randomURLSafeToken(64), randomURLSafeToken(24)) {}

// Needs `verifier` declared before `challenge`: the hash reads the member, already filled from the
// argument.
PKCE::PKCE(std::string verifierText, std::string stateText)
    : verifier(std::move(verifierText)),
      challenge(challengeFor(verifier)),
      state(std::move(stateText)) {}

std::string PKCE::challengeFor(const std::string& verifier) {
    return base64UrlEncode(sha256(verifier));
}

}  // namespace dovra
