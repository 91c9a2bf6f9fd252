/*
 * Serves the browser sign-in page and completes the sign-in it starts. The GET page carries
 * provider, redirect and state in hidden fields, and the POST reads them back and checks them
 * again, so the server remembers nothing between the two. The POST then finds or makes the
 * account, stores a refresh token and hands it over through a form that submits itself to the
 * redirect, or as JSON. Accounts and tokens live in the shared state documents "identityAccounts"
 * and "identityRefreshTokens".
 */
#include "BrowserSignInRoutes.hpp"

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

namespace dovra::standin {
namespace {

using nlohmann::json;

// Seconds since the Unix epoch, as stored in "createdAt" and "issuedAt".
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool isLoopbackCallback(const std::string& redirect) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    constexpr std::string_view suffix = "/callback";
    if (!redirect.starts_with(prefix) || !redirect.ends_with(suffix)) return false;
    // What lies between prefix and suffix. The two cannot overlap in a text that has both, so the
    // length does not wrap below zero.
    const std::string_view port = std::string_view(redirect).substr(
        prefix.size(), redirect.size() - prefix.size() - suffix.size());
    if (port.empty() || port.size() > 5) return false;
    // With digits alone, no other host, user name or further path can stand between the address
    // and "/callback".
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The ids under which an account's "providers" object lists its links. None marks a provider the
// page does not serve, which problem() turns into a refusal.
std::optional<std::string> providerId(const std::string& provider) {
    if (provider == "google") return "google.com";
    if (provider == "apple") return "apple.com";
    return std::nullopt;
}

// What the page was opened with; an error text when it cannot serve that attempt.
struct Attempt {
    std::string provider;
    std::string redirect;
    std::string state;

