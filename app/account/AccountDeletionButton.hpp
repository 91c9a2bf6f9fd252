#pragma once

#include "foundation/Subscription.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;

namespace dovra {

class AccountDeletionModel;
class DovraSession;
class MainQueue;

// The button that deletes the signed-in account after a confirmation: disabled while the
// host says the program is busy (with a caption saying why) and while a deletion runs, which
// it shows beside the button. A failure opens an alert; when the service wants a fresh
// sign-in first, the alert offers to sign out.
class AccountDeletionButton final : public QWidget {
    Q_OBJECT

public:
    // `prepare` runs just before the deletion starts, `deleted` after it succeeded.
    AccountDeletionButton(std::shared_ptr<DovraSession> session, std::shared_ptr<MainQueue> queue,
                          std::function<void()> prepare, std::function<void()> deleted,
                          QWidget* parent = nullptr);
    ~AccountDeletionButton() override;

    void setBusy(bool busy);
    const std::shared_ptr<AccountDeletionModel>& model() const { return model_; }

private:
    void refresh();
    QMessageBox* makeBox(const QString& title, const QString& message, const char* name);

    std::shared_ptr<AccountDeletionModel> model_;
    Subscription changes_;
    QPushButton* button_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* wait_ = nullptr;
    QPointer<QMessageBox> confirmation_;
    QPointer<QMessageBox> alert_;
};

}  // namespace dovra
