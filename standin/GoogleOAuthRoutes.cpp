/*
 * Plays both halves of an authorization-code sign-in with PKCE. authorize() checks the client and
 * its redirect, then stores a code with the facts it was issued for; token() looks that code up,
 * marks it used and compares those facts with the new request before it answers tokens. The halves
 * share nothing but the state documents, so a client must be listed there before either accepts
 * it, and authorize() must come before token().
 */
#include "GoogleOAuthRoutes.hpp"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "FormFields.hpp"
#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinServer.hpp"
#include "StandinState.hpp"
#include "foundation/Ascii.hpp"
#include "foundation/Base64.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/Sha256.hpp"
#include "service/FormEncoding.hpp"

namespace dovra::standin {
namespace {

using nlohmann::json;

constexpr const char* kClients = "googleClients";
constexpr const char* kCodes = "googleCodes";
// In seconds, the unit of nowSeconds().
constexpr std::int64_t kCodeLifetime = 600;

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Nullopt means an unknown client, while an empty string is a known client that has no secret;
// callers rely on the difference.
std::optional<std::string> clientSecret(const StandinState& state, const std::string& clientID) {
    const auto clients = state.document(kClients);
    if (!clients || !clients->is_object()) return std::nullopt;
    auto found = clients->find(clientID);
    if (found == clients->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A loopback redirect ("http://127.0.0.1:<port>" with an optional path) or the client's own
// app scheme.
bool isAllowedRedirect(const std::string& redirect, const std::string& clientID) {
    constexpr std::string_view loopback = "http://127.0.0.1:";
    if (redirect.starts_with(loopback)) {
        std::size_t i = loopback.size();
        std::size_t digits = 0;
        while (i < redirect.size() && std::isdigit(static_cast<unsigned char>(redirect[i])))
            ++i, ++digits;
        return digits > 0 && digits <= 5 && (i == redirect.size() || redirect[i] == '/');
    }
    constexpr std::string_view suffix = ".apps.googleusercontent.com";
    if (!clientID.ends_with(suffix)) return false;
    // The scheme is the client id turned round: "12-ab.apps.googleusercontent.com" gives
    // "com.googleusercontent.apps.12-ab". The colon in the comparison keeps a longer scheme with
    // the same beginning from matching.
    const std::string scheme =
        "com.googleusercontent.apps." + clientID.substr(0, clientID.size() - suffix.size());
    return redirect.starts_with(scheme + ":");
}

// A redirect that already has a query is extended with "&", so its own parameters survive.
std::string withQuery(const std::string& redirect,
                      const std::vector<std::pair<std::string, std::string>>& pairs) {
    return redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
           stringOf(formURLEncoded(pairs));
}

void htmlPage(StandinResponse& response, int status, const std::string& body) {
    response.setText(status,
                     "<!doctype html><html><head><meta charset=\"utf-8\"><title>Google sign-in"
                     "</title></head><body>" +
                         body + "</body></html>",
                     "text/html; charset=utf-8");
    response.setHeader("Cache-Control", "no-store");
}

// The client and the redirect are checked first, and those errors are shown as a page, because the
// browser must not be sent to an address that has not been accepted. A request without a usable
// e-mail gets the form, which comes back here with the same parameters plus the user's answer.
void authorize(StandinState& state, const StandinRequest& request, StandinResponse& response) {
    auto param = [&](const char* name) { return request.param(name).value_or(""); };
    const std::string clientID = param("client_id");
    const std::string redirect = param("redirect_uri");
    if (!clientSecret(state, clientID)) return htmlPage(response, 401, "<p>invalid_client</p>");
    if (!isAllowedRedirect(redirect, clientID))
        return htmlPage(response, 400, "<p>redirect_uri_mismatch</p>");
    if (param("response_type") != "code" || param("code_challenge").empty() ||
        param("code_challenge_method") != "S256") {
        return htmlPage(response, 400, "<p>invalid_request</p>");
    }
    const std::string stateValue = param("state");
    // Checked before the e-mail, since the form's Cancel button can send "deny" with the address
    // left blank.
    if (request.param("deny")) {
        response.status = 302;
        response.setHeader(
            "Location", withQuery(redirect, {{"error", "access_denied"}, {"state", stateValue}}));
        return;
    }
    // Lower-cased so that one address in different spellings leads to the same "sub" in token().
    const std::string email = asciiLowercased(param("login_hint"));
    if (email.find('@') == std::string::npos) {
        std::string fields;
        for (const auto& [name, value] : request.params) {
            // The form supplies these two itself; a hidden copy would send the name twice.
            if (name == "login_hint" || name == "deny") continue;
            fields += "<input type=\"hidden\" name=\"" + htmlEscaped(name) + "\" value=\"" +
                      htmlEscaped(value) + "\">";
        }
        return htmlPage(
            response, 200,
            "<form method=\"get\" action=\"/o/oauth2/v2/auth\">" + fields +
                "<label>E-mail <input type=\"email\" name=\"login_hint\"></label>"
                "<button type=\"submit\">Continue</button>"
                "<button type=\"submit\" name=\"deny\" value=\"1\">Cancel</button></form>");
    }
    const std::string code = "standin-code-" + base64UrlEncode(randomBytes(24));
    // Records what token() must find again. The challenge is kept, not the verifier, which the
    // client first reveals when it redeems the code.
    state.update(kCodes, [&](json& codes) {
        if (!codes.is_object()) codes = json::object();
        codes[code] = {{"clientId", clientID},
                       {"redirectUri", redirect},
                       {"challenge", param("code_challenge")},
                       {"email", email},
                       {"issuedAt", nowSeconds()},
                       {"used", false}};
    });
    response.status = 302;
    response.setHeader(
        "Location",
        withQuery(redirect, {{"state", stateValue}, {"code", code}, {"scope", param("scope")}}));
}

void oauthError(StandinResponse& response, int status, const std::string& error,
                const std::string& description) {
    response.setJson(status, json{{"error", error}, {"error_description", description}});
}

// Has the three dot-separated parts of a JWT, but the last is random bytes and not a signature, in
// line with "alg" being "none".
std::string testIdToken(const json& claims) {
    return base64UrlEncode(std::string(R"({"alg":"none","typ":"JWT"})")) + "." +
           base64UrlEncode(claims.dump()) + "." + base64UrlEncode(randomBytes(32));
}

// The grant type and client are checked before the code is looked up, so a request refused for
// either leaves the code unspent.
void token(StandinState& state, const StandinRequest& request, StandinResponse& response) {
    const auto fields = parseFormFields(request.body);
    auto field = [&](const char* name) { return formField(fields, name); };
    if (field("grant_type") != "authorization_code") {
        return oauthError(response, 400, "unsupported_grant_type", "Invalid grant_type");
    }
    const std::string clientID = field("client_id");
    const auto secret = clientSecret(state, clientID);
    // A missing field reads as empty, so a client whose stored secret is empty may leave
    // "client_secret" out.
    if (!secret || field("client_secret") != *secret) {
        return oauthError(response, 401, "invalid_client", "The OAuth client was not found.");
    }
    // The code is spent by its first use, whatever that use's fate.
    json issued;
    state.update(kCodes, [&](json& codes) {
        if (!codes.is_object()) return;
        auto found = codes.find(field("code"));
        if (found == codes.end()) return;
        // Copied before the mark is set, so the first use still sees "used" as false and a second
        // one sees true. An unknown code leaves issued null.
        issued = *found;
        (*found)["used"] = true;
    });
    // The defaults make an incomplete record fail: no "used" counts as used, and no "issuedAt" as
    // long expired. A code aged exactly 600 seconds still passes; at 601 it is refused.
    if (issued.is_null() || issued.value("used", true) ||
        nowSeconds() - issued.value("issuedAt", std::int64_t{0}) > kCodeLifetime ||
        issued.value("clientId", std::string()) != clientID) {
        return oauthError(response, 400, "invalid_grant", "Malformed auth code.");
    }
    if (issued.value("redirectUri", std::string()) != field("redirect_uri")) {
        return oauthError(response, 400, "redirect_uri_mismatch", "Bad Request");
    }
    const std::string verifier = field("code_verifier");
    // PKCE's S256 check: hashing the verifier must give the challenge sent to authorize(), which
    // shows that the same client began the sign-in.
    if (verifier.empty() ||
        base64UrlEncode(sha256(verifier)) != issued.value("challenge", std::string())) {
        return oauthError(response, 400, "invalid_grant", "Invalid code verifier.");
    }
    const std::string email = issued.value("email", std::string());
    // Read once, so "exp" is exactly 3600 seconds after "iat".
    const std::int64_t now = nowSeconds();
    const json claims{{"iss", "https://accounts.google.com"},
                      {"aud", clientID},
                      {"azp", clientID},
                      {"sub", "google-" + sha256Hex(email).substr(0, 21)},
                      {"email", email},
                      {"email_verified", true},
                      {"iat", now},
                      {"exp", now + 3600}};
    response.setJson(200,
                     json{{"access_token", "standin-access-" + base64UrlEncode(randomBytes(24))},
                          {"expires_in", 3599},
                          {"token_type", "Bearer"},
                          {"scope", "openid email profile"},
                          {"id_token", testIdToken(claims)}});
    response.setHeader("Cache-Control", "no-store");
}

}  // namespace

void addGoogleOAuthRoutes(StandinServer& server) {
    StandinState& state = server.state();
    server.addRoute("GET", "/o/oauth2/v2/auth",
                    [&state](const StandinRequest& request, StandinResponse& response) {
                        authorize(state, request, response);
                    });
    server.addRoute("POST", "/token",
                    [&state](const StandinRequest& request, StandinResponse& response) {
                        token(state, request, response);
                    });
}

}  // namespace dovra::standin
