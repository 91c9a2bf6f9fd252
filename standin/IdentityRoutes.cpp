/*
 * Plays an identity service over HTTP: it signs accounts up and in, hands out id and refresh
 * tokens, and records mail codes, keeping everything in JSON documents of StandinState. A POST
 * goes through guarded(), which turns an IdentityFailure into an error answer, then checkKey(),
 * then the service's mutex, and then the method the path or grant names. Sign-up and both kinds of
 * sign-in end in signedIn(), which writes the token tables that uidForToken() and token() consult
 * later. Codes go the other way round: sendOobCode() records one, and update() or resetPassword()
 * uses it up through takeMail().
 */
#include "IdentityRoutes.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "FormFields.hpp"
#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinServer.hpp"
#include "StandinState.hpp"
#include "foundation/Ascii.hpp"
#include "foundation/Base64.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/Hex.hpp"
#include "foundation/Json.hpp"
#include "foundation/Sha256.hpp"

namespace dovra::standin {
namespace {

using nlohmann::json;

// Names of the documents in StandinState. Tests read and write them under these names, so a
// changed name here also changes what a test has to use.
constexpr const char* kSettings = "identity";
constexpr const char* kAccounts = "identityAccounts";
constexpr const char* kRefreshTokens = "identityRefreshTokens";
constexpr const char* kIdTokens = "identityIdTokens";
constexpr const char* kMail = "identityMail";

constexpr const char* kDefaultApiKey = "standin-identity-key";
constexpr const char* kDefaultProject = "dovra-standin";
// Stored with each account beside its hash, so a new value here applies to passwords set from then
// on while older hashes are still checked with their own count.
constexpr int kPasswordIterations = 60000;
// Counted in bytes, not characters. The refusal text in checkPassword() spells the number out, so
// the two have to change together.
constexpr std::size_t kMinimumPassword = 6;

// A refusal in the identity service's own shape; its message starts with the code.
struct IdentityFailure : std::runtime_error {
    // The message becomes what(), which guarded() copies into the answer; the status is used both
    // as the HTTP status and as the "code" in the body.
    IdentityFailure(int statusCode, std::string message)
        : std::runtime_error(message), status(statusCode) {}
    int status;
};

// Being noreturn, it can end a function that returns a value, as in sendOobCode(), and code after
// a failed check can rely on the check having held.
[[noreturn]] void fail(const std::string& message, int status = 400) {
    throw IdentityFailure(status, message);
}

// Uses the system clock because the values are stored and put into tokens as seconds since 1970; a
// steady clock has no such fixed start.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The argument counts random bytes, not characters: Base64 turns 3 bytes into 4 characters, so 21
// bytes give a text of 28.
std::string randomText(std::size_t bytes) { return base64UrlEncode(randomBytes(bytes)); }

// Gives an empty string when the member is missing or not a string. On a JSON value that is no
// object, find() returns end(), so a null may be passed in too; callers need to test only for
// empty.
std::string stringMember(const json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A shape check only: one "@" with something on each side and no blanks. "a@b" passes (at is 1,
// and 2 < 3), "a@" does not (2 < 2 is false), and a dot in the domain is not asked for.
bool isValidEmail(const std::string& email) {
    const auto at = email.find('@');
    return at != std::string::npos && at > 0 && at + 1 < email.size() &&
           email.find('@', at + 1) == std::string::npos &&
           email.find_first_of(" \t\r\n") == std::string::npos;
}

// The payload of a "header.payload.signature" token; null when it is not one.
json tokenPayload(const std::string& token) {
    // For "a.eyJ.b" first is 1 and second is 5, so the payload is the 3 characters from index 2.
    // Only this middle part is read.
    const auto first = token.find('.');
    if (first == std::string::npos) return nullptr;
    const auto second = token.find('.', first + 1);
    if (second == std::string::npos) return nullptr;
    auto decoded = base64UrlDecode(std::string_view(token).substr(first + 1, second - first - 1));
    if (!decoded) return nullptr;
    // Text that does not parse becomes null, and so does valid JSON of another kind, such as a
    // number or an array, so callers have one case to test.
    json payload = tryParseJson(stringOf(*decoded)).value_or(nullptr);
    return payload.is_object() ? payload : json(nullptr);
}

// Derives 32 bytes, the size of one SHA-256 digest, and returns them as 64 hex digits. The result
// depends on salt and iterations, so both must be stored with the hash to repeat it at sign-in.
std::string hashPassword(const std::string& password, const Bytes& salt, int iterations) {
    Bytes out(32);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return hexEncode(out);
}

// CRYPTO_memcmp takes the same time wherever the texts differ, but it needs equal lengths, hence
// the size test before it.
bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A document that is missing or not an object reads as an empty one, so lookups simply find
// nothing, whatever a test has put there.
json objectDocument(const StandinState& state, const char* name) {
    auto found = state.document(name);
    return found && found->is_object() ? *found : json::object();
}

// Returns a copy, or null for an unknown uid. Changes to the copy reach the state only through
// storeAccount().
json accountIn(const StandinState& state, const std::string& uid) {
    const json accounts = objectDocument(state, kAccounts);
    auto found = accounts.find(uid);
    return found == accounts.end() ? json(nullptr) : *found;
}

// The uid of an unexpired id token whose account is still there and not disabled.
std::optional<std::string> uidForToken(const StandinState& state, const std::string& idToken) {
    // Kept apart from IdentityService so that the service and uidForIdToken() decide by the same
    // rule. It takes no lock of its own.
    if (idToken.empty()) return std::nullopt;
    const json tokens = objectDocument(state, kIdTokens);
    auto entry = tokens.find(idToken);
    // A token is already expired in the second it names: with expiresAt 1000 it works at 999 and
    // not at 1000. An entry without expiresAt counts as 0 and so as expired.
    if (entry == tokens.end() || entry->value("expiresAt", std::int64_t{0}) <= nowSeconds()) {
        return std::nullopt;
    }
    const std::string uid = stringMember(*entry, "uid");
    // The account is looked up on each call instead of being trusted from the token, so disabling
    // or removing an account makes its id tokens useless at once.
    const json account = accountIn(state, uid);
    if (account.is_null() || account.value("disabled", false)) return std::nullopt;
    return uid;
}

// The identity service's data and rules. One lock makes each request a single step over the
// several documents it touches.
class IdentityService {
public:
    // Keeps a reference, so the state must outlive the service and the route handlers that share
    // it.
    explicit IdentityService(StandinState& state) : state_(state) {}

    // Asks for no key, since this is where a client learns it. The settings are read once, so
    // apiKey and projectId come from the same reading.
    void config(StandinResponse& response) {
        const json settings = this->settings();
        json answer{{"apiKey", apiKey(settings)},
                    {"projectId", projectId(settings)},
                    {"authDomain", "localhost"},
                    {"googleEnabled", true}};
        response.setJson(200, answer);
    }

    // The method is the part of the path segment after "accounts:", so "accounts:signUp" runs
    // signUp(). Key, name prefix and body are checked before the lock is taken; an unknown method
    // after the prefix is refused with 404 only once the body has proved to be an object.
    void accounts(const StandinRequest& request, StandinResponse& response) {
        guarded(response, [&] {
            checkKey(request);
            const std::string& name = request.pathParams.at("method");
            if (!name.starts_with("accounts:")) fail("NOT_FOUND : no method " + name, 404);
            const std::string method = name.substr(std::string_view("accounts:").size());
            json body = tryParseJson(request.body).value_or(nullptr);
            if (!body.is_object()) fail("INVALID_JSON_PAYLOAD");
            // Held until the chosen method returns, so its checks and its writes are not mixed
            // with those of another accounts or token request. Without it two sign-ups could both
            // find an address free.
            std::lock_guard lock(mutex_);
            if (method == "signUp") return signUp(body);
            if (method == "signInWithPassword") return signInWithPassword(body);
            if (method == "sendOobCode") return sendOobCode(body);
            if (method == "update") return update(body);
            if (method == "resetPassword") return resetPassword(body);
            if (method == "signInWithIdp") return signInWithIdp(body);
            if (method == "lookup") return lookup(body);
            fail("NOT_FOUND : no accounts method " + method, 404);
        });
    }

    // Exchanges a refresh token for a new id token. The body is a form, not JSON, and the refresh
    // token is handed back unchanged, so a client can go on using the same one.
    void token(const StandinRequest& request, StandinResponse& response) {
        guarded(response, [&] {
            checkKey(request);
            const auto form = parseFormFields(request.body);
            auto field = [&](const char* name) {
                auto found = form.find(name);
                return found == form.end() ? std::string() : found->second;
            };
            if (field("grant_type") != "refresh_token") fail("INVALID_GRANT_TYPE");
            const std::string refreshToken = field("refresh_token");
            if (refreshToken.empty()) fail("MISSING_REFRESH_TOKEN");
            std::lock_guard lock(mutex_);
            const json settings = this->settings();
            // Comes before the token lookup, so a test can make even a good refresh token fail
            // with the code it chose. Malformed requests are still refused with their own codes
            // above.
            if (auto scripted = stringMember(settings, "refreshError"); !scripted.empty())
                fail(scripted);
            const json tokens = document(kRefreshTokens);
            auto entry = tokens.find(refreshToken);
            if (entry == tokens.end()) fail("INVALID_REFRESH_TOKEN");
            const std::string uid = stringMember(*entry, "uid");
            const json account = accountFor(uid);
            if (account.is_null()) fail("USER_NOT_FOUND");
            if (account.value("disabled", false)) fail("USER_DISABLED");
            // Refuses tokens issued before the account's validSince, which resetPassword() moves
            // forward. Accounts start with 0, so nothing is refused until then.
            if (entry->value("issuedAt", std::int64_t{0}) <
                account.value("validSince", std::int64_t{0})) {
                fail("TOKEN_EXPIRED");
            }
            const std::int64_t lifetime = tokenLifetime(settings);
            json answer{{"access_token", ""},
                        {"expires_in", std::to_string(lifetime)},
                        {"token_type", "Bearer"},
                        {"refresh_token", refreshToken},
                        {"id_token", ""},
                        {"user_id", uid},
                        {"project_id", projectId(settings)}};
            // The access token is the same text as the id token, so both are found in the one id
            // token table.
            answer["id_token"] = issueIdToken(uid, account, "password", settings);
            answer["access_token"] = answer["id_token"];
            return answer;
        });
    }

private:
    // Runs a step that returns the answer's JSON and sends it with status 200. Only
    // IdentityFailure is turned into an error answer here; other exceptions, such as the one from
    // hashPassword(), pass on to the caller.
    template <typename Step>
    void guarded(StandinResponse& response, Step step) {
        try {
            response.setJson(200, step());
        } catch (const IdentityFailure& failure) {
            const std::string message = failure.what();
            response.setJson(failure.status,
                             json{{"error",
                                   {{"code", failure.status},
                                    {"message", message},
                                    {"errors", json::array({{{"message", message},
                                                             {"domain", "global"},
                                                             {"reason", "invalid"}}})}}}});
        }
    }

    json settings() const { return document(kSettings); }
    json document(const char* name) const { return objectDocument(state_, name); }
    // An empty or non-string setting falls back to the default, so checkKey() always has a
    // non-empty key to compare with, the same one config() reports.
    static std::string apiKey(const json& settings) {
        auto key = stringMember(settings, "apiKey");
        return key.empty() ? kDefaultApiKey : key;
    }
    static std::string projectId(const json& settings) {
        auto id = stringMember(settings, "projectId");
        return id.empty() ? kDefaultProject : id;
    }
    // Anything but a number gives 3600. A test can put 0 to get id tokens that are expired as soon
    // as they are issued, because expiresAt then equals the current second.
    static std::int64_t tokenLifetime(const json& settings) {
        auto found = settings.find("tokenLifetimeSeconds");
        return found != settings.end() && found->is_number() ? found->get<std::int64_t>() : 3600;
    }
    static bool providerDisabled(const json& settings, const std::string& provider) {
        auto found = settings.find("disabledProviders");
        return found != settings.end() && found->is_array() &&
               std::find(found->begin(), found->end(), provider) != found->end();
    }

    // Reads the settings on each request, so a key changed by a test counts from the next one. A
    // missing or empty key answers 403, a wrong one 400.
    void checkKey(const StandinRequest& request) const {
        auto key = request.param("key");
        if (!key || key->empty()) {
            fail("The request is missing a valid API key.", 403);
        }
        if (*key != apiKey(settings())) fail("API key not valid. Please pass a valid API key.");
    }

    json accountFor(const std::string& uid) const { return accountIn(state_, uid); }

    // Compares exactly, so callers pass the address in the lower case accounts are created with.
    // They also rule out an empty one first: accounts from a provider token without an email store
    // "", and an empty search would match them.
    std::optional<std::string> uidForEmail(const std::string& email) const {
        const json accounts = document(kAccounts);
        for (auto it = accounts.begin(); it != accounts.end(); ++it) {
            if (stringMember(*it, "email") == email) return it.key();
        }
        return std::nullopt;
    }

    // Replaces the account's whole entry, so the caller must pass a complete account, normally a
    // changed copy from accountFor(). Other accounts stay as they are.
    void storeAccount(const std::string& uid, const json& account) {
        state_.update(kAccounts, [&](json& accounts) {
            if (!accounts.is_object()) accounts = json::object();
            accounts[uid] = account;
        });
    }

    // Builds a token with readable claims and enters it in the token table. The third part is 32
    // random bytes, which keeps two tokens apart even when they are issued to one account in the
    // same second with equal claims.
    std::string issueIdToken(const std::string& uid, const json& account,
                             const std::string& provider, const json& settings) {
        const std::int64_t now = nowSeconds();
        const std::int64_t expiresAt = now + tokenLifetime(settings);
        const std::string project = projectId(settings);
        json payload{{"iss", "https://securetoken.google.com/" + project},
                     {"aud", project},
                     {"sub", uid},
                     {"user_id", uid},
                     {"email", stringMember(account, "email")},
                     {"email_verified", account.value("emailVerified", false)},
                     {"iat", now},
                     {"exp", expiresAt},
                     {"firebase", {{"sign_in_provider", provider}}}};
        // Unsigned: the token table below is what makes a token valid here.
        const std::string token = base64UrlEncode(std::string(R"({"alg":"none","typ":"JWT"})")) +
                                  "." + base64UrlEncode(payload.dump()) + "." + randomText(32);
        // Expired entries are dropped on each issue, so the table does not keep growing. The new
        // entry goes in after the sweep and is therefore stored even when its lifetime is 0.
        state_.update(kIdTokens, [&](json& tokens) {
            if (!tokens.is_object()) tokens = json::object();
            for (auto it = tokens.begin(); it != tokens.end();) {
                // erase() returns the iterator after the removed entry; stepping on from the
                // erased one would be invalid.
                it = it->value("expiresAt", std::int64_t{0}) <= now ? tokens.erase(it)
                                                                    : std::next(it);
            }
            tokens[token] = {{"uid", uid}, {"expiresAt", expiresAt}};
        });
        return token;
    }

    // The entry has no expiry, only the time of issue, which token() compares with the account's
    // validSince.
    std::string issueRefreshToken(const std::string& uid) {
        const std::string token = randomText(48);
        state_.update(kRefreshTokens, [&](json& tokens) {
            if (!tokens.is_object()) tokens = json::object();
            tokens[token] = {{"uid", uid}, {"issuedAt", nowSeconds()}};
        });
        return token;
    }

    // The tokens of a successful sign-in, in the accounts methods' answer fields.
    json signedIn(const std::string& uid, const json& account, const std::string& provider) {
        // Read once and used for both the token and "expiresIn", so the lifetime told to the
        // client matches the one stored.
        const json settings = this->settings();
        return json{{"localId", uid},
                    {"email", stringMember(account, "email")},
                    {"idToken", issueIdToken(uid, account, provider, settings)},
                    {"refreshToken", issueRefreshToken(uid)},
                    {"expiresIn", std::to_string(tokenLifetime(settings))}};
    }

    static void checkPassword(const std::string& password) {
        if (password.empty()) fail("MISSING_PASSWORD");
        if (password.size() < kMinimumPassword) {
            fail("WEAK_PASSWORD : Password should be at least 6 characters");
        }
    }

    // Changes only the account passed in; the caller still has to store it. A fresh salt each time
    // gives the same password a different hash.
    static void setPassword(json& account, const std::string& password) {
        const Bytes salt = randomBytes(16);
        account["passwordSalt"] = hexEncode(salt);
        account["passwordIterations"] = kPasswordIterations;
        account["passwordHash"] = hashPassword(password, salt, kPasswordIterations);
    }

    // Returns false for an account without a password hash, such as one made by a provider
    // sign-in, and for a salt that is not hex. The iteration count comes from the account, not
    // from the current constant.
    static bool passwordMatches(const json& account, const std::string& password) {
        const std::string stored = stringMember(account, "passwordHash");
        const auto salt = hexDecode(stringMember(account, "passwordSalt"));
        if (stored.empty() || !salt) return false;
        return sameText(stored,
                        hashPassword(password, *salt,
                                     account.value("passwordIterations", kPasswordIterations)));
    }

    // Refusals come in a fixed order: provider, address, password, then an address already in use,
    // so a request with several faults gets the first of these codes.
    json signUp(const json& body) {
        const json settings = this->settings();
        if (providerDisabled(settings, "password")) fail("OPERATION_NOT_ALLOWED");
        const std::string email = asciiLowercased(stringMember(body, "email"));
        if (email.empty()) fail("MISSING_EMAIL");
        if (!isValidEmail(email)) fail("INVALID_EMAIL");
        const std::string password = stringMember(body, "password");
        checkPassword(password);
        if (uidForEmail(email)) fail("EMAIL_EXISTS");

        const std::string uid = randomText(21);
        // The providers object maps a sign-in method to its id there, here the address itself.
        // signInWithIdp() searches it by subject, and lookup() lists it.
        json account{
            {"email", email},    {"emailVerified", settings.value("verifyEmailOnSignUp", false)},
            {"disabled", false}, {"providers", {{"password", email}}},
            {"validSince", 0},   {"createdAt", nowSeconds()}};
        setPassword(account, password);
        storeAccount(uid, account);
        json answer = signedIn(uid, account, "password");
        answer["kind"] = "identitytoolkit#SignupNewUserResponse";
        return answer;
    }

    json signInWithPassword(const json& body) {
        const std::string email = asciiLowercased(stringMember(body, "email"));
        if (email.empty() || !isValidEmail(email)) fail("INVALID_EMAIL");
        const std::string password = stringMember(body, "password");
        if (password.empty()) fail("MISSING_PASSWORD");
        if (providerDisabled(settings(), "password")) fail("OPERATION_NOT_ALLOWED");
        const auto uid = uidForEmail(email);
        const json account = uid ? accountFor(*uid) : json(nullptr);
        // An unknown address and a wrong password get the same code, so the answer does not tell
        // which it was. That an account is disabled is said only after the password has matched.
        if (account.is_null() || !passwordMatches(account, password))
            fail("INVALID_LOGIN_CREDENTIALS");
        if (account.value("disabled", false))
            fail("USER_DISABLED : The user account has been disabled by an administrator.");
        json answer = signedIn(*uid, account, "password");
        answer["kind"] = "identitytoolkit#VerifyPasswordResponse";
        answer["registered"] = true;
        answer["displayName"] = "";
        return answer;
    }

    // The entry is stored without a "used" member, which takeMail() reads as not yet used. The
    // code leaves through the mail document; the answers of sendOobCode() do not contain it.
    std::string recordMail(const std::string& requestType, const std::string& uid,
                           const std::string& email) {
        const std::string code = randomText(24);
        state_.update(kMail, [&](json& mail) {
            if (!mail.is_array()) mail = json::array();
            mail.push_back(
                {{"requestType", requestType}, {"email", email}, {"uid", uid}, {"oobCode", code}});
        });
        return code;
    }

    // A verification mail is asked for with an id token and goes to that account's stored address;
    // a reset is asked for by address alone, since the user cannot sign in.
    json sendOobCode(const json& body) {
        const std::string type = stringMember(body, "requestType");
        if (type == "VERIFY_EMAIL") {
            const auto uid = uidForLocked(stringMember(body, "idToken"));
            if (!uid) fail("INVALID_ID_TOKEN");
            const std::string email = stringMember(accountFor(*uid), "email");
            recordMail(type, *uid, email);
            return json{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"},
                        {"email", email}};
        }
        if (type == "PASSWORD_RESET") {
            const std::string email = asciiLowercased(stringMember(body, "email"));
            if (email.empty()) fail("MISSING_EMAIL");
            if (!isValidEmail(email)) fail("INVALID_EMAIL");
            const auto uid = uidForEmail(email);
            if (!uid) fail("EMAIL_NOT_FOUND");
            recordMail(type, *uid, email);
            return json{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"},
                        {"email", email}};
        }
        fail("INVALID_REQ_TYPE");
    }

    // Takes a recorded mail's code out of the log, once.
    json takeMail(const std::string& code, const std::string& requestType) {
        // Must come first: stringMember() gives "" for entries without a code, so an empty code
        // could match one of them.
        if (code.empty()) fail("MISSING_OOB_CODE");
        json found;
        state_.update(kMail, [&](json& mail) {
            if (!mail.is_array()) return;
            for (auto& entry : mail) {
                // The request type must match as well, so a reset code cannot verify an address.
                // The string tests also come before value(), which throws on an entry that is no
                // object; such an entry has already failed them.
                if (stringMember(entry, "oobCode") == code &&
                    stringMember(entry, "requestType") == requestType &&
                    !entry.value("used", false)) {
                    // Finding and marking happen inside one update, so a code works once. The
                    // entry itself stays in the list for a test to read.
                    entry["used"] = true;
                    found = entry;
                    return;
                }
            }
        });
        if (found.is_null()) fail("INVALID_OOB_CODE");
        return found;
    }

    // Applies a verification code. The account comes from the recorded mail and not from the
    // request, and the code is used up even when that account no longer exists.
    json update(const json& body) {
        const json mail = takeMail(stringMember(body, "oobCode"), "VERIFY_EMAIL");
        const std::string uid = stringMember(mail, "uid");
        json account = accountFor(uid);
        if (account.is_null()) fail("USER_NOT_FOUND");
        account["emailVerified"] = true;
        storeAccount(uid, account);
        return json{{"kind", "identitytoolkit#SetAccountInfoResponse"},
                    {"localId", uid},
                    {"email", stringMember(account, "email")},
                    {"emailVerified", true}};
    }

    json resetPassword(const json& body) {
        const std::string password = stringMember(body, "newPassword");
        // Checked before takeMail(), so a password that is too short does not use up the code and
        // the user can try again with it.
        checkPassword(password);
        const json mail = takeMail(stringMember(body, "oobCode"), "PASSWORD_RESET");
        const std::string uid = stringMember(mail, "uid");
        json account = accountFor(uid);
        if (account.is_null()) fail("USER_NOT_FOUND");
        setPassword(account, password);
        // A new password ends every session signed in with the old one.
        account["validSince"] = nowSeconds() + 1;
        // With a reset at second 1000, validSince is 1001, so token() refuses refresh tokens
        // issued at 1000 or earlier. With a plain 1000, those issued earlier in the same second
        // would still pass. Hash and validSince are stored together in one write.
        storeAccount(uid, account);
        return json{{"kind", "identitytoolkit#ResetPasswordResponse"},
                    {"email", stringMember(account, "email")},
                    {"requestType", "PASSWORD_RESET"}};
    }

    // Signs in with a provider's token in three ways: an account linked to the subject is used, an
    // address that already has an account asks for confirmation, and otherwise a new account is
    // made.
    json signInWithIdp(const json& body) {
        const auto form = parseFormFields(stringMember(body, "postBody"));
        auto field = [&](const char* name) {
            auto found = form.find(name);
            return found == form.end() ? std::string() : found->second;
        };
        const std::string provider = field("providerId");
        if (provider != "google.com" && provider != "apple.com") fail("INVALID_PROVIDER_ID");
        const json settings = this->settings();
        if (providerDisabled(settings, provider)) fail("OPERATION_NOT_ALLOWED");
        const std::string idpToken = field("id_token");
        const json claims = tokenPayload(idpToken);
        const std::string subject =
            claims.is_object() ? stringMember(claims, "sub") : std::string();
        if (subject.empty())
            fail("INVALID_IDP_RESPONSE : the identity provider's token is not readable");
        // The claim holds the SHA-256 hex of the nonce and the form holds the raw text, so the raw
        // one is hashed before comparing. A token without the claim skips the check; a claim that
        // is not a string reads as empty and never equals 64 hex digits.
        if (claims.contains("nonce") &&
            stringMember(claims, "nonce") != sha256Hex(field("nonce"))) {
            fail(
                "MISSING_OR_INVALID_NONCE : Duplicate credential received. Please try again with a "
                "new credential.");
        }
        const std::string email = asciiLowercased(stringMember(claims, "email"));
        // Accepted as the boolean true or as the text "true"; a missing claim or any other value
        // counts as not verified.
        const json verifiedClaim = claims.value("email_verified", json(false));
        const bool verified = verifiedClaim == true || verifiedClaim == "true";

        const json accounts = document(kAccounts);
        std::optional<std::string> uid;
        // Matches on provider and subject, not on the address, so a user whose address at the
        // provider has changed still reaches the same account. An account without this provider
        // yields null, which never equals the subject.
        for (auto it = accounts.begin(); it != accounts.end(); ++it) {
            auto providers = it->value("providers", json::object());
            if (providers.is_object() && providers.value(provider, json()) == subject)
                uid = it.key();
        }
        bool isNew = false;
        json account;
        if (uid) {
            account = accountFor(*uid);
            if (account.value("disabled", false)) fail("USER_DISABLED");
        } else {
            // Without this test, a token that has no email would match any account stored with an
            // empty one.
            if (!email.empty()) {
                if (auto existing = uidForEmail(email)) {
                    // One account per address: linking needs the other method's sign-in first.
                    json methods = json::array();
                    const json linked = accountFor(*existing).value("providers", json::object());
                    for (auto it = linked.begin(); it != linked.end(); ++it)
                        methods.push_back(it.key());
                    // Answered with status 200 but without tokens, and nothing is stored. The
                    // client learns from "verifiedProvider" which methods, for example "password",
                    // the existing account has.
                    return json{{"kind", "identitytoolkit#VerifyAssertionResponse"},
                                {"providerId", provider},
                                {"federatedId", subject},
                                {"email", email},
                                {"needConfirmation", true},
                                {"verifiedProvider", methods}};
                }
            }
            uid = randomText(21);
            isNew = true;
            // Only a new account takes the verified flag from the token. For an account already
            // there the stored flag stands, and the answer below reports that one.
            account = json{{"email", email},    {"emailVerified", verified},
                           {"disabled", false}, {"providers", {{provider, subject}}},
                           {"validSince", 0},   {"createdAt", nowSeconds()}};
            storeAccount(*uid, account);
        }
        json answer = signedIn(*uid, account, provider);
        answer["kind"] = "identitytoolkit#VerifyAssertionResponse";
        answer["providerId"] = provider;
        answer["federatedId"] = subject;
        answer["emailVerified"] = account.value("emailVerified", false);
        answer["oauthIdToken"] = idpToken;
        answer["isNewUser"] = isNew;
        return answer;
    }

    // Describes the account behind an id token. "users" is a list by format and holds exactly one
    // entry here; for the password method "federatedId" is the address, for a provider it is the
    // subject.
    json lookup(const json& body) {
        const auto uid = uidForLocked(stringMember(body, "idToken"));
        if (!uid) fail("INVALID_ID_TOKEN");
        const json account = accountFor(*uid);
        json providers = json::array();
        const json linked = account.value("providers", json::object());
        for (auto it = linked.begin(); it != linked.end(); ++it) {
            providers.push_back({{"providerId", it.key()}, {"federatedId", it.value()}});
        }
        return json{
            {"kind", "identitytoolkit#GetAccountInfoResponse"},
            {"users", json::array({{{"localId", *uid},
                                    {"email", stringMember(account, "email")},
                                    {"emailVerified", account.value("emailVerified", false)},
                                    {"disabled", account.value("disabled", false)},
                                    {"providerUserInfo", providers}}})}};
    }

    // Called with mutex_ already held by accounts(). It must not lock again, because std::mutex is
    // not recursive.
    std::optional<std::string> uidForLocked(const std::string& idToken) const {
        return uidForToken(state_, idToken);
    }

    StandinState& state_;
    // Taken in accounts() and token() only; the private methods rely on their caller for it. It
    // does not cover writers that go straight to the state, such as setVerifyEmailOnSignUp().
    std::mutex mutex_;
};

}  // namespace

void addIdentityRoutes(StandinServer& server) {
    // The handlers share one service, and with it one mutex, so accounts and token requests
    // exclude each other. Each handler's copy of the pointer keeps the service alive.
    auto service = std::make_shared<IdentityService>(server.state());
    server.addRoute(
        "GET", "/account/config",
        [service](const StandinRequest&, StandinResponse& response) { service->config(response); });
    // The placeholder takes the whole segment, "accounts:" included; accounts() strips that
    // prefix. Its name must stay "method", the key accounts() looks up.
    server.addRoute("POST", "/identitytoolkit/v1/{method}",
                    [service](const StandinRequest& request, StandinResponse& response) {
                        service->accounts(request, response);
                    });
    server.addRoute("POST", "/securetoken/v1/token",
                    [service](const StandinRequest& request, StandinResponse& response) {
                        service->token(request, response);
                    });
}

// Counts for accounts created by signUp() afterwards; those already stored keep their flag.
void setVerifyEmailOnSignUp(StandinState& state, bool verified) {
    state.update(kSettings, [verified](json& settings) {
        if (!settings.is_object()) settings = json::object();
        settings["verifyEmailOnSignUp"] = verified;
    });
}

// Uses the same check as lookup(), so a token is accepted on other paths by the same rule as here;
// an empty token gives nullopt.
std::optional<std::string> uidForIdToken(StandinState& state, const std::string& idToken) {
    return uidForToken(state, idToken);
}

}  // namespace dovra::standin
