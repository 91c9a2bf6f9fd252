#pragma once

#include "foundation/Subscription.hpp"
#include "foundation/Task.hpp"
#include "ui/HistoryJumpTarget.hpp"
#include "ui/ScreenContext.hpp"
#include "ui/SectionScreens.hpp"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace dovra {

class CaptureDevice;
class DovraAccount;
class PrivateTempDir;
class RecordingRowDelegate;
class RecordingRowsItemModel;
class RecordingsModel;
struct RecordingSummary;

// The recordings section: the capture row (record, or the running take's discard, elapsed time
// and stop), the model's last message, the running step with its stop, and the account's
// recordings as a list whose rows open the detail screen. Import and the info button sit in
// the toolbar row at the top. The Delete key or a row's context menu deletes a recording after
// asking; F5 or Ctrl+R reads the list again. Everything lives in its RecordingsModel, made once
// with the screen; the screen only shows it and forwards the user's acts. Main thread only.
class RecordingsView final : public QWidget, public HistoryJumpTarget {
public:
    // The screen of `account`, capturing from `microphone` into `temporary`, telling the
    // account's sync side of its changes.
    RecordingsView(std::shared_ptr<DovraAccount> account, const ScreenContext& context,
                   std::shared_ptr<CaptureDevice> microphone,
                   std::shared_ptr<const PrivateTempDir> temporary, QWidget* parent = nullptr);
    // Over a model made elsewhere (tests); its queue and pool are the context's. The detail
    // screens' players keep their part files in `temporary`.
    RecordingsView(std::shared_ptr<RecordingsModel> model, const ScreenContext& context,
                   std::shared_ptr<const PrivateTempDir> temporary, QWidget* parent = nullptr);

    // The recordings section's maker, over the context's microphone and private temporary
    // folder. Without that folder no take or playback could be kept safely: it makes nothing,
    // and the section shows its title.
    static SectionScreens::ScreenMaker maker();
    ~RecordingsView() override;

    void setJump(std::optional<HistoryJump> jump, std::function<void()> jumped) override;

    const std::shared_ptr<RecordingsModel>& model() const { return model_; }
    QListView* list() const { return list_; }
    RecordingRowsItemModel* rows() const { return rows_; }
    // The list's place of a recording, in the list's viewport; empty when not listed.
    QRect rowRect(const std::string& id) const;
    // Whether the processing rows' spinner turns now.
    bool isSpinning() const;

    // Asks before deleting that row's recording.
    void confirmDelete(const std::string& id);
    // Reads the rows again (no expiry, no resumption).
    void refresh();
    // Pushes the recording's detail screen onto the stack that holds this screen.
    void openRecording(const std::string& id);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void observe();
    void showRows(const std::vector<RecordingSummary>& rows);
    void showBusy();
    void showCapture();
    void startRecording();
    void pickImport();
    void followJump();
    void updateSpinner();
    // Whether a processing row is in the list's view now.
    bool processingShown() const;
    void listMenu(const QPoint& at);
    std::optional<std::string> currentID() const;
    void track(MainTaskHandle flow);

    // The detail screen's download, as the list's model runs it.
    static Task<void> downloadStep(std::weak_ptr<RecordingsModel> model, std::string id);
    static Task<void> readFlow(QPointer<RecordingsView> screen,
                               std::weak_ptr<RecordingsModel> model,
                               std::optional<std::string> open);

    std::shared_ptr<RecordingsModel> model_;
    ScreenContext context_;
    std::shared_ptr<const PrivateTempDir> temporary_;
    std::optional<HistoryJump> jump_;
    std::function<void()> jumped_;

    QToolButton* import_ = nullptr;
    QWidget* idleRow_ = nullptr;
    QWidget* takeRow_ = nullptr;
    QPushButton* record_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QLabel* message_ = nullptr;
    QWidget* progress_ = nullptr;
    QLabel* step_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QListView* list_ = nullptr;
    RecordingRowsItemModel* rows_ = nullptr;
    RecordingRowDelegate* delegate_ = nullptr;
    QTimer* spinner_ = nullptr;
    std::vector<Subscription> watching_;
    std::vector<MainTaskHandle> flows_;
};

}  // namespace dovra
