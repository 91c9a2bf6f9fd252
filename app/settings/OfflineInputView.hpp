#pragma once

#include <QWidget>

#include <memory>

#include "foundation/Subscription.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace dovra {

class Clock;
class OfflineInputModel;

// The on-device recognition section: its header with the info button, the switch, the
// language picker when there is a choice, and the status line the model picks (progress as one
// accessible element, the permission, setup or retry button, or a note). Reloads when shown and
// cancels when hidden. Main thread only.
class OfflineInputView final : public QWidget {
public:
    OfflineInputView(std::shared_ptr<OfflineInputModel> section, std::shared_ptr<const Clock> clock,
                     QWidget* parent = nullptr);
    ~OfflineInputView() override;

    const std::shared_ptr<OfflineInputModel>& section() const { return section_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();

    std::shared_ptr<OfflineInputModel> section_;
    Subscription changes_;
    QCheckBox* enable_ = nullptr;
    QWidget* pickerRow_ = nullptr;
    QComboBox* picker_ = nullptr;
    QWidget* progress_ = nullptr;
    QPushButton* permission_ = nullptr;
    QPushButton* setup_ = nullptr;
    QLabel* unsupported_ = nullptr;
    QWidget* retryColumn_ = nullptr;
    QLabel* retryNote_ = nullptr;
    QPushButton* retry_ = nullptr;
};

}  // namespace dovra
