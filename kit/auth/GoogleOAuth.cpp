/*
 * Signs a user in with Google's authorization-code flow in two ways: the redirect comes back
 * through a loopback receiver or through the client's app scheme. Either way one PKCE object
 * serves the whole attempt: its state and challenge go out in the authorization URL, and its
 * verifier goes with the returned code to exchangeGoogleCode, which must get the same redirect URI
 * again. parseCallback and parseCallbackURL share readURL, which matches the state before it looks
 * at the code. A failing transport surfaces as an AuthError, while cancellation passes through
 * unchanged.
 */
#include "auth/GoogleOAuth.hpp"

#include <map>
#include <optional>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include "auth/AuthError.hpp"
#include "auth/LoopbackReceiver.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Hex.hpp"
#include "foundation/Json.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Utf8.hpp"
#include "platform/HTTPTransport.hpp"
#include "service/DovraConfig.hpp"
#include "service/FormEncoding.hpp"
#include "service/JSONObject.hpp"
#include "service/ServiceURL.hpp"

namespace dovra {
namespace {

constexpr std::string_view kInstalledClientSuffix = ".apps.googleusercontent.com";
constexpr std::string_view kReversedSuffix = "com.googleusercontent.apps.";

AuthError googleFailed() { return AuthError::withKey("google_failed", "auth.google_failed"); }

// Characters a URL may hold as written: RFC 3986's unreserved and reserved sets, valid
// percent escapes, and at most one "#".
bool isURLText(std::string_view text) {
    bool fragment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // Both hex digits must lie inside the text: "%4" has size 2, so at i = 0 the test 2 >=
            // 2 rejects it, while "%41" has size 3 and passes on to the digit checks.
            if (i + 2 >= text.size() || hexDigitValue(text[i + 1]) < 0 ||
                hexDigitValue(text[i + 2]) < 0)
                return false;
            i += 2;
        } else if (c == '#') {
            if (fragment) return false;
            fragment = true;
        } else if (!isUnreservedCharacter(c) &&
                   std::string_view("!$&'()*+,;=:@/?").find(static_cast<char>(c)) ==
                       std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Sorts a redirect into three results. Text that is no URL, has no query or carries another state
// is Ignore; the right state without a usable code is Denied; otherwise the decoded code is
// returned.
GoogleOAuth::Callback readURL(std::string_view url, std::string_view expectedState) {
    if (!isURLText(url)) return GoogleOAuth::Ignore{};
    // The fragment goes first, so a "?" or "&" behind the "#" is never taken for part of the
    // query.
    url = url.substr(0, url.find('#'));
    const auto question = url.find('?');
    if (question == std::string_view::npos) return GoogleOAuth::Ignore{};
    std::map<std::string, std::string> items;
    std::string_view query = url.substr(question + 1);
    // The bound is <= so that an empty query or a trailing "&" gives one last empty item; substr
    // at exactly size() is still valid. After the final item start becomes size() + 1, which ends
    // the loop.
    for (std::size_t start = 0; start <= query.size();) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view item = query.substr(start, end - start);
        const auto equals = item.find('=');
        const auto name = percentDecoded(item.substr(0, equals));
        std::optional<std::string> value;
        if (equals != std::string_view::npos) value = percentDecoded(item.substr(equals + 1));
        // A repeated name keeps its last value. A name without "=" and a value that cannot be
        // decoded both count as empty, and an item whose name cannot be decoded is dropped.
        if (name) items[*name] = value.value_or("");
        start = end + 1;
    }
    const auto state = items.find("state");
    // The state is compared before the code is read, so a request that does not belong to this
    // sign-in can neither complete it nor count as a refusal.
    if (state == items.end() || state->second != expectedState) return GoogleOAuth::Ignore{};
    const auto code = items.find("code");
    // With the state matched, a missing or empty code means the sign-in was turned down:
    // "?state=S&error=access_denied" for expected state "S" gives Denied.
    if (code == items.end() || code->second.empty()) return GoogleOAuth::Denied{};
    return GoogleOAuth::Code{code->second};
}

// Letters (with their marks), decimal digits and "-".
bool isClientIDPart(std::string_view text) {
    // A client id that is nothing but the suffix leaves an empty part, which must not become a
    // scheme.
    if (text.empty()) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    // U8_NEXT advances i past each whole code point, so the loop has no increment of its own.
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT yields a negative value for ill-formed UTF-8.
        if (c < 0) return false;
        if (c == '-') continue;
        // The mask has the single bit of the character's general category, so one test covers all
        // letter and mark categories plus decimal digits. A dot or an underscore falls outside and
        // fails.
        const std::int32_t mask = U_GET_GC_MASK(c);
        if ((mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) == 0) return false;
    }
    return true;
}

}  // namespace

