/*
 * Turns answers of the hosted identity service into one stored session and serves id tokens from
 * it. The sign-ins read the generation, wait on a provider or the network, and meet in
 * completeSignIn, which stores the session only if that generation still stands. signUp and
 * resendVerification stop after the mail request. validIDToken answers from memory while the token
 * lasts and otherwise joins a shared refresh, which writes its result back only under an unchanged
 * state key. Session, generation, configuration and callback are guarded by mutex_; methods ending
 * in Locked expect it held.
 */
#include "auth/AuthService.hpp"

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/AppleSignIn.hpp"
#include "auth/AuthError.hpp"
#include "auth/TokenPolicy.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Log.hpp"
#include "foundation/SystemClock.hpp"
#include "platform/APIError.hpp"
#include "platform/HTTPTransport.hpp"
#include "platform/InMemorySecretStore.hpp"
#include "platform/SecretStore.hpp"
#include "service/FormEncoding.hpp"
#include "service/JSONObject.hpp"
#include "service/ServiceURL.hpp"

namespace dovra {
namespace {

constexpr const char* kSessionKey = "session";
constexpr double kConfigTimeout = 15;
constexpr double kIdentityTimeout = 20;
constexpr std::int64_t kDefaultLifetime = 3600;

AuthError authError(std::string code, std::string_view messageKey) {
    return AuthError::withKey(std::move(code), messageKey);
}

// The lifetime counts from the moment the answer is processed, on the injected clock. With the
// clock at 1000 and a lifetime of 1800 the token expires at 2800; with no readable lifetime the
// default of 3600 gives 4600. The key differs by answer: expiresIn in the accounts form,
// expires_in from the token endpoint.
Date expiryFrom(const Clock& clock, const Json& answer, std::string_view key) {
    const std::int64_t lifetime =
        TokenPolicy::seconds(findMember(answer, key)).value_or(kDefaultLifetime);
    return Date{clock.date().secondsSince2001 + static_cast<double>(lifetime)};
}

// The token endpoint's refresh-token exchange, as both the refresh and the browser sign-in send it.
std::optional<HTTPRequest> tokenRequest(const std::string& secureTokenBase,
                                        const std::string& apiKey,
                                        const std::string& refreshToken) {
    auto url = appendingPath(secureTokenBase, "v1/token");
    if (url) url = appendingQuery(*url, "key=" + percentEncodeUnreserved(apiKey));
    if (!url) return std::nullopt;
    HTTPRequest request;
    request.method = "POST";
    request.url = *url;
    request.timeout = kIdentityTimeout;
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    request.body =
        formURLEncoded({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
    return request;
}

Json passwordBody(const std::string& email, const std::string& password) {
    Json body = Json::object();
    body["email"] = email;
    body["password"] = password;
    body["returnSecureToken"] = true;
    return body;
}

// Sends the credentials to `method` and asks for the verification mail with the id token of
// its answer; the account is not signed in.
void sendVerificationAfter(AuthService& service, const std::string& method,
                           const std::string& email, const std::string& password,
                           std::stop_token stop) {
    // Two separate requests: if the second fails, what the first did stays done. An account made
    // by signUp then exists without its mail, and resendVerification can ask for it again.
    const Json answer = service.post(method, passwordBody(email, password), stop);
    const auto idToken = tolerantField<std::string>(answer, "idToken");
    if (!idToken) throw authError("auth_failed", "auth.failed");
    Json mail = Json::object();
    mail["requestType"] = "VERIFY_EMAIL";
    mail["idToken"] = *idToken;
    service.post("sendOobCode", mail, std::move(stop));
}

}  // namespace

std::shared_ptr<AuthService> AuthService::create(Endpoints endpoints,
                                                 std::shared_ptr<HTTPTransport> transport,
                                                 std::shared_ptr<SecretStore> secrets,
                                                 std::shared_ptr<SecretStore> mirror,
                                                 std::shared_ptr<const Clock> clock) {
    // make_shared matters: weak_from_this yields an empty pointer for an object no shared_ptr
    // owns. fetchConfig would then never keep the configuration, and a refresh would end with
    // accountChanged instead of a token.
    return std::make_shared<AuthService>(PrivateTag{}, std::move(endpoints), std::move(transport),
                                         std::move(secrets), std::move(mirror), std::move(clock));
}

AuthService::AuthService(PrivateTag, Endpoints endpoints, std::shared_ptr<HTTPTransport> transport,
                         std::shared_ptr<SecretStore> secrets, std::shared_ptr<SecretStore> mirror,
                         std::shared_ptr<const Clock> clock)
    : endpoints_(std::move(endpoints)),
      transport_(std::move(transport)),
      secrets_(std::move(secrets)),
      mirror_(std::move(mirror)),
      clock_(std::move(clock)),
      refreshing_(pool_) {}

// refreshing_ is declared after pool_, so it is destroyed first, while the pool it was built on
// still exists. Swapping the two members would reverse that.
AuthService::~AuthService() = default;

void AuthService::setOnChange(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    onChange_ = std::move(callback);
}

std::optional<SignedInUser> AuthService::currentUser() const {
    std::lock_guard lock(mutex_);
    if (!session_) return std::nullopt;
    return SignedInUser{session_->uid, session_->email};
}

std::string AuthService::stateKey() const {
    std::lock_guard lock(mutex_);
    return stateKeyLocked();
}

// Needs mutex_ held, so that uid and generation belong together. The generation tells two sessions
// of one user apart: u1:3 becomes signed-out:4 after a sign-out and u1:5 after the next sign-in,
// so work begun under u1:3 does not match the later session.
std::string AuthService::stateKeyLocked() const {
    return (session_ ? session_->uid : std::string("signed-out")) + ":" +
           std::to_string(generation_);
}

std::int64_t AuthService::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::optional<AuthService::Session> AuthService::currentSession() const {
    std::lock_guard lock(mutex_);
    return session_;
}

// ---- Configuration and the accounts methods

AccountConfig AuthService::accountConfig(std::stop_token stop) {
    return fetchConfig(weak_from_this(), transport_, endpoints_.apiBase, std::move(stop));
}

// Static and given a weak pointer so that refresh can use it without owning the service. Each
// lock() result lives only for its own block, so nothing here keeps the service alive during the
// request; if the service is gone, the configuration is still returned, just not kept.
AccountConfig AuthService::fetchConfig(const std::weak_ptr<AuthService>& weak,
                                       const std::shared_ptr<HTTPTransport>& transport,
                                       const std::string& apiBase, std::stop_token stop) {
    auto unavailable = [] { return authError("auth_unavailable", "auth.config_unavailable"); };
    if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        if (self->config_) return *self->config_;
    }

    auto url = appendingPath(apiBase, "account/config");
    if (!url) throw unavailable();
    HTTPRequest request;
    request.method = "GET";
    request.url = *url;
    request.timeout = kConfigTimeout;
    HTTPResponse response;
    try {
        response = transport->send(request, std::move(stop));
    } catch (const std::exception&) {
        log::info("identity: account configuration request failed: {}", log::currentFailure());
        throw unavailable();
    }
    if (response.status != 200) {
        log::info("identity: account configuration answered {}", response.status);
        throw unavailable();
    }
    AccountConfig config;
    try {
        config = AccountConfig::decode(parseJSONObject(response.data));
    } catch (const std::exception&) {
        log::info("identity: account configuration unreadable: {}", log::currentFailure());
        throw unavailable();
    }
    // Concurrent first fetches may each arrive; the last one stays.
    if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        self->config_ = config;
    }
    return config;
}

Json AuthService::post(const std::string& method, const Json& body, std::stop_token stop) {
    // Costs a request of its own until a configuration has been kept, so a first call may wait on
    // two requests, with timeouts of 15 and 20 seconds. A failure here leaves as auth_unavailable,
    // not as network.
    const AccountConfig config = accountConfig(stop);
    auto url = appendingPath(endpoints_.identityBase, "v1/accounts:" + method);
    if (url) url = appendingQuery(*url, "key=" + percentEncodeUnreserved(config.apiKey));
    if (!url) throw authError("network", "auth.network");

    HTTPRequest request;
    request.method = "POST";
    request.url = *url;
    request.timeout = kIdentityTimeout;
    request.setHeader("Content-Type", "application/json");
    request.body = bytesOf(dumpSorted(body));
    HTTPResponse response;
    try {
        response = transport_->send(request, std::move(stop));
    } catch (const std::exception&) {
        // A stop counts as a failed request here too: the caller gets no answer either way.
        log::info("identity: request failed: {}", log::currentFailure());
        throw authError("network", "auth.network");
    }
    if (response.status == 403) throw authError("api_key_restricted", "auth.key_restricted");
    const Json answer = parseJSONObject(response.data);
    if (response.status == 200) return answer;

    // The service's own code is kept as the machine code even when the table has no text for it.
    // EMAIL_EXISTS gives auth.email_exists; an unlisted code keeps its name and gets auth.failed;
    // an answer without a code becomes auth_failed.
    const std::string code = errorCode(answer);
    const auto& keys = errorMessageKeys();
    const auto found = keys.find(code);
    throw authError(code.empty() ? "auth_failed" : code,
                    found == keys.end() ? "auth.failed" : found->second);
}

std::string AuthService::errorCode(const Json& answer) {
    const Json* error = findMember(answer, "error");
    if (error == nullptr || !error->is_object()) return {};
    const Json* message = findMember(*error, "message");
    if (message == nullptr || !message->is_string()) return {};
    // The code is the first word; the service may follow it with " : explanation".
    const auto& text = message->get_ref<const std::string&>();
    const auto start = text.find_first_not_of(' ');
    if (start == std::string::npos) return {};
    // For "WEAK_PASSWORD : too short" start is 0 and the next space is at 13, giving
    // WEAK_PASSWORD. With no space after the word, find gives npos; npos minus start is still at
    // least the rest of the text, and substr stops at its end.
    return text.substr(start, text.find(' ', start) - start);
}

const std::map<std::string, std::string>& AuthService::errorMessageKeys() {
    static const std::map<std::string, std::string> keys{
        {"INVALID_LOGIN_CREDENTIALS", "auth.wrong_credentials"},
        {"INVALID_PASSWORD", "auth.wrong_credentials"},
        {"EMAIL_NOT_FOUND", "auth.wrong_credentials"},
        {"USER_DISABLED", "auth.disabled"},
        {"EMAIL_EXISTS", "auth.email_exists"},
        {"INVALID_EMAIL", "auth.invalid_email"},
        {"MISSING_EMAIL", "auth.missing_email"},
        {"MISSING_PASSWORD", "auth.missing_password"},
        {"WEAK_PASSWORD", "auth.weak_password"},
        {"TOO_MANY_ATTEMPTS_TRY_LATER", "auth.too_many_attempts"},
        {"OPERATION_NOT_ALLOWED", "auth.provider_disabled"},
    };
    return keys;
}

const std::set<std::string>& AuthService::sessionEndingCodes() {
    // Consulted by refresh. A code added here makes a refused refresh sign the user out and remove
    // the saved record; a code left out only fails that one refresh.
    static const std::set<std::string> codes{"TOKEN_EXPIRED", "USER_DISABLED", "USER_NOT_FOUND",
                                             "INVALID_REFRESH_TOKEN", "PROJECT_NUMBER_MISMATCH"};
    return codes;
}

// ---- Sign-ins

SignedInUser AuthService::signIn(const std::string& email, const std::string& password,
                                 std::stop_token stop) {
    // Read before the first wait so completeSignIn can tell if the state moved meanwhile. Started
    // at generation 4, a sign-out during the request makes it 5, and this sign-in ends as
    // superseded instead of undoing the sign-out.
    const std::int64_t startGeneration = generation();
    const Json answer = post("signInWithPassword", passwordBody(email, password), std::move(stop));
    return completeSignIn(answer, startGeneration, true);
}

void AuthService::signUp(const std::string& email, const std::string& password,
                         std::stop_token stop) {
    sendVerificationAfter(*this, "signUp", email, password, std::move(stop));
}

void AuthService::sendPasswordReset(const std::string& email, std::stop_token stop) {
    Json body = Json::object();
    body["requestType"] = "PASSWORD_RESET";
    body["email"] = email;
    post("sendOobCode", body, std::move(stop));
}

void AuthService::resendVerification(const std::string& email, const std::string& password,
                                     std::stop_token stop) {
    sendVerificationAfter(*this, "signInWithPassword", email, password, std::move(stop));
}

SignedInUser AuthService::signInWithGoogle(const TokenProvider& idTokenProvider,
                                           std::stop_token stop) {
    const std::int64_t startGeneration = generation();
    const std::string token = idTokenProvider(stop);
    const std::string body =
        stringOf(formURLEncoded({{"id_token", token}, {"providerId", "google.com"}}));
    const Json answer = signInWithIdp(body, std::move(stop));
    return completeSignIn(answer, startGeneration, true);
}

SignedInUser AuthService::signInWithApple(const std::string& idToken, const std::string& rawNonce,
                                          std::stop_token stop) {
    const std::int64_t startGeneration = generation();
    const Json answer = signInWithIdp(AppleSignIn::idpBody(idToken, rawNonce), std::move(stop));
    return completeSignIn(answer, startGeneration, false);
}

Json AuthService::signInWithIdp(const std::string& postBody, std::stop_token stop) {
    Json body = Json::object();
    body["postBody"] = postBody;
    body["requestUri"] = "http://localhost";
    body["returnIdpCredential"] = true;
    body["returnSecureToken"] = true;
    Json answer = post("signInWithIdp", body, std::move(stop));
    // The identity service reports this case in a successful answer, so post has let it through.
    // Without the check here, completeSignIn could go on with an answer that needs the user's
    // confirmation first.
    const Json* confirm = findMember(answer, "needConfirmation");
    if (confirm != nullptr && confirm->is_boolean() && confirm->get<bool>()) {
        throw authError("account_exists_other_method", "auth.other_method");
    }
    return answer;
}

SignedInUser AuthService::signInWithRefreshToken(const TokenProvider& refreshTokenProvider,
                                                 std::stop_token stop) {
    const std::int64_t startGeneration = generation();
    const std::string token = refreshTokenProvider(stop);
    AccountConfig config;
    try {
        config = accountConfig(stop);
    } catch (const std::exception&) {
        log::info("identity: no account configuration: {}", log::currentFailure());
        throw authError("auth_unavailable", "auth.config_unavailable");
    }
    const auto request = tokenRequest(endpoints_.secureTokenBase, config.apiKey, token);
    if (!request) throw authError("network", "auth.network");
    HTTPResponse response;
    try {
        response = transport_->send(*request, std::move(stop));
    } catch (const CancellationError&) {
        // A stop stays a CancellationError here, where post would report it as a network failure,
        // so the caller can tell a cancelled browser sign-in from a broken connection.
        throw;
    } catch (const std::exception&) {
        log::info("identity: token request failed: {}", log::currentFailure());
        throw authError("network", "auth.network");
    }
    const Json answer = parseJSONObject(response.data);
    const auto idToken = tolerantField<std::string>(answer, "id_token");
    if (response.status != 200 || !idToken || idToken->empty()) {
        throw authError("browser_failed", "auth.browser_failed");
    }
    // completeSignIn reads the camel-case names of the accounts methods, so the token endpoint's
    // fields are renamed. Where no new refresh token comes back, the one just exchanged is kept. A
    // missing user_id is left out, and the uid must then come from the token's sub claim.
    Json signInAnswer = Json::object();
    signInAnswer["idToken"] = *idToken;
    signInAnswer["refreshToken"] =
        tolerantField<std::string>(answer, "refresh_token").value_or(token);
    if (auto userId = tolerantField<std::string>(answer, "user_id"))
        signInAnswer["localId"] = *userId;
    if (const Json* expiresIn = findMember(answer, "expires_in"))
        signInAnswer["expiresIn"] = *expiresIn;
    return completeSignIn(signInAnswer, startGeneration, false);
}

SignedInUser AuthService::completeSignIn(const Json& answer, std::int64_t startGeneration,
                                         bool requireVerifiedEmail) {
    const std::string idToken = tolerantField<std::string>(answer, "idToken").value_or("");
    const Json claims = TokenPolicy::claims(idToken);
    if (requireVerifiedEmail && tolerantField<bool>(claims, "email_verified") != true) {
        throw authError("email_not_verified", "auth.email_not_verified");
    }
    auto uid = tolerantField<std::string>(claims, "sub");
    if (!uid) uid = tolerantField<std::string>(answer, "localId");
    if (!uid) throw authError("auth_failed", "auth.failed");
    const auto refreshToken = tolerantField<std::string>(answer, "refreshToken");
    if (!refreshToken) throw authError("auth_failed", "auth.failed");

    SignedInUser user;
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex_);
        // Compared under the same lock as the assignment below; released between the two, a
        // sign-out could slip in and be overwritten.
        if (startGeneration != generation_) throw authError("superseded", "auth.superseded");
        auto email = tolerantField<std::string>(claims, "email");
        if (!email) email = tolerantField<std::string>(answer, "email");
        user = SignedInUser{*uid, email.value_or("")};

