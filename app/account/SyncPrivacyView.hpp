#pragma once

#include "foundation/Subscription.hpp"

#include <QPointer>
#include <QScrollArea>

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QToolButton;

namespace dovra {

class DovraAccount;
class MainQueue;
class SyncPrivacyModel;
class ThreadPool;

// The sync and privacy page, titled "sync.title": the sync section (this device, what syncs
// behind the "sync.details" disclosure, the outbox, sync now, erase), the retention pickers and
// the recovery switch, with the existing-data, erase and text retention confirmations as
// window-modal message boxes. Drawn from its model on each change notice; it reads the stores
// again each time it is shown. Main thread only.
class SyncPrivacyView final : public QScrollArea {
public:
    SyncPrivacyView(std::shared_ptr<DovraAccount> account, std::shared_ptr<MainQueue> queue,
                    std::shared_ptr<ThreadPool> pool, QWidget* parent = nullptr);
    ~SyncPrivacyView() override;

    const std::shared_ptr<SyncPrivacyModel>& screen() const { return screen_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void redraw();
    void syncDialogs();
    QMessageBox* openExistingDialog();
    QMessageBox* openEraseDialog();
    QMessageBox* openTextRetentionDialog();

    std::shared_ptr<SyncPrivacyModel> screen_;
    Subscription changes_;

    QCheckBox* device_ = nullptr;
    QLabel* pausedNote_ = nullptr;
    QToolButton* details_ = nullptr;
    bool detailsOpen_ = false;
    QWidget* detailsBox_ = nullptr;
    QCheckBox* settings_ = nullptr;
    QCheckBox* text_ = nullptr;
    QCheckBox* audio_ = nullptr;
    QLabel* audioNote_ = nullptr;
    QWidget* pendingRow_ = nullptr;
    QLabel* pending_ = nullptr;
    QPushButton* syncNow_ = nullptr;
    QPushButton* erase_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* message_ = nullptr;
    QComboBox* audioRetention_ = nullptr;
    QComboBox* textRetention_ = nullptr;
    QCheckBox* recovery_ = nullptr;

    QPointer<QMessageBox> existingDialog_;
    QPointer<QMessageBox> eraseDialog_;
    QPointer<QMessageBox> textRetentionDialog_;
};

}  // namespace dovra