namespace GoogleOAuth {

std::optional<Endpoints> endpoints(std::string_view base) {
    auto authorization = appendingPath(base, authorizationPath);
    auto token = appendingPath(base, tokenPath);
    // The two endpoints are used together, so one path that cannot be appended voids the pair.
    if (!authorization || !token) return std::nullopt;
    return Endpoints{std::move(*authorization), std::move(*token)};
}

std::optional<Endpoints> endpoints() {
    const auto& base = DovraConfig::googleAuthBase();
    return base ? endpoints(*base) : std::nullopt;
}

std::optional<std::string> redirectScheme(std::string_view clientID) {
    if (!clientID.ends_with(kInstalledClientSuffix)) return std::nullopt;
    // For "123-abc.apps.googleusercontent.com" this leaves "123-abc", and the result is
    // "com.googleusercontent.apps.123-abc".
    const std::string_view idPart =
        clientID.substr(0, clientID.size() - kInstalledClientSuffix.size());
    if (!isClientIDPart(idPart)) return std::nullopt;
    return std::string(kReversedSuffix) + std::string(idPart);
}

Callback parseCallback(std::string_view requestTarget, std::string_view expectedState) {
    // A fixed origin turns the request target into a complete URL for readURL. The port can be
    // left out because only the query is looked at.
    std::string url = "http://127.0.0.1";
    if (!requestTarget.starts_with('/')) url += '/';
    url += requestTarget;
    return readURL(url, expectedState);
}

Callback parseCallbackURL(std::string_view url, std::string_view expectedState) {
    return readURL(url, expectedState);
}

// The order is fixed by the data: the receiver must have started before its port is known, the
// port is part of the redirect URI, and that URI is part of the page opened for the user.
std::string signInViaLoopback(const Endpoints& endpoints, const GoogleOAuthClient& client,
                              HTTPTransport& transport, double timeoutSeconds,
                              const OpenFunction& open, std::shared_ptr<const Clock> clock,
                              std::stop_token stop) {
    const PKCE pkce;
    const std::string page = l10n::text("auth.google_return_page", l10n::kKitTable);
    std::optional<LoopbackReceiver> receiver;
    try {
        receiver.emplace(pkce.state, page, std::move(clock));
    } catch (const std::exception&) {
        // Whatever kept the receiver from being made is reported as the one general sign-in
        // failure.
        throw googleFailed();
    }
    // Declared after the receiver, so it is destroyed first and stops the receiver on each way
    // out, including the throws below.
    struct StopAtEnd {
        LoopbackReceiver& receiver;
        ~StopAtEnd() { receiver.stop(); }
    } stopAtEnd{*receiver};
    const std::uint16_t port = receiver->start(stop);
    const std::string redirectURI = "http://127.0.0.1:" + std::to_string(port);
    // When the page could not be opened no redirect can come, so this fails at once instead of
    // waiting for the timeout.
    if (!open(
            googleAuthorizationURL(endpoints.authorization, client.clientID, redirectURI, pkce))) {
        throw googleFailed();
    }
    const std::string code = receiver->waitForCode(timeoutSeconds, stop);
    return exchangeGoogleCode(endpoints.token, code, client, pkce.verifier, redirectURI, transport,
                              std::move(stop));
}

std::string signInViaAppScheme(const Endpoints& endpoints, const GoogleOAuthClient& client,
                               HTTPTransport& transport, const PresentFunction& present,
                               std::stop_token stop) {
    // Checked before anything is presented: without a scheme there is no address the redirect
    // could come back to.
    const auto scheme = redirectScheme(client.clientID);
    if (!scheme) throw AuthError::withKey("google_unavailable", "auth.google_unavailable");
    const PKCE pkce;
    const std::string redirectURI = *scheme + ":/oauth2redirect";
    // The presenter gets the bare scheme to watch for, while the URL carries the full redirect URI
    // with its path.
    const std::string returned =
        present(googleAuthorizationURL(endpoints.authorization, client.clientID, redirectURI, pkce),
                *scheme, stop);
    const Callback callback = parseCallbackURL(returned, pkce.state);
    if (std::holds_alternative<Denied>(callback)) {
        throw AuthError::withKey("google_cancelled", "auth.google_cancelled");
    }
    // What remains besides Code is Ignore, such as a mismatched state. There is only one returned
    // URL here, so nothing is left to wait for and it counts as a failure.
    const auto* code = std::get_if<Code>(&callback);
    if (code == nullptr) throw googleFailed();
    return exchangeGoogleCode(endpoints.token, code->value, client, pkce.verifier, redirectURI,
                              transport, std::move(stop));
}

}  // namespace GoogleOAuth