        std::optional<Session> previous = std::move(session_);
        const std::int64_t previousGeneration = generation_;
        session_ = Session{user.uid, user.email, *refreshToken, idToken,
                           expiryFrom(*clock_, answer, "expiresIn")};
        ++generation_;
        try {
            saveSessionLocked(*session_);
        } catch (...) {
            // Nobody saw the new state (the lock was held throughout): a sign-in that could not be
            // kept leaves the user as they were, instead of signed in for this run only.
            session_ = std::move(previous);
            generation_ = previousGeneration;
            throw;
        }
        // Copied under the lock and called after it, so the callback may use currentUser or
        // setOnChange, which take the same mutex.
        notify = onChange_;
    }
    if (notify) notify();
    return user;
}

// ---- The session record

void AuthService::saveSession(const Session& session) {
    std::lock_guard lock(mutex_);
    saveSessionLocked(session);
}

// Needs mutex_ held. The main store goes first and its error leaves the method before the mirror
// is touched, so the mirror is not given a record the main store refused.
void AuthService::saveSessionLocked(const Session& session) {
    const Bytes record = session.encodeStored();
    secrets_->write(record, kSessionKey);
    // The mirror is a courtesy copy; the session stands without it.
    if (mirror_)
        ignoringFailure("session: writing the shared copy",
                        [&] { mirror_->write(record, kSessionKey); });
}

