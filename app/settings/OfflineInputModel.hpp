#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/CoalescedChanges.hpp"
#include "foundation/UserDefaults.hpp"
#include "recognition/OfflineModelState.hpp"

namespace dovra {

class MainQueue;
class OfflineConnectivity;
class OfflineReadiness;
class ThreadPool;

// The on-device recognition section behind its widgets: whether on-device input is on, the
// language whose readiness shows, the last accepted readiness, whether an installation started
// here runs, and whether speech recognition is permitted. Every check, installation and
// cancellation takes a new request number; an answer counts only while its number is still the
// newest, the section is on and shows the same language.
//
// Main thread only; own it by shared_ptr (create). Checks, preparations and the connectivity
// wait block, so they run in the pool and come back on the main queue.
class OfflineInputModel : public std::enable_shared_from_this<OfflineInputModel> {
public:
    struct Dependencies {
        // The process's own when null.
        OfflineReadiness* readiness = nullptr;
        OfflineConnectivity* connectivity = nullptr;
        // The device recognizer's when empty.
        std::function<bool()> isAuthorized;
        std::function<bool()> requestAuthorization;
        // The standard store: "offlineInput.enabled" and "offlineInput.language".
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<MainQueue> queue;
        std::shared_ptr<ThreadPool> pool;
    };

    // What the status line shows: the first that applies.
    enum class Status {
        none,
        progress,     // an installation runs, or a check; `downloading` picks its text
        permission,   // ready, but speech recognition is not permitted
        setup,        // missing: the setup button
        unsupported,  // the language has no on-device model
        needsOnline,  // the note and the retry button
        failed,       // the note and the retry button
    };

    static constexpr double kConnectivityWaitSeconds = 0.3;

    static std::shared_ptr<OfflineInputModel> create(std::vector<std::string> configured,
                                                     Dependencies dependencies);
    OfflineInputModel(const OfflineInputModel&) = delete;
    OfflineInputModel& operator=(const OfflineInputModel&) = delete;

    // One notice per main-queue turn in which anything shown changed.
    [[nodiscard]] Subscription observeChanges(std::function<void()> onChange) const;

    const std::vector<std::string>& configured() const { return configured_; }
    // New candidates (the stored preferences changed): reloads when they differ.
    void setConfigured(std::vector<std::string> configured);

    // The stored switch; off when never stored.
    bool enabled() const;
    // Stores the switch; on reloads, off cancels. A change of the stored key made elsewhere is
    // followed the same way.
    void setEnabled(bool on);

    const std::optional<std::string>& language() const { return language_; }
    const std::optional<OfflineModelState>& state() const { return state_; }
    bool working() const { return working_; }
    bool authorized() const { return authorized_; }
    std::int64_t request() const { return request_; }

    // The picker shows only when on with more than one candidate; its options.
    bool showsPicker() const;
    std::vector<std::string> pickerLanguages() const;
    Status status() const;

    // The section came into view, or its candidates changed, or it was switched on.
    void reload();
    // The section left the view, or it was switched off.
    void cancel();
    void check();
    // The setup and retry buttons.
    void install();
    void requestPermission();
    void selectLanguage(const std::string& code);
    // The end of a check or an installation.
    void apply(std::optional<OfflineModelState> answer, const std::string& language,
               std::int64_t token);

private:
    OfflineInputModel(std::vector<std::string> configured, Dependencies dependencies);
    void start();
    void followStoredSwitch();
    bool askAuthorized() const;

    std::vector<std::string> configured_;
    Dependencies dependencies_;
    CoalescedChanges changes_;
    std::optional<std::string> language_;
    std::optional<OfflineModelState> state_;
    bool working_ = false;
    bool authorized_ = false;
    std::int64_t request_ = 0;
    // The token of the installation that set `working`.
    std::int64_t installation_ = 0;
    // The switch as last acted on, to tell a change made elsewhere.
    bool switchSeen_ = false;
    DefaultsObservation watch_;
};

}  // namespace dovra
