#pragma once

namespace dovra::standin {

class StandinServer;

// The maker's hosted sign-in page as the program's browser sign-in sees it:
//   GET  /auth/desktop?provider=google|apple&redirect=<loopback callback>&state=<state>
//        a page asking for the e-mail address to sign in as with that provider
//   POST /auth/desktop   form fields provider, redirect, state, email (and "cancel" to refuse)
//        finds or makes the identity account linked to that provider identity, issues a
//        refresh token ("identityRefreshTokens") and answers a page whose form posts "state"
//        and "refresh_token" to the redirect. With "Accept: application/json" it answers
//        {"redirect", "state", "refresh_token"} instead, so a test can play the browser and
//        post the callback itself.
// The redirect must be "http://127.0.0.1:<port>/callback": tokens only go to this machine.
void addBrowserSignInRoutes(StandinServer& server);

}  // namespace dovra::standin
