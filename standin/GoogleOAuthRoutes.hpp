#pragma once

namespace dovra::standin {

class StandinServer;

// Google's OAuth 2.0 endpoints as an installed application's PKCE sign-in sees them, so the
// stand-in's base URL serves as the Google auth base:
//   GET  /o/oauth2/v2/auth   client_id, redirect_uri, response_type=code, scope,
//        code_challenge, code_challenge_method=S256, state, prompt. Without "login_hint" it
//        answers a page whose form asks for the e-mail address (and offers "deny"); with
//        "login_hint" (an e-mail address) it redirects (302) to redirect_uri with "code" and
//        "state"; with "deny" it redirects with "error=access_denied" and "state".
//   POST /token              grant_type=authorization_code, code, client_id, redirect_uri,
//        code_verifier, client_secret when the client has one. Checks the client and its
//        secret, the code (one use, ten minutes), the redirect_uri it was issued for and the
//        verifier against the challenge; answers an "id_token" that the identity service's
//        signInWithIdp takes (unsigned; "sub" derived from the e-mail, "email_verified" true).
//
// State documents:
//   "googleClients"  client id → client secret ("" for a client without one); a test sets it
//   "googleCodes"    code → {"clientId", "redirectUri", "challenge", "email", "issuedAt", "used"}
void addGoogleOAuthRoutes(StandinServer& server);

}  // namespace dovra::standin