// Each early return comes before session_ is assigned, so a failed load leaves the current state
// and its key alone. A successful one replaces the session and moves the generation on, but does
// not call onChange_; the caller learns of it from the result.
std::optional<SignedInUser> AuthService::loadSession() {
    std::lock_guard lock(mutex_);
    std::optional<Bytes> record;
    try {
        record = secrets_->read(kSessionKey);
    } catch (const std::exception&) {
        log::warn("session: reading the saved session failed: {}", log::currentFailure());
        return std::nullopt;
    }
    if (!record) return std::nullopt;  // nobody signed in here yet
    std::optional<Session> loaded = Session::decodeStored(*record);
    if (!loaded) {
        // An unreadable record stays where it is; only the copy goes.
        log::warn("session: the saved session is unreadable and stays unused");
        if (mirror_)
            ignoringFailure("session: removing the shared copy",
                            [&] { mirror_->remove(kSessionKey); });
        return std::nullopt;
    }
    if (mirror_)
        ignoringFailure("session: writing the shared copy",
                        [&] { mirror_->write(*record, kSessionKey); });
    session_ = std::move(loaded);
    ++generation_;
    return SignedInUser{session_->uid, session_->email};
}

bool AuthService::clearSession(const std::optional<std::string>& ifStateKey) {
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex_);
        // Test and clearing share one lock. Given u1:3 while the state is u1:5, it returns false
        // and touches nothing, so a late refusal of an old session cannot sign out the new one.
        // Without a key it goes through even when nobody is signed in.
        if (ifStateKey && *ifStateKey != stateKeyLocked()) return false;
        session_.reset();
        // Moves on even if there was no session: signed-out:4 becomes signed-out:5, and a sign-in
        // that began at 4 is superseded.
        ++generation_;
        // A running refresh is left to finish; it finds the state key changed and writes nothing.
        refreshing_.detach();
        ignoringFailure("sign-out: removing the saved session",
                        [&] { secrets_->remove(kSessionKey); });
        if (mirror_)
            ignoringFailure("sign-out: removing the shared copy",
                            [&] { mirror_->remove(kSessionKey); });
        notify = onChange_;
    }
    if (notify) notify();
    return true;
}

