#pragma once

#include <optional>
#include <string>

#include "foundation/Bytes.hpp"

// The checks and the request body of a sign-in with an Apple identity token. Presenting
// Apple's sign-in is not ours: a caller hands in the token bytes Apple returned and the raw
// nonce of the same request, then calls AuthService::signInWithApple.
namespace dovra::AppleSignIn {

// The identity token as text: valid UTF-8, trimmed, and shaped as a JSON Web Token (exactly
// three non-empty pieces between dots). Throws AuthError "apple_failed" otherwise.
std::string identityToken(const std::optional<Bytes>& from);

// The identity-provider body: id_token, providerId "apple.com" and the raw nonce, form-encoded.
std::string idpBody(const std::string& idToken, const std::string& rawNonce);

}  // namespace dovra::AppleSignIn
