#pragma once

#include <optional>
#include <string>

namespace dovra::standin {

class StandinServer;
class StandinState;

// The hosted identity service as the client sees it, played locally:
//   GET  /account/config                                  the identity settings (apiKey, ...)
//   POST /identitytoolkit/v1/accounts:<method>?key=...    signUp, signInWithPassword,
//        sendOobCode, update (apply an oobCode), resetPassword, signInWithIdp, lookup
//   POST /securetoken/v1/token?key=...                    refresh-token grant
// So the identity base is "<stand-in>/identitytoolkit" and the secure-token base
// "<stand-in>/securetoken".
//
// State documents (all JSON, readable and writable through the control interface):
//   "identity"               settings a test may put: "apiKey", "projectId",
//                            "tokenLifetimeSeconds" (3600), "verifyEmailOnSignUp" (false),
//                            "refreshError" (a code every refresh answers with),
//                            "disabledProviders" (["google.com", "password", ...])
//   "identityAccounts"       uid → {"email", "passwordHash", "passwordSalt",
//                            "passwordIterations", "emailVerified", "disabled", "providers",
//                            "validSince"}; passwords only as salted PBKDF2-SHA256 hashes
//   "identityRefreshTokens"  refresh token → {"uid", "issuedAt"}
//   "identityIdTokens"       id token → {"uid", "expiresAt"} (seconds since 1970)
//   "identityMail"           the out-of-band mails asked for (recorded, never sent):
//                            [{"requestType", "email", "uid", "oobCode"}]
// Identity-provider sign-ins take test tokens: any "header.payload.signature" text whose
// payload (Base64url JSON) has "sub" and optionally "email", "email_verified" and, for
// "apple.com", "nonce" (the SHA-256 hex of the raw nonce sent beside it).
void addIdentityRoutes(StandinServer& server);

// Sets "verifyEmailOnSignUp" in the identity settings, keeping the others; settings that are
// not an object are replaced.
void setVerifyEmailOnSignUp(StandinState& state, bool verified);

// The uid an id token was issued to while it is unexpired and its account usable, for the
// stand-in's own service paths ("Authorization: Bearer <id token>").
std::optional<std::string> uidForIdToken(StandinState& state, const std::string& idToken);

}  // namespace dovra::standin
