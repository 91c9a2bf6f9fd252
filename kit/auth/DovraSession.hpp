#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/AuthService.hpp"
#include "auth/BrowserSignIn.hpp"
#include "auth/GoogleOAuth.hpp"
#include "auth/GoogleOAuthClient.hpp"
#include "auth/SignedInUser.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/FifoGate.hpp"
#include "foundation/Published.hpp"
#include "foundation/Task.hpp"
#include "service/DovraAPI.hpp"

namespace dovra {

class Clock;
class DovraAccount;
class HTTPTransport;
class MainQueue;
class SecretStore;
class ThreadPool;
class UserDefaults;

// The one object through which the program signs users in and out and reaches the open
// account. It follows the identity client: whenever the signed-in user changes, the old
// account is closed and the new one opened, with a service client whose tokens are bound to
// that account's user.
//
// Lives on the main thread: every operation is a main-thread flow, which keeps the session
// alive until it ends, and `user` and `account` change only there, the user always before the
// account. Identity-client calls and the
// sealing-key read run on the pool, since they may wait on the network or the secret store.
class DovraSession : public std::enable_shared_from_this<DovraSession> {
    struct PrivateTag {};

public:
    struct Settings {
        AuthService::Endpoints endpoints;  // apiBase is also every account's service base
        std::shared_ptr<HTTPTransport> transport;
        std::shared_ptr<SecretStore> secrets;  // the session record and "storage-key"
        std::shared_ptr<SecretStore> mirror;   // optional
        std::optional<GoogleOAuthClient> googleClient;
        std::filesystem::path root;  // the application folder; accounts under root/accounts
        std::shared_ptr<UserDefaults> defaults;
        std::filesystem::path temporaryDirectory;  // temporary audio, cleaned on deletion
        std::shared_ptr<const Clock> clock;        // the system clock when null
        // The hosted sign-in page of the browser sign-in; none: that sign-in fails.
        std::optional<std::string> signInPage;
        // Google's authorization and token endpoints; none: Google sign-in is unavailable.
        std::optional<GoogleOAuth::Endpoints> googleEndpoints;
    };

    // Opens a browser (or reports that it could not); called on the main thread.
    using OpenFunction = std::function<bool(const std::string& url)>;
    // How long a browser or Google sign-in waits for the browser to come back.
    static constexpr double browserWaitSeconds = 300;

    static constexpr const char* storageKeyName = "storage-key";

    // `queue` and `pool` must outlive the session and every flow it starts.
    static std::shared_ptr<DovraSession> create(Settings settings, std::shared_ptr<MainQueue> queue,
                                                std::shared_ptr<ThreadPool> pool);
    DovraSession(PrivateTag, Settings settings, std::shared_ptr<MainQueue> queue,
                 std::shared_ptr<ThreadPool> pool);
    DovraSession(const DovraSession&) = delete;
    DovraSession& operator=(const DovraSession&) = delete;

    const Published<std::optional<SignedInUser>>& user() const { return user_; }
    const Published<std::shared_ptr<DovraAccount>>& account() const { return account_; }
    const std::shared_ptr<AuthService>& auth() const { return auth_; }
    const std::optional<GoogleOAuthClient>& googleClient() const { return settings_.googleClient; }

    // At start: follows the identity client from now on and loads the saved sign-in.
    Task<void> restore();
    // Makes `user` and `account` follow the identity client. Runs one at a time: a run that
    // starts while another is under way waits for it, then compares afresh.
    Task<void> syncAccount();

    Task<void> signIn(std::string email, std::string password);
    Task<void> signUp(std::string email, std::string password);
    Task<void> sendPasswordReset(std::string email);
    Task<void> resendVerification(std::string email, std::string password);
    Task<void> signInWithBrowser(BrowserSignIn::Provider provider, OpenFunction open);
    Task<void> signInWithGoogle(OpenFunction open);
    // `present` shows Google's page and returns the redirect to the client's app scheme.
    Task<void> signInWithGoogleAppScheme(GoogleOAuth::PresentFunction present);
    Task<void> signInWithApple(std::optional<Bytes> identityToken, std::string rawNonce);
    Task<void> signOut();
    // Deletes the account on the service, then its data on this machine.
    Task<void> deleteAccount();

    // The bearer tokens of the account opened for `uid`: they stop with "account_changed" as
    // soon as the identity client's user is no longer `uid`.
    static DovraAPI::TokenProvider tokenProvider(std::shared_ptr<AuthService> auth,
                                                 std::string uid);

    // Whether root/accounts could be listed and holds no account folder (a missing folder
    // holds none). Only then may the sealing key go: a listing that failed may have hidden
    // folders that still need it.
    static bool hasNoAccountFolder(const std::filesystem::path& root);

private:
    // Runs the blocking `work(stop)` on the pool and resumes here with its value.
    template <typename F>
    auto onPool(F work);

    // How a Google sign-in gets Google's id token for the configured client.
    using GoogleTokenSource = std::function<std::string(
        const GoogleOAuthClient&, const GoogleOAuth::Endpoints&, HTTPTransport&, std::stop_token)>;
    // Both Google sign-ins: unavailable without a client, else the token signs in and syncs.
    Task<void> signInWithGoogleToken(GoogleTokenSource source);

    static Task<void> syncIfAlive(std::weak_ptr<DovraSession> weak);
    Task<void> syncAccountLocked();
    std::shared_ptr<DovraAccount> openAccount(const SignedInUser& user,
                                              std::shared_ptr<const class SecureBox> box);

    Settings settings_;
    std::shared_ptr<MainQueue> queue_;
    std::shared_ptr<ThreadPool> pool_;
    std::shared_ptr<AuthService> auth_;
    Published<std::optional<SignedInUser>> user_;
    Published<std::shared_ptr<DovraAccount>> account_;
    FifoGate syncGate_;
};

}  // namespace dovra
