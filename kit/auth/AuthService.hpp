#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "auth/AuthServiceSession.hpp"
#include "auth/SignedInUser.hpp"
#include "foundation/Json.hpp"
#include "foundation/SingleFlight.hpp"
#include "foundation/ThreadPool.hpp"
#include "service/AccountConfig.hpp"

namespace dovra {

class Clock;
class HTTPTransport;
class SecretStore;

// The client of the hosted identity service: signs users in and up, sends the account mails,
// keeps the session record in the secret store and hands out id tokens for the service's API.
//
// An actor: one mutex is held for each step between waits, the secret-store read or write of
// that step included, and released before every network wait or provider call. After a wait
// the generation, state key and uid are checked again before anything is written, so work
// overtaken by a sign-out or another sign-in never replaces the newer state.
//
// Blocking operations take a stop token last and run off the main thread. Failures are
// AuthError (sign-ins and account operations) or APIError (id tokens).
class AuthService : public std::enable_shared_from_this<AuthService> {
    struct PrivateTag {};

public:
    using Session = AuthServiceSession;

    struct Endpoints {
        std::string apiBase;          // the service's HTTP API; "account/config" is appended
        std::string identityBase;     // the identity REST API; "v1/accounts:<method>" is appended
        std::string secureTokenBase;  // the token refresh API; "v1/token" is appended
    };

    // Yields a token from a browser or another provider; may wait minutes.
    using TokenProvider = std::function<std::string(std::stop_token)>;

    // `mirror`, when given, receives a copy of every session record written (never read).
    static std::shared_ptr<AuthService> create(Endpoints endpoints,
                                               std::shared_ptr<HTTPTransport> transport,
                                               std::shared_ptr<SecretStore> secrets,
                                               std::shared_ptr<SecretStore> mirror,
                                               std::shared_ptr<const Clock> clock);

    AuthService(PrivateTag, Endpoints endpoints, std::shared_ptr<HTTPTransport> transport,
                std::shared_ptr<SecretStore> secrets, std::shared_ptr<SecretStore> mirror,
                std::shared_ptr<const Clock> clock);
    // Stops a running refresh; its request ends at once and it writes nothing.
    ~AuthService();
    AuthService(const AuthService&) = delete;
    AuthService& operator=(const AuthService&) = delete;

    // Told, on the thread of the operation, after a sign-in completes and after the session is
    // cleared; it runs with no lock of ours held.
    void setOnChange(std::function<void()> callback);

    std::optional<SignedInUser> currentUser() const;
    // The uid (or "signed-out") followed by ":" and the generation; every sign-in, load and
    // clear changes it, a token refresh does not.
    std::string stateKey() const;
    std::int64_t generation() const;
    std::optional<Session> currentSession() const;

    // Fetched once and kept; a failure is not kept, so the next call fetches again.
    AccountConfig accountConfig(std::stop_token stop);
    // One accounts method of the identity service; the answer's JSON object.
    Json post(const std::string& method, const Json& body, std::stop_token stop);

    SignedInUser signIn(const std::string& email, const std::string& password,
                        std::stop_token stop);
    // Creates the account and asks for the verification mail; does not sign in.
    void signUp(const std::string& email, const std::string& password, std::stop_token stop);
    void sendPasswordReset(const std::string& email, std::stop_token stop);
    // Asks for the verification mail again with the user's own credentials; does not sign in.
    void resendVerification(const std::string& email, const std::string& password,
                            std::stop_token stop);
    SignedInUser signInWithGoogle(const TokenProvider& idTokenProvider, std::stop_token stop);
    SignedInUser signInWithApple(const std::string& idToken, const std::string& rawNonce,
                                 std::stop_token stop);
    SignedInUser signInWithRefreshToken(const TokenProvider& refreshTokenProvider,
                                        std::stop_token stop);
    Json signInWithIdp(const std::string& postBody, std::stop_token stop);
    // Turns a sign-in answer into the session and stores it. `generation` is the one read
    // before the sign-in's first wait. If storing fails, the session and generation are put
    // back as they were before the error is raised.
    SignedInUser completeSignIn(const Json& answer, std::int64_t generation,
                                bool requireVerifiedEmail);

    // Writes the stored form to the secret store (and the mirror); the store's error is raised.
    void saveSession(const Session& session);
    // Reads the stored record into the session; never fails.
    std::optional<SignedInUser> loadSession();
    // Signs out, always or only while the state key is still `ifStateKey`; never fails.
    bool clearSession(const std::optional<std::string>& ifStateKey = std::nullopt);
    // An id token good for at least two more minutes, refreshed when needed. One refresh runs
    // at a time, shared by every caller. Throws APIError; CancellationError when `stop` ends
    // this caller's wait (the refresh runs on for the others).
    std::string validIDToken(bool forceRefresh, std::stop_token stop);
    // Callers inside validIDToken waiting for a refresh now.
    std::size_t refreshWaiters() const;

    // A second service over an in-memory copy of the record kept in `store`, or nullptr when
    // there is none to load.
    static std::shared_ptr<AuthService> restoredCopy(const std::shared_ptr<SecretStore>& store,
                                                     Endpoints endpoints,
                                                     std::shared_ptr<HTTPTransport> transport);

    // Identity service codes and their message keys; any other code gets "auth.failed".
    static const std::map<std::string, std::string>& errorMessageKeys();
    // Refresh error codes after which the session is over.
    static const std::set<std::string>& sessionEndingCodes();
    // The first word of the answer's error message, or "".
    static std::string errorCode(const Json& answer);

private:
    // What one refresh yields, tagged with the state key it was made for, so a caller that
    // joined a refresh of an earlier session can tell and try again.
    struct RefreshOutcome {
        std::string stateKey;
        std::string idToken;
        std::exception_ptr error;
    };

    std::string stateKeyLocked() const;
    void saveSessionLocked(const Session& session);

    static AccountConfig fetchConfig(const std::weak_ptr<AuthService>& weak,
                                     const std::shared_ptr<HTTPTransport>& transport,
                                     const std::string& apiBase, std::stop_token stop);
    static std::string refresh(const std::weak_ptr<AuthService>& weak,
                               const std::shared_ptr<HTTPTransport>& transport,
                               const Endpoints& endpoints, const Session& session,
                               const std::string& stateKey, std::stop_token stop);

    const Endpoints endpoints_;
    const std::shared_ptr<HTTPTransport> transport_;
    const std::shared_ptr<SecretStore> secrets_;
    const std::shared_ptr<SecretStore> mirror_;
    const std::shared_ptr<const Clock> clock_;

    mutable std::mutex mutex_;
    std::optional<AccountConfig> config_;
    std::optional<Session> session_;
    std::int64_t generation_ = 0;
    std::function<void()> onChange_;

    ThreadPool pool_;
    SingleFlight<RefreshOutcome> refreshing_;
};

}  // namespace dovra
