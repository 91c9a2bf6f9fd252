#pragma once

#include "RecordingExportFile.hpp"
#include "RecordingExporter.hpp"
#include "RecordingPlayer.hpp"
#include "foundation/CoalescedChanges.hpp"
#include "foundation/Subscription.hpp"
#include "foundation/Task.hpp"
#include "meetings/Recording.hpp"
#include "meetings/RecordingProcessor.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra {

class MainQueue;
class PrivateTempDir;
class RecordingStore;
class RecordingsModel;
class ThreadPool;

// The state of one recording's detail screen: the copy of the recording read from the store,
// the transcript being edited, the chosen tab and minutes format, the screen's own player and
// exporter, and the user's acts, each handed to the shared recordings model. The model does
// one piece of work at a time; an act that finds it working does nothing.
//
// An edit in progress outlives reloads: a reload replaces the draft only while it still holds
// what the previous reload put there, since a reload follows every step of the model, on any
// recording. Audio that goes (deleted here or expired) stops the player first, so nothing goes
// on playing from its decrypted copies.
//
// Main thread only; own it by shared_ptr (create).
class RecordingDetailModel : public std::enable_shared_from_this<RecordingDetailModel> {
public:
    enum class Tab { transcript, minutes, original };
    static constexpr std::array<Tab, 3> allTabs = {Tab::transcript, Tab::minutes, Tab::original};
    static constexpr std::array<float, 5> rates = {0.75F, 1.0F, 1.25F, 1.5F, 2.0F};
    static constexpr std::array<const char*, 2> formats = {RecordingProcessor::conciseFormat,
                                                           RecordingProcessor::detailedFormat};

    struct Dependencies {
        std::shared_ptr<RecordingsModel> model;
        std::string id;
        std::shared_ptr<MainQueue> queue;
        std::shared_ptr<ThreadPool> pool;
        std::shared_ptr<const PrivateTempDir> temporary;
        RecordingPlayer::OutputFactory audioOutput;  // the desktop's sound server when empty
        std::optional<std::string> locale;           // the user's when absent
        // The model's step that fetches audio kept only in the cloud.
        std::function<Task<void>(std::string id)> download;
    };

    static std::shared_ptr<RecordingDetailModel> create(Dependencies dependencies);
    // Stops the player and cancels an export.
    ~RecordingDetailModel();
    RecordingDetailModel(const RecordingDetailModel&) = delete;
    RecordingDetailModel& operator=(const RecordingDetailModel&) = delete;

    static const char* rawValue(Tab tab);
    static std::optional<Tab> tabFromRaw(std::string_view raw);
    // "0.75x", "1x", "2x".
    static std::string rateText(float rate);

    // One notice per main-queue turn in which anything shown changed.
    [[nodiscard]] Subscription observeChanges(std::function<void()> onChange) const;

    // Shown: reads the recording in the pool and follows the model's work. Left: the player stops
    // and an export is cancelled.
    void appear();
    void disappear();
    bool isShown() const { return shown_; }

    // --- state ------------------------------------------------------------------------------
    const std::string& id() const { return id_; }
    const std::shared_ptr<RecordingsModel>& model() const { return model_; }
    RecordingPlayer& player() const { return *player_; }
    RecordingExporter& exporter() const { return *exporter_; }
    const std::optional<Recording>& recording() const { return recording_; }
    const std::string& draft() const { return draft_; }
    Tab tab() const { return tab_; }
    const std::string& format() const { return format_; }
    RecordingRecovery recovery() const { return recovery_; }

    // --- what the screen shows --------------------------------------------------------------
    // The title, "" until a recording is loaded.
    std::string title() const;
    // The full date and short time, then "  ·  " and the source's label when it has one.
    std::string dateLine() const;
    std::string lengthText() const;
    // The model works on this recording.
    bool isBusyHere() const;
    // The model works on some recording.
    bool isBusy() const;
    bool showsJobNotice() const;
    // The stored failure in the user's words; "" when none.
    std::string jobMessage() const;
    bool showsPlayer() const;
    // Some part's audio is only in the cloud.
    bool hasRemotePart() const;
    bool canSave() const;
    bool showsRevert() const;
    bool canMakeMinutes() const;
    bool showsAudioActions() const;
    // The export entries the menu offers now, in its order.
    std::vector<std::pair<RecordingExportKind, RecordingExportFormat>> exportEntries() const;