// ---- Id tokens

std::string AuthService::validIDToken(bool forceRefresh, std::stop_token stop) {
    // Goes round again only after joining a refresh made for another state while this caller's own
    // state still holds; each round reads the session afresh.
    for (;;) {
        Session session;
        std::string key;
        {
            std::lock_guard lock(mutex_);
            if (!session_) throw APIError::loginRequired();
            if (!TokenPolicy::needsRefresh(session_->idToken, session_->expiresAt, clock_->date(),
                                           forceRefresh)) {
                return session_->idToken;
            }
            session = *session_;
            key = stateKeyLocked();
        }

        // The refresh holds the service weakly: it must not keep alive the object whose end
        // is what stops it.
        auto flight = [weak = weak_from_this(), transport = transport_, endpoints = endpoints_,
                       session, key](std::stop_token flightStop) {
            RefreshOutcome outcome{key, {}, nullptr};
            try {
                outcome.idToken = refresh(weak, transport, endpoints, session, key, flightStop);
            } catch (...) {
                // The error travels inside the outcome, next to the key. Thrown out of the flight,
                // it could reach a caller of another session with nothing to show it was not
                // theirs.
                outcome.error = std::current_exception();
            }
            return outcome;
        };
        // Either starts this flight or joins one already running, in which case the lambda just
        // built is not used. A refresh leaves the state key as it is, so callers of one session
        // share the result.
        RefreshOutcome outcome = refreshing_.run(std::move(flight), stop);
        if (outcome.stateKey == key) {
            if (outcome.error) std::rethrow_exception(outcome.error);
            return outcome.idToken;
        }
        // This caller joined a refresh started for an earlier state; its answer is not ours.
        std::lock_guard lock(mutex_);
        // Example: a caller under u2:5 joins a refresh made for u1:4. If the state is still u2:5,
        // the loop tries again; if it has moved to signed-out:6, the call is given up as
        // accountChanged.
        if (stateKeyLocked() != key) throw APIError::accountChanged();
    }
}

