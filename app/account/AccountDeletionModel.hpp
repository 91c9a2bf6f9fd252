#pragma once

#include "foundation/CoalescedChanges.hpp"
#include "foundation/Subscription.hpp"
#include "foundation/Task.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace dovra {

class DovraSession;
class MainQueue;

// The state behind the button that deletes the signed-in account: the confirmation, the
// deletion under way, and the alert of a failed one. The host says when the program is busy
// (nothing may start then), what to stop just before the deletion (`prepare`) and what to do
// after it (`deleted`).
//
// Main thread only; own it by shared_ptr (create). The deletion and the alert's sign-out are
// main-queue flows of the session that keep this model alive and run to their end even when
// the button that started them is gone: the window switches to its signed-out form meanwhile.
class AccountDeletionModel : public std::enable_shared_from_this<AccountDeletionModel> {
public:
    enum class Failure { reauthenticate, other };
    // The alert's message for the failure (default table).
    static const char* messageKey(Failure failure);

    static std::shared_ptr<AccountDeletionModel> create(std::shared_ptr<DovraSession> session,
                                                        std::shared_ptr<MainQueue> queue,
                                                        std::function<void()> prepare,
                                                        std::function<void()> deleted);
    AccountDeletionModel(const AccountDeletionModel&) = delete;
    AccountDeletionModel& operator=(const AccountDeletionModel&) = delete;

    // One notice per main-queue turn in which anything below changed.
    [[nodiscard]] Subscription observeChanges(std::function<void()> onChange);

    bool busy() const { return busy_; }
    bool confirming() const { return confirming_; }
    bool deleting() const { return deleting_; }
    const std::optional<Failure>& failure() const { return failure_; }
    // The button takes presses: neither deleting nor busy.
    bool enabled() const { return !deleting_ && !busy_; }

    // The host's answer to "may nothing be cut off now?", given again on every change.
    void setBusy(bool busy);
    // The button: asks for the confirmation.
    void press();
    // The confirmation's cancel: nothing else happens.
    void cancel();
    // The confirmation's destructive action: stops what `prepare` stops, then deletes.
    void confirm();
    // Closes the alert.
    void dismissFailure();
    // The alert's sign-out (the service wants a fresh sign-in first); closes the alert.
    void signOut();

private:
    AccountDeletionModel(std::shared_ptr<DovraSession> session, std::shared_ptr<MainQueue> queue,
                         std::function<void()> prepare, std::function<void()> deleted);
    void noteChange();
    Task<void> deleteFlow();
    Task<void> signOutFlow();

    std::shared_ptr<DovraSession> session_;
    std::shared_ptr<MainQueue> queue_;
    std::function<void()> prepare_;
    std::function<void()> deleted_;
    bool busy_ = false;
    bool confirming_ = false;
    bool deleting_ = false;
    std::optional<Failure> failure_;
    MainTaskHandle deletion_;
    MainTaskHandle signingOut_;
    CoalescedChanges changes_{queue_};
};

}  // namespace dovra