    // --- the user's acts --------------------------------------------------------------------
    // Reads the recording again in the pool; the latest read asked for is shown.
    void reload();
    // A read is under way; until the first ends, nothing of the recording is shown.
    bool isReading() const;
    bool isLoaded() const { return loaded_; }
    void setDraft(std::string draft);
    void setTab(Tab tab);
    void setFormat(std::string format);
    // Pause while playing, else play (preparing the parts on first use).
    void playOrPause();
    void setRate(float rate);
    void download();
    void makeMinutes();
    void retranscribe();
    void resume();
    void processAgain();
    // Ends once the job is dismissed and the recording is read again.
    SpawnedTask<void> dismiss();
    // False when the model could not store it: the draft stays. While it is stored nothing
    // can be saved again.
    SpawnedTask<bool> save();
    bool isSaving() const { return saving_; }
    void revert();
    // Ends once the audio is gone and the recording is read again.
    SpawnedTask<void> deleteAudio();
    void startExport(RecordingExportKind kind, RecordingExportFormat format);

    // The model's step that fetches audio kept only in the cloud.
    using DownloadStep = std::function<Task<void>(std::string id)>;
    void setDownloadStep(DownloadStep step) { downloadStep_ = std::move(step); }

private:
    explicit RecordingDetailModel(Dependencies dependencies);

    struct Read {
        std::optional<Recording> recording;
        RecordingRecovery recovery = RecordingRecovery::none;
    };
    static Task<void> readFlow(std::weak_ptr<RecordingDetailModel> weak,
                               std::shared_ptr<RecordingStore> store,
                               std::shared_ptr<RecordingProcessor> processor,
                               std::shared_ptr<ThreadPool> pool, std::string id,
                               std::uint64_t asked);
    void show(Read found);
    static Task<void> processAgainFlow(std::weak_ptr<RecordingDetailModel> weak,
                                       SpawnedTask<void> dropping, Recording shown);
    static Task<void> thenReload(std::weak_ptr<RecordingDetailModel> weak,
                                 SpawnedTask<void> change);
    static Task<bool> saveFlow(std::weak_ptr<RecordingDetailModel> weak, SpawnedTask<bool> saving);
    void resumeJob(const Recording& recording);
    // Starts `operation` through the model unless it already works.
    void runStep(Task<void> operation);
    void noteChange() { changes_.note(); }

    const std::shared_ptr<RecordingsModel> model_;
    const std::string id_;
    const std::shared_ptr<MainQueue> queue_;
    const std::shared_ptr<ThreadPool> pool_;
    const std::shared_ptr<RecordingStore> store_;
    const std::shared_ptr<RecordingProcessor> processor_;
    const std::optional<std::string> locale_;
    std::function<Task<void>(std::string id)> downloadStep_;
    std::shared_ptr<RecordingPlayer> player_;
    std::shared_ptr<RecordingExporter> exporter_;

    bool shown_ = false;
    bool loaded_ = false;
    bool saving_ = false;
    std::uint64_t readsAsked_ = 0;
    SpawnedTask<void> latestRead_;
    std::optional<Recording> recording_;
    RecordingRecovery recovery_ = RecordingRecovery::none;
    std::string dateLine_;
    std::optional<std::pair<Date, RecordingSource>> datedAs_;  // what dateLine_ was made of
    std::string draft_;
    std::string reloadedDraft_;  // what the last reload put into the draft
    Tab tab_ = Tab::transcript;
    std::string format_ = RecordingProcessor::conciseFormat;

    std::vector<Subscription> watches_;
    std::optional<std::optional<std::string>> lastBusy_;
    CoalescedChanges changes_;
};

}  // namespace dovra
