#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

#include "foundation/Subscription.hpp"
#include "ui/ScreenContext.hpp"

class QCheckBox;
class QLabel;
class QMessageBox;
class QPushButton;

namespace dovra {

class DovraAccount;
class OfflineInputModel;
class OfflineInputView;
class VoiceMoreSettingsModel;

// The more-settings page: on-device recognition (its candidates read again whenever the stored
// preferences change), personalization, and the dictation audio rows with the deletion's
// confirmation. Main thread only.
class VoiceMoreSettingsView final : public QWidget {
public:
    VoiceMoreSettingsView(std::shared_ptr<DovraAccount> account, ScreenContext context,
                          QWidget* parent = nullptr);
    ~VoiceMoreSettingsView() override;

    const std::shared_ptr<VoiceMoreSettingsModel>& page() const { return page_; }
    OfflineInputView* offline() const { return offline_; }
    // The deletion's confirmation while it shows.
    QMessageBox* confirmation() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    std::shared_ptr<DovraAccount> account_;
    ScreenContext context_;
    std::shared_ptr<VoiceMoreSettingsModel> page_;
    Subscription changes_;
    OfflineInputView* offline_ = nullptr;
    QCheckBox* keepAudio_ = nullptr;
    QPushButton* delete_ = nullptr;
    QLabel* error_ = nullptr;
    QPointer<QMessageBox> confirmation_;
};

}  // namespace dovra
