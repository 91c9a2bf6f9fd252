#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace dovra {

class Clock;

// Signing in on the maker's hosted sign-in page in the user's own browser. The page gets the
// provider, a loopback redirect and a random state; after the sign-in it posts the state and
// the identity service's refresh token back to the redirect, where a one-shot receiver
// (BrowserSignInReceiver) takes it.
namespace BrowserSignIn {

enum class Provider { google, apple };
std::string toString(Provider provider);
std::optional<Provider> providerFromString(std::string_view text);

// The reading of the bytes received so far on one connection.
struct Token {
    std::string value;
    bool operator==(const Token&) const = default;
};
struct Incomplete {
    bool operator==(const Incomplete&) const = default;
};
struct Ignore {
    bool operator==(const Ignore&) const = default;
};
struct Failed {
    bool operator==(const Failed&) const = default;
};
using Request = std::variant<Token, Incomplete, Ignore, Failed>;

// Opens `url` in the user's browser; answers whether one was opened.
using OpenFunction = std::function<bool(const std::string& url)>;

inline constexpr std::string_view pagePath = "/auth/desktop";
inline constexpr std::string_view callbackPath = "/callback";
// Seconds to wait for the callback by default.
inline constexpr double timeout = 300;

// The sign-in page under `webBase`; nullopt when the base is not an http(s) URL.
std::optional<std::string> signInPage(std::string_view webBase);
// The page on the build's web site; nullopt when the build names none (the program then
// passes the page of its embedded stand-in).
std::optional<std::string> signInPage();

// "http://127.0.0.1:<port>/callback".
std::string redirectURL(std::uint16_t port);
// `pageURL` with its query replaced by "provider", "redirect" and "state", in that order.
std::string url(Provider provider, std::uint16_t port, const std::string& state,
                const std::string& pageURL);

// Runs one browser sign-in and returns the refresh token the page sent back. `open` is
// called on this thread with the page's URL (wrap it with callOnMain for the main thread).
// Failures: AuthError "browser_failed" (browser not opened, listener failure, a callback
// without a token), "browser_timeout" once `timeoutSeconds` pass on `clock`;
// CancellationError on stop; std::system_error when no listener can be made.
std::string run(Provider provider, const OpenFunction& open, const std::string& pageURL,
                double timeoutSeconds, std::shared_ptr<const Clock> clock, std::stop_token stop);

// Reads a callback request: a POST to "/callback" with a form body carrying the state and
// the refresh token.
Request parseRequest(std::string_view received, std::string_view expectedState);

// Equal and not empty; the time taken does not depend on where the two differ.
bool statesMatch(std::string_view received, std::string_view expected);

}  // namespace BrowserSignIn
}  // namespace dovra