    // Gives the first problem found. When there is none, providerId() is known to have a value,
    // and completeSignIn() dereferences it without another test.
    std::optional<std::string> problem() const {
        if (!providerId(provider)) return "unknown provider";
        if (!isLoopbackCallback(redirect)) return "the redirect must be a loopback callback";
        if (state.empty()) return "missing state";
        return std::nullopt;
    }
};

// `body` goes into the page as it is, so callers escape any text from the request first.
void htmlPage(StandinResponse& response, int status, const std::string& body) {
    response.setText(status,
                     "<!doctype html><html><head><meta charset=\"utf-8\"><title>Dovra sign-in"
                     "</title></head><body>" +
                         body + "</body></html>",
                     "text/html; charset=utf-8");
    // The page may hold a refresh token, which must not stay in a browser cache.
    response.setHeader("Cache-Control", "no-store");
}

// Both parts are escaped, so a quote in a value cannot end the attribute early.
std::string hidden(const std::string& name, const std::string& value) {
    return "<input type=\"hidden\" name=\"" + htmlEscaped(name) + "\" value=\"" +
           htmlEscaped(value) + "\">";
}

void showPage(const StandinRequest& request, StandinResponse& response) {
    // A missing parameter becomes empty text, which problem() refuses like a wrong one.
    const Attempt attempt{request.param("provider").value_or(""),
                          request.param("redirect").value_or(""),
                          request.param("state").value_or("")};
    if (auto problem = attempt.problem()) {
        htmlPage(response, 400, "<p>" + htmlEscaped(*problem) + "</p>");
        return;
    }
    // The e-mail field is required, so the cancel button needs "formnovalidate" to submit the form
    // while it is empty.
    htmlPage(response, 200,
             "<form method=\"post\" action=\"/auth/desktop\">" +
                 hidden("provider", attempt.provider) + hidden("redirect", attempt.redirect) +
                 hidden("state", attempt.state) +
                 "<label>E-mail <input type=\"email\" name=\"email\" required></label>"
                 "<button type=\"submit\">Sign in with " +
                 htmlEscaped(attempt.provider) +
                 "</button><button type=\"submit\" name=\"cancel\" value=\"1\" formnovalidate>"
                 "Cancel</button></form>");
}

// The uid of the account linked to `subject` at `provider`, linking or making one as the
// hosted page's sign-in would; nullopt when that account is disabled.
std::optional<std::string> accountFor(StandinState& state, const std::string& provider,
                                      const std::string& subject, const std::string& email) {
    std::optional<std::string> uid;
    bool disabled = false;
    // Searching, linking and creating happen in one update, so they all work on the same accounts
    // document.
    state.update("identityAccounts", [&](json& accounts) {
        if (!accounts.is_object()) accounts = json::object();
        // The link to the provider is tried on all accounts before any e-mail address, so an
        // existing link wins over another account with the same address.
        for (auto it = accounts.begin(); it != accounts.end() && !uid; ++it) {
            const json providers = it->value("providers", json::object());
            if (providers.is_object() && providers.value(provider, json()) == subject)
                uid = it.key();
        }
        // An account made through Google is found here on a first sign-in with Apple at the same
        // address: it gains an "apple.com" entry and keeps its uid.
        for (auto it = accounts.begin(); it != accounts.end() && !uid; ++it) {
            if (it->value("email", std::string()) == email) {
                uid = it.key();
                (*it)["providers"][provider] = subject;
            }
        }
        if (!uid) {
            // 21 bytes give 28 base64url characters with no padding.
            uid = base64UrlEncode(randomBytes(21));
            accounts[*uid] = json{{"email", email},    {"emailVerified", true},
                                  {"disabled", false}, {"providers", {{provider, subject}}},
                                  {"validSince", 0},   {"createdAt", nowSeconds()}};
        }
        // Read after the account was found or made, so it covers all three ways to get a uid.
        disabled = accounts[*uid].value("disabled", false);
    });
    if (disabled) return std::nullopt;
    return uid;
}

// The token is the key of its entry, so looking it up leads to the uid. 48 random bytes make it 64
// characters long.
std::string issueRefreshToken(StandinState& state, const std::string& uid) {
    const std::string token = base64UrlEncode(randomBytes(48));
    state.update("identityRefreshTokens", [&](json& tokens) {
        if (!tokens.is_object()) tokens = json::object();
        tokens[token] = {{"uid", uid}, {"issuedAt", nowSeconds()}};
    });
    return token;
}

void completeSignIn(StandinState& state, const StandinRequest& request, StandinResponse& response) {
    const auto fields = parseFormFields(request.body);
    const Attempt attempt{formField(fields, "provider"), formField(fields, "redirect"),
                          formField(fields, "state")};
    const bool wantsJson = request.header("accept").find("application/json") != std::string::npos;
    // Refusals take the same form as the successful answer would: JSON for a client that asked for
    // it, a page for a browser.
    auto refuse = [&](int status, const std::string& problem) {
        if (wantsJson) {
            response.setError(status, "invalid_request", problem);
        } else {
            htmlPage(response, status, "<p>" + htmlEscaped(problem) + "</p>");
        }
    };
    if (auto problem = attempt.problem()) return refuse(400, *problem);

    // Stays empty when the user cancels; both answers below then go out with the state but no
    // token.
    std::optional<std::string> refreshToken;
    if (formField(fields, "cancel").empty()) {
        const std::string email = asciiLowercased(formField(fields, "email"));
        // Only asks for some text on both sides of the first "@": "a@" has it at 1, the last
        // place, and is refused.
        const auto at = email.find('@');
        if (at == std::string::npos || at == 0 || at + 1 == email.size())
            return refuse(400, "invalid e-mail");
        const std::string provider = *providerId(attempt.provider);
        // Derived from the address alone, so a repeated sign-in gives the same subject and
        // accountFor() finds the link made the first time.
        const std::string subject = attempt.provider + "-" + sha256Hex(email).substr(0, 21);
        const auto uid = accountFor(state, provider, subject, email);
        if (!uid) return refuse(403, "the account is disabled");
        refreshToken = issueRefreshToken(state, *uid);
    }

    if (wantsJson) {
        json answer{{"redirect", attempt.redirect}, {"state", attempt.state}};
        if (refreshToken) answer["refresh_token"] = *refreshToken;
        response.setJson(200, answer);
        response.setHeader("Cache-Control", "no-store");
        return;
    }
    // The script submits the form at once; the button is for browsers that do not run it.
    htmlPage(response, 200,
             "<form method=\"post\" action=\"" + htmlEscaped(attempt.redirect) + "\">" +
                 hidden("state", attempt.state) +
                 (refreshToken ? hidden("refresh_token", *refreshToken) : "") +
                 "<button type=\"submit\">Return to Dovra Voice</button></form>"
                 "<script>document.forms[0].submit();</script>");
}

}  // namespace

void addBrowserSignInRoutes(StandinServer& server) {
    // The POST handler keeps a reference to this state, which must live as long as the route.
    StandinState& state = server.state();
    server.addRoute("GET", "/auth/desktop",
                    [](const StandinRequest& request, StandinResponse& response) {
                        showPage(request, response);
                    });
    server.addRoute("POST", "/auth/desktop",
                    [&state](const StandinRequest& request, StandinResponse& response) {
                        completeSignIn(state, request, response);
                    });
}

}  // namespace dovra::standin