std::string replacingQuery(std::string_view url, std::string_view query) {
    std::string_view fragment;
    if (const auto hash = url.find('#'); hash != std::string_view::npos) {
        fragment = url.substr(hash);
        url = url.substr(0, hash);
    }
    url = url.substr(0, url.find('?'));
    std::string result(url);
    result += '?';
    result += query;
    result += fragment;
    return result;
}

std::string googleAuthorizationURL(const std::string& authorizationEndpoint,
                                   const std::string& clientID, const std::string& redirectURI,
                                   const PKCE& pkce) {
    // Only the challenge derived from the verifier is sent here; the verifier itself first leaves
    // in the token request, which ties that request to this one.
    const Bytes query = formURLEncoded({{"client_id", clientID},
                                        {"redirect_uri", redirectURI},
                                        {"response_type", "code"},
                                        {"scope", "openid email profile"},
                                        {"code_challenge", pkce.challenge},
                                        {"code_challenge_method", "S256"},
                                        {"state", pkce.state},
                                        {"prompt", "select_account"}});
    return replacingQuery(authorizationEndpoint, stringOf(query));
}

std::string exchangeGoogleCode(const std::string& tokenEndpoint, const std::string& code,
                               const GoogleOAuthClient& client, const std::string& verifier,
                               const std::string& redirectURI, HTTPTransport& transport,
                               std::stop_token stop) {
    std::vector<std::pair<std::string, std::string>> pairs{{"code", code},
                                                           {"client_id", client.clientID},
                                                           {"redirect_uri", redirectURI},
                                                           {"grant_type", "authorization_code"},
                                                           {"code_verifier", verifier}};
    // A client without a secret sends no such field at all, rather than an empty one.
    if (!client.clientSecret.empty()) pairs.emplace_back("client_secret", client.clientSecret);
    HTTPRequest request;
    request.method = "POST";
    request.url = tokenEndpoint;
    request.timeout = 20;
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    request.body = formURLEncoded(pairs);
    HTTPResponse response;
    try {
        response = transport.send(request, std::move(stop));
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        throw AuthError::withKey("network", "auth.network");
    }
    const Json answer = parseJSONObject(response.data);
    const auto idToken = tolerantField<std::string>(answer, "id_token");
    // A token counts only with status 200, and a 200 answer without a non-empty token is a failure
    // too.
    if (response.status != 200 || !idToken || idToken->empty()) throw googleFailed();
    return *idToken;
}

}  // namespace dovra
