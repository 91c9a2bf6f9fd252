#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "auth/GoogleOAuthClient.hpp"
#include "auth/PKCE.hpp"

namespace dovra {

class Clock;
class HTTPTransport;

// Google's OAuth 2.0 authorization-code flow with PKCE for an installed application: the
// authorization URL, the reading of the redirect, the code-for-token exchange, and the two
// complete sign-ins. Every one ends with Google's ID token; signing in to the service with it
// is the identity client's business.
namespace GoogleOAuth {

// The reading of one redirect.
struct Code {
    std::string value;
    bool operator==(const Code&) const = default;
};
struct Denied {
    bool operator==(const Denied&) const = default;
};
struct Ignore {
    bool operator==(const Ignore&) const = default;
};
using Callback = std::variant<Code, Denied, Ignore>;

inline constexpr std::string_view authorizationPath = "/o/oauth2/v2/auth";
inline constexpr std::string_view tokenPath = "/token";
// Seconds to wait for the redirect by default.
inline constexpr double timeout = 300;

struct Endpoints {
    std::string authorization;
    std::string token;
    bool operator==(const Endpoints&) const = default;
};
// Both endpoints under `base`; nullopt when the base is not an http(s) URL.
std::optional<Endpoints> endpoints(std::string_view base);
// The build's endpoints; nullopt when the build names none.
std::optional<Endpoints> endpoints();

using OpenFunction = std::function<bool(const std::string& url)>;
// Shows the authorization page at `url` and returns the URL Google redirected to, whose scheme
// is `scheme`; its errors pass through unchanged.
using PresentFunction =
    std::function<std::string(const std::string& url, const std::string& scheme, std::stop_token)>;

// The reversed client id Google documents as the app scheme of an installed-application
// client ("<id>.apps.googleusercontent.com"); nullopt for any other client id.
std::optional<std::string> redirectScheme(std::string_view clientID);

// A redirect as the loopback receiver sees it: the request target (path and query).
Callback parseCallback(std::string_view requestTarget, std::string_view expectedState);
// A redirect given as a complete URL.
Callback parseCallbackURL(std::string_view url, std::string_view expectedState);

// One sign-in whose redirect comes to a one-shot listener on 127.0.0.1. `open` is called on
// this thread with the authorization URL (wrap it with callOnMain for the main thread).
// Failures: AuthError "google_failed", "google_cancelled", "google_timeout" (after
// `timeoutSeconds` on `clock`), "network"; CancellationError on stop.
std::string signInViaLoopback(const Endpoints& endpoints, const GoogleOAuthClient& client,
                              HTTPTransport& transport, double timeoutSeconds,
                              const OpenFunction& open, std::shared_ptr<const Clock> clock,
                              std::stop_token stop);

// One sign-in whose redirect goes to the client's app scheme, shown by `present`.
// Failures: AuthError "google_unavailable" (no scheme for the client), "google_cancelled",
// "google_failed", "network"; `present`'s own errors unchanged.
std::string signInViaAppScheme(const Endpoints& endpoints, const GoogleOAuthClient& client,
                               HTTPTransport& transport, const PresentFunction& present,
                               std::stop_token stop);

}  // namespace GoogleOAuth

// `url` with its query (if any) replaced by `query`, already encoded; a fragment stays.
std::string replacingQuery(std::string_view url, std::string_view query);

// The authorization endpoint with the eight pairs of the request as its query.
std::string googleAuthorizationURL(const std::string& authorizationEndpoint,
                                   const std::string& clientID, const std::string& redirectURI,
                                   const PKCE& pkce);

// Trades the authorization code for Google's ID token at the token endpoint.
// AuthError "network" when the transport fails, "google_failed" for any answer without a
// token; CancellationError on stop.
std::string exchangeGoogleCode(const std::string& tokenEndpoint, const std::string& code,
                               const GoogleOAuthClient& client, const std::string& verifier,
                               const std::string& redirectURI, HTTPTransport& transport,
                               std::stop_token stop);

}  // namespace dovra
