#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/CoalescedChanges.hpp"
#include "foundation/UserDefaults.hpp"

namespace dovra {

class DovraAccount;
class MainQueue;

// The more-settings page's own state: whether this device keeps the audio of dictations (the
// account's archive flag), the deletion confirmation, the last failed change's message; and the
// on-device section's candidate languages, read from the stored preferences whenever they
// change. Main thread only; own it by shared_ptr (create).
class VoiceMoreSettingsModel : public std::enable_shared_from_this<VoiceMoreSettingsModel> {
public:
    static std::shared_ptr<VoiceMoreSettingsModel> create(std::shared_ptr<DovraAccount> account,
                                                          std::shared_ptr<MainQueue> queue);
    VoiceMoreSettingsModel(const VoiceMoreSettingsModel&) = delete;
    VoiceMoreSettingsModel& operator=(const VoiceMoreSettingsModel&) = delete;

    [[nodiscard]] Subscription observeChanges(std::function<void()> onChange) const;

    const std::shared_ptr<DovraAccount>& account() const { return account_; }
    bool keepAudio() const { return keepAudio_; }
    bool deleteAudio() const { return deleteAudio_; }
    const std::optional<std::string>& audioError() const { return audioError_; }
    // The on-device section's candidates from the stored preferences, as read now.
    std::vector<std::string> offlineLanguages() const;

    // The page is shown: reads the archive's flag.
    void appear();
    // The switch: sets the flag and reads it back, or keeps the old value and says why.
    void setKeepAudio(bool on);
    // The delete button shows the confirmation; its destructive button deletes the kept audio.
    void askDelete();
    void confirmDelete();
    // The confirmation went away, however.
    void dismissDelete();

private:
    VoiceMoreSettingsModel(std::shared_ptr<DovraAccount> account, std::shared_ptr<MainQueue> queue);
    void start();

    const std::shared_ptr<DovraAccount> account_;
    const std::shared_ptr<MainQueue> queue_;
    CoalescedChanges changes_;
    bool keepAudio_ = false;
    bool deleteAudio_ = false;
    std::optional<std::string> audioError_;
    DefaultsObservation watch_;
};

}  // namespace dovra
