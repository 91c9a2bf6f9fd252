/*
 * Runs the account deletion as a small set of states read by a view. press() raises the question,
 * cancel() or confirm() lowers it, and confirm() spawns deleteFlow(), which ends in the deleted
 * callback, a stored failure or silence. State changes are announced through noteChange(), and
 * observers then read the getters. A stored failure stays until dismissFailure() or signOut()
 * clears it.
 */
#include "account/AccountDeletionModel.hpp"

#include "auth/DovraSession.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "platform/APIError.hpp"

#include <optional>
#include <string>
#include <utility>

namespace dovra {

std::shared_ptr<AccountDeletionModel> AccountDeletionModel::create(
    std::shared_ptr<DovraSession> session, std::shared_ptr<MainQueue> queue,
    std::function<void()> prepare, std::function<void()> deleted) {
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<AccountDeletionModel>(new AccountDeletionModel(
        std::move(session), std::move(queue), std::move(prepare), std::move(deleted)));
}

AccountDeletionModel::AccountDeletionModel(std::shared_ptr<DovraSession> session,
                                           std::shared_ptr<MainQueue> queue,
                                           std::function<void()> prepare,
                                           std::function<void()> deleted)
    : session_(std::move(session)),
      queue_(std::move(queue)),
      prepare_(std::move(prepare)),
      deleted_(std::move(deleted)) {}

const char* AccountDeletionModel::messageKey(Failure failure) {
    return failure == Failure::reauthenticate ? "account.delete.reauth" : "account.delete.retry";
}

Subscription AccountDeletionModel::observeChanges(std::function<void()> onChange) {
    return changes_.observe(std::move(onChange));
}

void AccountDeletionModel::noteChange() { changes_.note(); }

void AccountDeletionModel::setBusy(bool busy) {
    // A repeated answer stops here, so a host may call this as often as it likes without causing
    // notices.
    if (busy == busy_) return;
    busy_ = busy;
    noteChange();
}

void AccountDeletionModel::press() {
    // Does nothing while busy, while deleting or while the question is already up.
    if (!enabled() || confirming_) return;
    confirming_ = true;
    noteChange();
}

void AccountDeletionModel::cancel() {
    if (!confirming_) return;
    confirming_ = false;
    noteChange();
}

void AccountDeletionModel::confirm() {
    confirming_ = false;
    noteChange();
    if (deleting_) return;
    // Set before prepare_ runs, so enabled() is already false for whatever that callback sets off,
    // and a second confirm() returns above.
    deleting_ = true;
    if (prepare_) prepare_();
    deletion_ = spawnMain(*queue_, deleteFlow());
}

Task<void> AccountDeletionModel::deleteFlow() {
    // Becomes true only once the await has returned. The callback runs after the try block, so an
    // exception from it is not mistaken for a failed deletion.
    bool succeeded = false;
    std::optional<Failure> failure;
    try {
        co_await session_->deleteAccount();
        succeeded = true;
    } catch (const APIError& api) {
        // "account_changed" and "login_required" mean the account is no longer the signed-in
        // one: nothing is left to report.
        if (api.code == "reauthentication_required") {
            // With this code messageKey() gives "account.delete.reauth" and the alert offers the
            // sign-out. "account_changed" leaves failure empty, so the flow ends with no alert,
            // while an unlisted code becomes Failure::other.
            failure = Failure::reauthenticate;
        } else if (api.code != "account_changed" && api.code != "login_required") {
            failure = Failure::other;
        }
        log::info("account: the deletion ended with \"{}\"", api.code);
    } catch (const CancellationError&) {
        // The program is quitting.
    } catch (...) {
        failure = Failure::other;
        log::warn("account: the deletion failed: {}", log::currentFailure());
    }
    // Runs while deleting_ is still true, so no new deletion can start from within the callback.
    if (succeeded && deleted_) deleted_();
    if (failure) failure_ = failure;
    deleting_ = false;
    noteChange();
}

void AccountDeletionModel::dismissFailure() {
    if (!failure_) return;
    failure_.reset();
    noteChange();
}

void AccountDeletionModel::signOut() {
    // Cleared before the flow starts, so the alert's state is gone whatever the sign-out brings; a
    // failed sign-out is only logged.
    dismissFailure();
    signingOut_ = spawnMain(*queue_, signOutFlow());
}

Task<void> AccountDeletionModel::signOutFlow() {
    try {
        co_await session_->signOut();
    } catch (const CancellationError&) {
    } catch (...) {
        log::warn("account: the sign-out failed: {}", log::currentFailure());
    }
}

}  // namespace dovra