std::size_t AuthService::refreshWaiters() const { return refreshing_.waitingCallers(); }

// May outlive the service, so it works on what the flight captured and a weak pointer. A failed
// configuration fetch or request leaves as token_refresh_failed and does not touch the session, so
// a lost connection signs nobody out.
std::string AuthService::refresh(const std::weak_ptr<AuthService>& weak,
                                 const std::shared_ptr<HTTPTransport>& transport,
                                 const Endpoints& endpoints, const Session& session,
                                 const std::string& key, std::stop_token stop) {
    auto failed = [] { return APIError::local("token_refresh_failed"); };
    AccountConfig config;
    try {
        config = fetchConfig(weak, transport, endpoints.apiBase, stop);
    } catch (const std::exception&) {
        log::info("token refresh: no account configuration: {}", log::currentFailure());
        throw failed();
    }
    const auto request =
        tokenRequest(endpoints.secureTokenBase, config.apiKey, session.refreshToken);
    if (!request) throw failed();
    HTTPResponse response;
    try {
        response = transport->send(*request, std::move(stop));
    } catch (const std::exception&) {
        log::info("token refresh: request failed: {}", log::currentFailure());
        throw failed();
    }
    const Json answer = parseJSONObject(response.data);

    auto self = weak.lock();
    if (!self) throw APIError::accountChanged();
    if (response.status == 200) {
        std::lock_guard lock(self->mutex_);
        // Checked under the lock that also covers the write below, so a sign-out or new sign-in
        // during the request is not overwritten by the old session's tokens.
        if (self->stateKeyLocked() != key) throw APIError::accountChanged();
        const auto userId = tolerantField<std::string>(answer, "user_id");
        // Tokens for another user must not enter this session: session u1 with an answer for u2
        // ends as accountChanged and changes nothing.
        if (!userId || *userId != session.uid) throw APIError::accountChanged();
        const auto idToken = tolerantField<std::string>(answer, "id_token");
        if (!idToken) throw APIError::accountChanged();
        if (!self->session_) throw APIError::accountChanged();

        Session& current = *self->session_;
        current.idToken = *idToken;
        // An answer without a new refresh token keeps the one used; an empty value here would
        // leave the next refresh nothing to send.
        current.refreshToken =
            tolerantField<std::string>(answer, "refresh_token").value_or(session.refreshToken);
        current.expiresAt = expiryFrom(*self->clock_, answer, "expires_in");
        try {
            // Under the lock, so a sign-out waits for this write and then deletes the record.
            self->saveSessionLocked(current);
        } catch (const std::exception&) {
            // The new token lives in memory only; the stored record still holds a good refresh
            // token.
            log::warn("token refresh: saving the session failed: {}", log::currentFailure());
        }
        return *idToken;
    }

    const std::string code = errorCode(answer);
    if (sessionEndingCodes().contains(code)) {
        log::warn("token refresh: the identity service ended the session ({})", code);
        // clearSession takes mutex_ itself, so it must run outside the lock of the branch above.
        // Passing key limits the sign-out to the session that was refused: loginRequired when it
        // was cleared, accountChanged when another state had already replaced it.
        throw self->clearSession(key) ? APIError::loginRequired() : APIError::accountChanged();
    }
    log::info("token refresh: refused with status {} ({})", response.status, code);
    throw failed();
}

// ---- A copy from another store

std::shared_ptr<AuthService> AuthService::restoredCopy(const std::shared_ptr<SecretStore>& store,
                                                       Endpoints endpoints,
                                                       std::shared_ptr<HTTPTransport> transport) {
    std::optional<Bytes> record;
    try {
        record = store->read(kSessionKey);
    } catch (const std::exception&) {
        log::info("session: reading the shared copy failed: {}", log::currentFailure());
        return nullptr;
    }
    if (!record || !Session::decodeStored(*record)) return nullptr;
    auto memory = std::make_shared<InMemorySecretStore>();
    memory->write(*record, kSessionKey);
    // Given only the in-memory store and no mirror, the copy writes its refreshed tokens to memory
    // and leaves `store` as it was. It has its own generation and refreshes on its own; a sign-out
    // in another service does not reach it.
    auto copy = create(std::move(endpoints), std::move(transport), std::move(memory), nullptr,
                       std::make_shared<SystemClock>());
    return copy->loadSession() ? copy : nullptr;
}

}  // namespace dovra
