/*
 * Carries out sign-in, sign-out and account deletion as main-thread coroutines that send blocking
 * identity and storage work to the pool. An operation that signs a user in or out first changes
 * the identity client, then awaits syncAccount, which compares that client's session with the
 * published user and account and closes or opens accounts to match. Changes the client reports by
 * itself reach the same sync through the callback set in restore. The gate runs the syncs one
 * after another, and state read before a co_await may be stale after it, so the deletion flow
 * checks it again. Work sent to the pool captures copies or shared pointers rather than the
 * session's members.
 */
#include "auth/DovraSession.hpp"

#include <stdexcept>

#include <system_error>
#include <utility>

#include "auth/AppleSignIn.hpp"
#include "auth/AuthError.hpp"
#include "auth/DovraAccount.hpp"
#include "foundation/BackgroundToEnd.hpp"
#include "foundation/CallOnMain.hpp"
#include "foundation/Log.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/Text.hpp"
#include "foundation/ThreadPool.hpp"
#include "platform/APIError.hpp"
#include "platform/SecretStore.hpp"
#include "storage/SecureBox.hpp"

namespace dovra {
namespace {

// What an account deletion learns on the identity client before it asks the service.
struct DeletionTicket {
    // Read before the token is fetched: a different key afterwards means the sign-in changed
    // meanwhile, and the same key is given to clearSession at the end of the deletion.
    std::string stateKeyBefore;
    std::string token;
    std::string uid;
};

// The caller's open function, run on the main thread for a pool thread.
BrowserSignIn::OpenFunction openOnMain(std::shared_ptr<MainQueue> queue,
                                       DovraSession::OpenFunction open, std::stop_token stop) {
    // The returned function is called on a pool thread, which waits in callOnMain for the answer.
    // The inner call holds its own copies of the function and the address, so it does not depend
    // on the caller's reference.
    return [queue = std::move(queue), open = std::move(open), stop](const std::string& url) {
        auto call = [open, url] { return open(url); };
        return callOnMain(*queue, std::move(call), stop);
    };
}

}  // namespace

std::shared_ptr<DovraSession> DovraSession::create(Settings settings,
                                                   std::shared_ptr<MainQueue> queue,
                                                   std::shared_ptr<ThreadPool> pool) {
    // make_shared needs a public constructor; the private tag type keeps other code from using it.
    // The session must be owned by a shared_ptr, because restore relies on weak_from_this.
    return std::make_shared<DovraSession>(PrivateTag{}, std::move(settings), std::move(queue),
                                          std::move(pool));
}

DovraSession::DovraSession(PrivateTag, Settings settings, std::shared_ptr<MainQueue> queue,
                           std::shared_ptr<ThreadPool> pool)
    : settings_(std::move(settings)), queue_(std::move(queue)), pool_(std::move(pool)) {
    if (!queue_) throw std::invalid_argument("DovraSession needs a main queue");
    // Filled in before the identity client is created, so that client and the later browser waits
    // use the same clock.
    if (!settings_.clock) settings_.clock = SystemClock::shared();
    auth_ = AuthService::create(settings_.endpoints, settings_.transport, settings_.secrets,
                                settings_.mirror, settings_.clock);
}

// The return type is deduced, so this definition must stay above the first function that uses it.
template <typename F>
auto DovraSession::onPool(F work) {
    return background(*pool_, std::move(work));
}

DovraAPI::TokenProvider DovraSession::tokenProvider(std::shared_ptr<AuthService> auth,
                                                    std::string uid) {
    // Owns the identity client and the uid but not the session, so an account's service client
    // does not keep the session alive.
    return [auth = std::move(auth), uid = std::move(uid)](bool forceRefresh, std::stop_token stop) {
        // Checked again after the wait: a sign-out or another sign-in during a refresh must
        // never hand the new user's token to this account's requests.
        auto stillOurs = [&] {
            // Being signed out counts as a change too: with no session there is no uid to match.
            const auto session = auth->currentSession();
            if (!session || session->uid != uid) throw APIError::accountChanged();
        };
        // Fails before a token is requested if the user has already changed, so an old account's
        // request starts no refresh for the new user.
        stillOurs();
        std::string token = auth->validIDToken(forceRefresh, stop);
        stillOurs();
        return token;
    };
}

Task<void> DovraSession::restore() {
    std::weak_ptr<DovraSession> weak = weak_from_this();
    std::shared_ptr<MainQueue> queue = queue_;
    // A change made by the identity client on any thread becomes a fresh sync on main; the
    // session is held weakly so the callback never keeps it alive.
    std::function<void()> onChange = [weak, queue] {
        // The posted step runs on this very queue, so it needs no share of it (one would keep
        // an unrun step and its queue alive through each other).
        queue->post([weak, running = queue.get()] {
            auto flow = spawnMain(*running, syncIfAlive(weak));
            (void)flow;
        });
    };
    // The callback is set before the load, so a change reported while loading is not missed. If it
    // posts a sync besides the one awaited below, the later run finds user and account already
    // matching and returns early.
    auto load = [auth = auth_, onChange = std::move(onChange)](std::stop_token) {
        auth->setOnChange(onChange);
        auth->loadSession();
    };
    co_await onPool(std::move(load));
    co_await syncAccount();
}

Task<void> DovraSession::syncIfAlive(std::weak_ptr<DovraSession> weak) {
    // Locked only when the posted step runs. From then on this flow's own pointer keeps the
    // session alive until the sync ends; if the session is already gone, nothing happens.
    std::shared_ptr<DovraSession> self = weak.lock();
    if (!self) co_return;
    co_await self->syncAccount();
}

Task<void> DovraSession::syncAccount() {
    // The pass must be a named local: it lives until this flow ends, by return or by exception,
    // and so covers the whole locked part.
    FifoGate::Pass pass = co_await syncGate_.enter();
    co_await syncAccountLocked();
}

// Call only while holding the gate's pass. Between its awaits the published user and account can
// disagree, and a second run in that gap could close or open an account twice.
Task<void> DovraSession::syncAccountLocked() {
    auto readSession = [auth = auth_](std::stop_token) { return auth->currentSession(); };
    const std::optional<AuthService::Session> session = co_await onPool(std::move(readSession));

    const std::optional<SignedInUser>& current = user_.value();
    if (!session && !current) co_return;
    // All parts must match to skip the work. The same uid with a new email still reopens, since an
    // account keeps the user it was built with. A signed-in user whose account is null, after a
    // failed key load, goes on and tries again.
    if (session && current && session->uid == current->uid && session->email == current->email &&
        account_.value()) {
        co_return;
    }

    // The old account is closed before the new user is published, so its stores have stopped by
    // the time observers see the change.
    if (std::shared_ptr<DovraAccount> old = account_.value()) {
        // Closing waits for a save under way and removes files: on the pool, and to its end
        // even when this flow is cancelled meanwhile.
        auto closing = [old] { old->close(); };
        co_await backgroundToEnd(*pool_, std::move(closing));
    }

    if (!session) {
        user_.set(std::nullopt);
        account_.set(nullptr);
        co_return;
    }
    const SignedInUser signedIn{session->uid, session->email};
    // From here until the account is set below, observers can see the new user next to the old,
    // already closed account, or next to null.
    user_.set(signedIn);

    auto loadKey = [secrets =
                        settings_.secrets](std::stop_token) -> std::shared_ptr<const SecureBox> {
        try {
            return SecureBox::load(*secrets, storageKeyName);
        } catch (const std::exception&) {
            // The user stays signed in without an account; the next sync tries again.
            log::warn("session: the account cannot be opened: {}", log::currentFailure());
            return nullptr;
        }
    };
    std::shared_ptr<const SecureBox> box = co_await onPool(std::move(loadKey));
    if (!box) {
        // Also drops the closed old account. The null makes the early return above fail to match,
        // which is what lets the next sync try the key again.
        account_.set(nullptr);
        co_return;
    }
    account_.set(openAccount(signedIn, std::move(box)));
}

std::shared_ptr<DovraAccount> DovraSession::openAccount(const SignedInUser& user,
                                                        std::shared_ptr<const SecureBox> box) {
    // The token provider is bound to this uid, so a client left over from an earlier account fails
    // with accountChanged instead of using the next user's token.
    auto api = std::make_shared<DovraAPI>(settings_.endpoints.apiBase, settings_.transport,
                                          tokenProvider(auth_, user.uid));
    return std::make_shared<DovraAccount>(user, std::move(api), std::move(box), settings_.root,
                                          settings_.defaults, std::vector<std::string>{});
}

Task<void> DovraSession::signIn(std::string email, std::string password) {
    // Only the email is trimmed; the password is passed on unchanged, since spaces may belong to
    // it. If the sign-in throws, the sync below is not reached and the open account stays as it
    // was.
    auto work = [auth = auth_, email = trimWhitespaces(email), password = std::move(password)](
                    std::stop_token stop) { auth->signIn(email, password, stop); };
    co_await onPool(std::move(work));
    co_await syncAccount();
}

// Does not sync by itself: should the identity client's session change here, the callback set in
// restore brings user and account up to date.
Task<void> DovraSession::signUp(std::string email, std::string password) {
    auto work = [auth = auth_, email = trimWhitespaces(email), password = std::move(password)](
                    std::stop_token stop) { auth->signUp(email, password, stop); };
    co_await onPool(std::move(work));
}

Task<void> DovraSession::sendPasswordReset(std::string email) {
    auto work = [auth = auth_, email = trimWhitespaces(email)](std::stop_token stop) {
        auth->sendPasswordReset(email, stop);
    };
    co_await onPool(std::move(work));
}

Task<void> DovraSession::resendVerification(std::string email, std::string password) {
    auto work = [auth = auth_, email = trimWhitespaces(email), password = std::move(password)](
                    std::stop_token stop) { auth->resendVerification(email, password, stop); };
    co_await onPool(std::move(work));
}

Task<void> DovraSession::signInWithBrowser(BrowserSignIn::Provider provider, OpenFunction open) {
    // Checked before any pool work, because the page is dereferenced in the capture below.
    if (!settings_.signInPage) throw AuthError::withKey("browser_failed", "auth.browser_failed");
    auto work = [auth = auth_, provider, open = std::move(open), page = *settings_.signInPage,
                 clock = settings_.clock, queue = queue_](std::stop_token stop) {
        // Captures by reference, so it is valid only during the signInWithRefreshToken call below.
        // The browser wait and the hop to the main thread both use the stop token handed in, not
        // the outer one.
        AuthService::TokenProvider refreshToken = [&](std::stop_token inner) {
            return BrowserSignIn::run(provider, openOnMain(queue, open, inner), page,
                                      browserWaitSeconds, clock, inner);
        };
        auth->signInWithRefreshToken(refreshToken, stop);
    };
    co_await onPool(std::move(work));
    co_await syncAccount();
}

Task<void> DovraSession::signInWithGoogle(OpenFunction open) {
    // Only describes how to get the token; the configuration check and the sign-in itself are in
    // signInWithGoogleToken.
    auto viaLoopback = [open = std::move(open), clock = settings_.clock, queue = queue_](
                           const GoogleOAuthClient& client, const GoogleOAuth::Endpoints& endpoints,
                           HTTPTransport& transport, std::stop_token stop) {
        return GoogleOAuth::signInViaLoopback(endpoints, client, transport, browserWaitSeconds,
                                              openOnMain(queue, open, stop), clock, stop);
    };
    co_await signInWithGoogleToken(std::move(viaLoopback));
}

Task<void> DovraSession::signInWithGoogleAppScheme(GoogleOAuth::PresentFunction present) {
    // The present function is handed over as it is, without the hop to the main thread that
    // openOnMain gives the loopback variant.
    auto viaAppScheme = [present = std::move(present)](const GoogleOAuthClient& client,
                                                       const GoogleOAuth::Endpoints& endpoints,
                                                       HTTPTransport& transport,
                                                       std::stop_token stop) {
        return GoogleOAuth::signInViaAppScheme(endpoints, client, transport, present, stop);
    };
    co_await signInWithGoogleToken(std::move(viaAppScheme));
}

Task<void> DovraSession::signInWithGoogleToken(GoogleTokenSource source) {
    // Both settings are needed, as both are dereferenced below; either one missing ends the
    // sign-in before any request.
    if (!settings_.googleClient || !settings_.googleEndpoints) {
        throw AuthError::withKey("google_unavailable", "auth.google_unavailable");
    }
    auto work = [auth = auth_, client = *settings_.googleClient,
                 endpoints = *settings_.googleEndpoints, transport = settings_.transport,
                 source = std::move(source)](std::stop_token stop) {
        AuthService::TokenProvider idToken = [&](std::stop_token inner) {
            return source(client, endpoints, *transport, inner);
        };
        auth->signInWithGoogle(idToken, stop);
    };
    co_await onPool(std::move(work));
    co_await syncAccount();
}

Task<void> DovraSession::signInWithApple(std::optional<Bytes> identityToken, std::string rawNonce) {
    // Runs before the pool work, so if it throws, the identity client is not called.
    std::string token = AppleSignIn::identityToken(identityToken);
    auto work = [auth = auth_, token = std::move(token), rawNonce = std::move(rawNonce)](
                    std::stop_token stop) { auth->signInWithApple(token, rawNonce, stop); };
    co_await onPool(std::move(work));
    co_await syncAccount();
}

Task<void> DovraSession::signOut() {
    // Clears whichever session is current. The sync then closes the account without erasing it, so
    // its folder stays for a later sign-in.
    auto work = [auth = auth_](std::stop_token) { auth->clearSession(); };
    co_await onPool(std::move(work));
    co_await syncAccount();
}

Task<void> DovraSession::deleteAccount() {
    // Keeps a pointer of its own, because a sync may replace the published account during the
    // awaits below. The order matters: until the service has confirmed the deletion, a failure
    // leaves the local data alone.
    std::shared_ptr<DovraAccount> target = account_.value();
    if (!target) throw APIError::loginRequired();

    auto prepare = [auth = auth_](std::stop_token stop) {
        DeletionTicket ticket;
        ticket.stateKeyBefore = auth->stateKey();
        // Forces a refresh, so the deletion does not go out with a cached token.
        ticket.token = auth->validIDToken(true, stop);
        // Another sign-in or a sign-out during the token fetch: that user's token must not
        // delete this account.
        if (auth->stateKey() != ticket.stateKeyBefore) throw APIError::accountChanged();
        const auto session = auth->currentSession();
        if (!session) throw APIError::accountChanged();
        ticket.uid = session->uid;
        return ticket;
    };
    const DeletionTicket ticket = co_await onPool(std::move(prepare));
    // Checked again on the main thread, as the account may have changed while the pool worked. If
    // user A's account was open and B has signed in since, the uids differ; if A's account was
    // merely reopened, the pointers differ. Both stop before anything is deleted.
    if (ticket.uid != target->user().uid || account_.value() != target) {
        throw APIError::accountChanged();
    }

    // Sends the token checked above rather than asking the account's token provider for another
    // one.
    auto remove = [api = target->api(), token = ticket.token](std::stop_token stop) {
        api->deleteAccount(token, stop);
    };
    co_await onPool(std::move(remove));

    // The service has already deleted the account, so the local erase runs to its end even if this
    // flow is cancelled.
    auto erasing = [target, temporary = settings_.temporaryDirectory] { target->erase(temporary); };
    co_await backgroundToEnd(*pool_, std::move(erasing));

    // Read afresh after the awaits. The target itself does not count as another account, and
    // neither does one already closed.
    const std::shared_ptr<DovraAccount>& open = account_.value();
    const bool anotherAccountOpen = open && open != target && !open->isClosed();
    // One key under one name serves the accounts of this root. If A is deleted while B's folder
    // remains, the key must stay, or B's sealed files could no longer be opened.
    if (!anotherAccountOpen && hasNoAccountFolder(settings_.root)) {
        auto forgetKey = [secrets = settings_.secrets](std::stop_token) {
            // A failure here is only logged, so the sign-out below still takes place.
            try {
                secrets->remove(storageKeyName);
            } catch (const std::exception&) {
                // The next account opened finds the old key and keeps using it.
                log::warn("session: the sealing key could not be removed: {}",
                          log::currentFailure());
            }
        };
        co_await onPool(std::move(forgetKey));
    }

    auto signOut = [auth = auth_, before = ticket.stateKeyBefore](std::stop_token) {
        // Passes the state key read at the start, unlike signOut, because someone else may have
        // signed in during the deletion.
        auth->clearSession(before);
    };
    co_await onPool(std::move(signOut));
    // Brings the published user and account in line with the identity client; until then the
    // erased account is still published.
    co_await syncAccount();
}

bool DovraSession::hasNoAccountFolder(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::error_code error;
    // The error_code overload reports a failed open instead of throwing. A missing folder then
    // answers true, while a refused one answers false.
    fs::directory_iterator entries(root / "accounts", error);
    if (error) return error == std::errc::no_such_file_or_directory;
    // A failed step ends the loop with `error` set.
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        std::error_code typeError;
        // Links are not followed, so a link to a folder does not count as one. An entry whose type
        // cannot be read counts as a folder, which keeps the key. Plain files are passed over.
        const fs::file_status status = entries->symlink_status(typeError);
        if (typeError || fs::is_directory(status)) return false;
    }
    // An empty listing, or one with only plain files, gives true; one that broke off gives false
    // even if no folder was seen before the failure.
    return !error;
}

}  // namespace dovra
