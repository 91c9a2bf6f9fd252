/*
 * Keeps the state of one recording's detail screen and carries out the user's acts on it. A read
 * runs in the pool and ends in show(), which replaces the shown copy and notifies observers. Acts
 * either start a step on the shared model or spawn a flow that waits for a change and then
 * reloads. The flows are static and hold the object weakly across their waits, so a closed screen
 * can be freed while work is under way. Between appear() and disappear() the object also follows
 * the model, the player and the exporter.
 */
#include "RecordingDetailModel.hpp"

#include "RecordingDates.hpp"
#include "RecordingsModel.hpp"
#include "auth/DovraAccount.hpp"
#include "foundation/Join.hpp"
#include "foundation/ThreadPool.hpp"
#include "meetings/RecordingStore.hpp"
#include "platform/APIError.hpp"
#include "ui/UserMessage.hpp"
#include "usage/UsageFeature.hpp"
#include "usage/UsageLabels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace dovra {

// store_ and processor_ are fetched through model_, which is declared before them and so is
// already set. The model and its account must not be null.
RecordingDetailModel::RecordingDetailModel(Dependencies d)
    : model_(std::move(d.model)),
      id_(std::move(d.id)),
      queue_(d.queue),
      pool_(d.pool),
      store_(model_->account()->recordings()),
      processor_(model_->account()->recordingJobs()),
      locale_(d.locale),
      downloadStep_(std::move(d.download)),
      changes_(d.queue) {
    player_ = RecordingPlayer::create(d.queue, d.pool, d.temporary, std::move(d.audioOutput));
    exporter_ = RecordingExporter::create(
        d.queue, d.pool, model_->account()->lifetime(), [id = id_] { return id; }, d.locale);
}

std::shared_ptr<RecordingDetailModel> RecordingDetailModel::create(Dependencies dependencies) {
    // The constructor is private, so make_shared cannot be used. Shared ownership is required:
    // without it weak_from_this() would be empty and no flow would find its way back.
    return std::shared_ptr<RecordingDetailModel>(new RecordingDetailModel(std::move(dependencies)));
}

RecordingDetailModel::~RecordingDetailModel() {
    watches_.clear();
    player_->stop();
    exporter_->cancel();
}

const char* RecordingDetailModel::rawValue(Tab tab) {
    switch (tab) {
        case Tab::transcript:
            return "transcript";
        case Tab::minutes:
            return "minutes";
        case Tab::original:
            return "original";
    }
    return "transcript";
}

std::optional<RecordingDetailModel::Tab> RecordingDetailModel::tabFromRaw(std::string_view raw) {
    for (Tab tab : allTabs) {
        if (raw == rawValue(tab)) return tab;
    }
    return std::nullopt;
}

std::string RecordingDetailModel::rateText(float rate) {
    return fmt::format("{:g}x", static_cast<double>(rate));
}

Subscription RecordingDetailModel::observeChanges(std::function<void()> onChange) const {
    return changes_.observe(std::move(onChange));
}

void RecordingDetailModel::appear() {
    if (shown_) return;
    shown_ = true;
    // Forgets the busy id of an earlier showing, so the new subscription's first value is a
    // starting point and not a change.
    lastBusy_.reset();
    std::weak_ptr<RecordingDetailModel> weak = weak_from_this();
    const auto note = [weak] {
        if (auto self = weak.lock()) self->noteChange();
    };
    // Every start and end of the model's work, on any recording, may have changed this one;
    // the first value is what was there already.
    watches_.push_back(model_->busyID().subscribe([weak](const std::optional<std::string>& busy) {
        auto self = weak.lock();
        if (!self) return;
        // The outer optional is empty until a value has been seen; the inner one is empty while
        // the model is idle. Idle at first gives no reload, then "a" gives one, and idle again
        // gives another.
        const bool first = !self->lastBusy_.has_value();
        const bool changed = !first && *self->lastBusy_ != busy;
        self->lastBusy_ = busy;
        if (changed) self->reload();
        self->noteChange();
    }));
    watches_.push_back(model_->message().subscribe([note](const auto&) { note(); }));
    watches_.push_back(model_->stepText().subscribe([note](const auto&) { note(); }));
    watches_.push_back(player_->isPlaying().subscribe([note](bool) { note(); }));
    watches_.push_back(player_->rate().subscribe([note](float) { note(); }));
    watches_.push_back(player_->failed().subscribe([note](bool) { note(); }));
    watches_.push_back(exporter_->exportRequest().subscribe([note](const auto&) { note(); }));
    watches_.push_back(exporter_->exportFailed().subscribe([note](bool) { note(); }));
    watches_.push_back(exporter_->isRendering().subscribe([note](bool) { note(); }));
    reload();
}

