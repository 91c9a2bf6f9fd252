#pragma once

#include "ReadingModel.hpp"

#include "foundation/Subscription.hpp"
#include "foundation/Task.hpp"

#include <QDialog>

#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace dovra {

// The sheet in which the user reads the script aloud: the script's steps as cards, the model's
// message, and exactly the one control that fits the model's state. A window-modal dialog that
// owns one ReadingModel, made with it. Shown, it loads the script (the load ends when it is
// hidden); closed in any way, it discards whatever is under way.
class PersonalizationReadingSheet final : public QDialog {
public:
    static constexpr int kColumnWidth = 560;
    static constexpr int kSpacing = 16;
    static constexpr int kPadding = 20;

    explicit PersonalizationReadingSheet(ReadingModel::Dependencies dependencies,
                                         QWidget* parent = nullptr);
    ~PersonalizationReadingSheet() override;

    const std::shared_ptr<ReadingModel>& model() const { return model_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void render();
    void rebuildSteps();
    QWidget* makeControls();

    std::shared_ptr<ReadingModel> model_;
    Subscription changes_;
    MainTaskHandle loading_;
    MainTaskHandle recording_;
    QVBoxLayout* stepsLayout_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* doneLabel_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QWidget* recordingRow_ = nullptr;
    QPushButton* record_ = nullptr;
    std::size_t stepsShown_ = 0;
    std::vector<std::string> stepTexts_;
};

}  // namespace dovra
