#pragma once

#include "foundation/Subscription.hpp"
#include "history/HistoryListModel.hpp"
#include "ui/HistoryJumpTarget.hpp"
#include "ui/ScreenContext.hpp"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace dovra {

class DictationEngine;
class HistoryRowsView;
class HistoryStore;

// The history screen of an account: search, the banner of an unreadable archive or of its
// saved copy, the interrupted requests with retry, restart and discard, and the entries, of
// which only those on screen are built as rows. Hosted by the main window's history section
// (which can hand it a jump) and by the history window. Its state is a HistoryListModel made
// once per list; the host hands the inputs again whenever its own model changes, so the pending
// buttons follow the engine. Showing reads the history; hiding stops the player. Main thread
// only.
class HistoryView final : public QWidget, public HistoryJumpTarget {
public:
    static constexpr int kPendingMaxHeight = 220;

    explicit HistoryView(ScreenContext context, QWidget* parent = nullptr);
    ~HistoryView() override;
    HistoryView(const HistoryView&) = delete;
    HistoryView& operator=(const HistoryView&) = delete;

    // The account's history (its archive holds the audio), its engine (none: no pending
    // section) and the app model's history revision.
    void setInputs(std::shared_ptr<HistoryStore> store, std::shared_ptr<DictationEngine> engine,
                   std::int64_t revision);
    void setJump(std::optional<HistoryJump> jump, std::function<void()> jumped) override;

    const std::shared_ptr<HistoryListModel>& model() const { return model_; }
    HistoryRowsView* rows() const { return rows_; }
    // Builds the rows now for what is on screen (layout otherwise waits for the event loop).
    void layoutRows();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void build();
    void render();
    void renderPending();
    void renderDialogs();
    void exportRecoveryCopy(const std::optional<std::filesystem::path>& source);
    void handInputs();

    std::shared_ptr<HistoryListModel> model_;
    HistoryListModel::Inputs inputs_;
    Subscription changes_;

    QLineEdit* search_ = nullptr;
    QWidget* recoveryBanner_ = nullptr;
    QLabel* recoveryFailed_ = nullptr;
    QPushButton* recoveryExport_ = nullptr;
    QWidget* savedBanner_ = nullptr;
    QWidget* pending_ = nullptr;
    QLabel* pendingFailed_ = nullptr;
    QScrollArea* pendingScroll_ = nullptr;
    QWidget* pendingRows_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QWidget* empty_ = nullptr;
    QWidget* placeholder_ = nullptr;
    QLabel* placeholderText_ = nullptr;
    HistoryRowsView* rows_ = nullptr;

    // What the pending rows were drawn from.
    struct PendingDrawn {
        std::string requestID;
        std::string date;
        HistoryListModel::PendingRowButtons buttons;
        bool operator==(const PendingDrawn&) const = default;
    };
    std::vector<PendingDrawn> pendingDrawn_;
    std::optional<std::uint64_t> scrolled_;

    QPointer<QMessageBox> resetDialog_;
    QPointer<QMessageBox> discardDialog_;
    QPointer<QMessageBox> restartDialog_;
    QPointer<QMessageBox> failureDialog_;
    bool exportShowing_ = false;
};

}  // namespace dovra