void RecordingDetailModel::disappear() {
    if (!shown_) return;
    shown_ = false;
    // Dropped before the player and exporter stop, so their changes raise no notices here; the one
    // noteChange() below covers them all.
    watches_.clear();
    player_->stop();
    exporter_->cancel();
    noteChange();
}

// --- what the screen shows ----------------------------------------------------------------------

std::string RecordingDetailModel::title() const { return recording_ ? recording_->title : ""; }

std::string RecordingDetailModel::dateLine() const { return recording_ ? dateLine_ : ""; }

std::string RecordingDetailModel::lengthText() const {
    return recording_ ? RecordingFormat::duration(recording_->durationMs()) : "";
}

bool RecordingDetailModel::isBusyHere() const { return model_->busyID().value() == id_; }

bool RecordingDetailModel::isBusy() const { return model_->busyID().value().has_value(); }

// A stored job counts as interrupted only while the model is not working on this recording.
bool RecordingDetailModel::showsJobNotice() const {
    return recording_ && recording_->job && !isBusyHere();
}

std::string RecordingDetailModel::jobMessage() const {
    if (!recording_ || recording_->lastError.empty()) return "";
    // userMessage() takes an exception, so the stored text is wrapped in one to be worded.
    return userMessage(std::make_exception_ptr(APIError(0, recording_->lastError)));
}

bool RecordingDetailModel::showsPlayer() const { return recording_ && recording_->hasAudio(); }

bool RecordingDetailModel::hasRemotePart() const {
    return recording_ && std::any_of(recording_->parts.begin(), recording_->parts.end(),
                                     [](const RecordingPart& part) { return part.remote; });
}

// Compares with the stored transcript, not with the last reloaded text. If the transcript is empty
// and the draft was filled from partText(), it can be saved without an edit.
bool RecordingDetailModel::canSave() const {
    return recording_ && !saving_ && draft_ != recording_->transcript;
}

// Looks at the stored transcript, so after revert() it stays true until the reverted draft is
// saved and read back.
bool RecordingDetailModel::showsRevert() const {
    return recording_ && !recording_->original.empty() &&
           recording_->transcript != recording_->original;
}

bool RecordingDetailModel::canMakeMinutes() const {
    return recording_ && !isBusy() && recording_->hasTranscript();
}

bool RecordingDetailModel::showsAudioActions() const {
    return recording_ && recording_->hasAudio() && !recording_->job &&
           recording_->state != RecordingState::processing;
}

std::vector<std::pair<RecordingExportKind, RecordingExportFormat>>
RecordingDetailModel::exportEntries() const {
    std::vector<std::pair<RecordingExportKind, RecordingExportFormat>> entries;
    if (!recording_) return entries;
    for (RecordingExportFormat format : allRecordingExportFormats) {
        entries.emplace_back(RecordingExportKind::transcript, format);
    }
    if (recording_->minutes) {
        for (RecordingExportFormat format : allRecordingExportFormats) {
            entries.emplace_back(RecordingExportKind::minutes, format);
        }
    }
    return entries;
}

// --- the user's acts ----------------------------------------------------------------------------

void RecordingDetailModel::reload() {
    // Each read carries its own number. If reads 1 and 2 are asked for in a row and 1 ends last,
    // it finds readsAsked_ at 2 and its result is dropped.
    latestRead_ = spawnMain(
        *queue_, readFlow(weak_from_this(), store_, processor_, pool_, id_, ++readsAsked_));
}

Task<void> RecordingDetailModel::readFlow(std::weak_ptr<RecordingDetailModel> weak,
                                          std::shared_ptr<RecordingStore> store,
                                          std::shared_ptr<RecordingProcessor> processor,
                                          std::shared_ptr<ThreadPool> pool, std::string id,
                                          std::uint64_t asked) {
    // Captures the store, the processor and the id but not the model object, whose members belong
    // to the main thread.
    auto read = [store, processor, id](std::stop_token) {
        Read found;
        found.recording = store->load(id);
        // Worked out from the copy just loaded, so the recording and its recovery describe the
        // same state; a recording that is gone keeps none.
        if (found.recording) found.recovery = processor->recovery(*found.recording);
        return found;
    };
    Read found = co_await background(*pool, std::move(read));
    std::shared_ptr<RecordingDetailModel> self = weak.lock();
    // A read asked for later shows what is newer.
    if (!self || asked != self->readsAsked_) co_return;
    self->show(std::move(found));
}

bool RecordingDetailModel::isReading() const { return latestRead_ && !latestRead_.isDone(); }

void RecordingDetailModel::show(Read found) {
    recording_ = std::move(found.recording);
    recovery_ = found.recovery;
    // Making a date format takes ICU a while: the line is made again only when it changes.
    if (recording_ && (!datedAs_ || datedAs_->first != recording_->createdAt ||
                       datedAs_->second != recording_->source)) {
        datedAs_ = std::make_pair(recording_->createdAt, recording_->source);
        dateLine_ = RecordingDates::headerLine(recording_->createdAt, locale_);
        const std::string label =
            usageFeatureLabel(UsageFeature::forRecordingSource(recording_->source));
        if (!label.empty()) dateLine_ += "  \u00b7  " + label;
    }
    std::string stored;
    if (recording_) {
        // An empty transcript falls back to the text of the parts; a recording that is gone leaves
        // this empty.
        stored = recording_->transcript.empty() ? recording_->partText() : recording_->transcript;
    }
    // An edit in progress stays; an untouched draft follows the store.
    if (!loaded_ || draft_ == reloadedDraft_) draft_ = stored;
    // Moves on even when the draft was kept. Once an edit is saved and read back, the two are
    // equal and the draft follows the store again.
    reloadedDraft_ = std::move(stored);
    loaded_ = true;
    // Audio that is gone is not played on from its copies.
    if (!showsPlayer() &&
        (player_->isPlaying().value() || player_->directory() || player_->isPreparing())) {
        player_->stop();
    }
    noteChange();
}

void RecordingDetailModel::setDraft(std::string draft) {
    // An equal text raises no notice, so an editor that writes back what it was given starts no
    // loop.
    if (draft == draft_) return;
    draft_ = std::move(draft);
    noteChange();
}

void RecordingDetailModel::setTab(Tab tab) {
    if (tab == tab_) return;
    tab_ = tab;
    noteChange();
}

void RecordingDetailModel::setFormat(std::string format) {
    if (format == format_) return;
    format_ = std::move(format);
    noteChange();
}

void RecordingDetailModel::playOrPause() {
    if (player_->isPlaying().value()) {
        player_->pause();
    } else {
        player_->play(store_, id_);
    }
}

void RecordingDetailModel::setRate(float rate) { player_->setRate(rate); }

void RecordingDetailModel::runStep(Task<void> operation) {
    // The callers test hasWork() too, before they build the operation, so that no task is made
    // only to be dropped here.
    if (model_->hasWork()) return;
    model_->run(false, std::move(operation));
}

void RecordingDetailModel::download() {
    if (model_->hasWork() || !downloadStep_) return;
    runStep(downloadStep_(id_));
}

void RecordingDetailModel::makeMinutes() {
    if (model_->hasWork()) return;
    runStep(model_->makeMinutes(id_, format_, false));
}

void RecordingDetailModel::retranscribe() {
    if (model_->hasWork()) return;
    runStep(model_->transcribe(id_, true, false));
}

void RecordingDetailModel::resumeJob(const Recording& recording) {
    if (!recording.job) return;
    if (model_->hasWork()) return;
    if (recording.job->mode == RecordingProcessor::minutesMode) {
        // A minutes job goes on in the format it was started with; only a job that names none
        // takes the one chosen on screen.
        const std::string format = recording.job->format.empty() ? format_ : recording.job->format;
        runStep(model_->makeMinutes(id_, format, true));
    } else {
        // Any mode other than minutes resumes as a transcription. The last argument is true for a
        // resumed job and false in retranscribe().
        runStep(model_->transcribe(id_, false, true));
    }
}

void RecordingDetailModel::resume() {
    if (!recording_) return;
    const Recording shown = *recording_;
    resumeJob(shown);
}

void RecordingDetailModel::processAgain() {
    if (!recording_) return;
    // Keeps the job as it was when the user asked: the flow resumes from this copy, whatever a
    // reload puts into recording_ meanwhile.
    const Recording shown = *recording_;
    spawnMain(*queue_, processAgainFlow(weak_from_this(), model_->processAgain(id_), shown));
}

Task<void> RecordingDetailModel::processAgainFlow(std::weak_ptr<RecordingDetailModel> weak,
                                                  SpawnedTask<void> dropping, Recording shown) {
    // The expired requests go before the job resumes.
    co_await join(std::move(dropping));
    // resumeJob() tests hasWork() again, so if the model took up other work during the wait,
    // nothing is started.
    if (auto self = weak.lock()) self->resumeJob(shown);
}

SpawnedTask<void> RecordingDetailModel::dismiss() {
    return spawnMain(*queue_, thenReload(weak_from_this(), model_->dismissJob(id_)));
}

Task<void> RecordingDetailModel::thenReload(std::weak_ptr<RecordingDetailModel> weak,
                                            SpawnedTask<void> change) {
    co_await join(std::move(change));
    std::shared_ptr<RecordingDetailModel> self = weak.lock();
    if (!self) co_return;
    self->reload();
    // Holds the read just asked for, as a later reload() would replace latestRead_.
    SpawnedTask<void> read = self->latestRead_;
    // Releases the object before the wait, so this flow does not keep a closed screen's state
    // alive until the read ends.
    self.reset();
    co_await join(std::move(read));
}

SpawnedTask<bool> RecordingDetailModel::save() {
    saving_ = true;
    noteChange();
    // Typing may go on during the save: show() then finds a draft that differs from the last
    // reloaded text and keeps it.
    return spawnMain(*queue_, saveFlow(weak_from_this(), model_->saveTranscript(id_, draft_)));
}

Task<bool> RecordingDetailModel::saveFlow(std::weak_ptr<RecordingDetailModel> weak,
                                          SpawnedTask<bool> saving) {
    const bool saved = co_await join(std::move(saving));
    std::shared_ptr<RecordingDetailModel> self = weak.lock();
    if (!self) co_return saved;
    // saving_ stays set until the new copy is shown. Cleared earlier, it would let canSave()
    // compare the saved draft "B" with the old transcript "A" and offer the save again.
    if (saved) {
        self->reload();
        SpawnedTask<void> read = self->latestRead_;
        self.reset();
        co_await join(std::move(read));
        // Locked anew, since the object may have gone during the wait.
        self = weak.lock();
        if (!self) co_return saved;
    }
    // A failed save keeps the draft.
    self->saving_ = false;
    self->noteChange();
    co_return saved;
}

void RecordingDetailModel::revert() {
    if (!recording_) return;
    // Changes only the draft; the store keeps the edited transcript until save().
    setDraft(recording_->original);
}

SpawnedTask<void> RecordingDetailModel::deleteAudio() {
    // The player lets go of the decrypted copies before the audio goes.
    player_->stop();
    return spawnMain(*queue_, thenReload(weak_from_this(), model_->deleteAudio(id_)));
}

void RecordingDetailModel::startExport(RecordingExportKind kind, RecordingExportFormat format) {
    if (!recording_) return;
    // Exports the copy last read from the store, so an unsaved draft is not part of it.
    exporter_->startExport(*recording_, kind, format);
}

}  // namespace dovra
