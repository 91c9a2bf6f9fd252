/*
 * Stands in for the desktop by answering from public fields a test sets and noting what the model
 * asked for in others. Pastes, replacements and undos are coroutines that record the request
 * first, then pass a common gate that can hold them until releasePastes() posts their resumption
 * to the main queue. Hot keys live in a map for as long as the handle returned for them exists.
 * Trust answers also travel through the queue, so a test has to run it before it sees their
 * effect.
 */
#pragma once

// The desktop as the app model sees it, played by the test: a front application and field it
// chooses, a paste whose outcome it decides (and may hold until it lets it go), hot keys it
// can refuse, and a record of every call.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/AutostartEntry.hpp"
#include "desktop/Desktop.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/Task.hpp"

namespace dovra::test {

class RecordingDesktop final : public Desktop {
public:
    // The arguments of one verifyAndInsert call. stillWanted is kept but not called here, so a
    // test can ask it at a moment of its own choosing.
    struct Paste {
        std::string text;
        std::optional<RunningApplication> target;
        std::optional<FocusedElement> start;
        bool guardField = false;
        std::function<bool()> stillWanted;
    };
    struct Registered {
        std::uint32_t keyCode;
        std::uint32_t modifiers;
    };

    // The front application and the focused field share process 4242, so by default the field
    // belongs to the application in front and takes text.
    explicit RecordingDesktop(std::shared_ptr<MainQueue> queue) : queue_(std::move(queue)) {
        RunningApplication editor;
        editor.processID = 4242;
        editor.window = 0x500001;
        editor.windowClass = "Gedit";
        editor.bundleIdentifier = "org.gnome.gedit";
        front = editor;
        FocusedElement element;
        element.processID = 4242;
        element.isTextEntry = true;
        field = element;
    }

    // --- what the test sets ------------------------------------------------------------------
    std::optional<RunningApplication> front;
    std::optional<FocusedElement> field;
    // Read when a paste finishes, not when it begins, so a test can still change it while the
    // paste is held.
    InsertionOutcome outcome;  // what every paste answers
    // Holds replacements and undos as well, since they pass the same gate.
    bool holdPastes = false;   // pastes wait until releasePastes()
    // Atomic because heardTrust() may be asked from the clock's thread while the test changes the
    // value.
    std::atomic<bool> trusted = true;
    std::atomic<bool> trustHeard = true;  // heardTrust answers `trusted`; else nothing is heard
    std::string gapKey;
    std::optional<std::string> selection;                       // what selectedText() answers
    std::set<std::pair<std::uint32_t, std::uint32_t>> refused;  // (key code, modifiers)
    ReplacementOutcome replacement;                             // what every replacement answers
    // Starts as an Insert verdict; a test can set another one or none at all.
    std::optional<FieldGuard::Verdict> undoVerdict = FieldGuard::Verdict(FieldGuard::Insert{});
    bool hasTextEditor = true;
    // The start-at-login entry is a real file in this folder.
    std::filesystem::path autostartFolder;
    std::filesystem::path executable = "/opt/Dovra Voice/dovra-voice";

    // --- what the model did ---------------------------------------------------------------------
    std::vector<Paste> pastes;
    std::vector<std::pair<InsertionRecord, std::string>> replacements;
    std::vector<InsertionRecord> undos;
    std::vector<std::string> copies;  // plain texts put on the clipboard
    std::vector<std::string> pagesOpened;
    int editorsOpened = 0;
    std::vector<SettingsPane> panesOpened;
    std::vector<Alert> alerts;
    // Belongs to the latest alert, as each new alert replaces it. The test calls it with the index
    // of the button to play the user's answer.
    std::function<void(int)> alertAnswer;
    int trustRequests = 0;
    // Counts the requests for a read, not the answers delivered.
    int trustReads = 0;
    int holdStarts = 0;
    int holdStops = 0;
    int tapsForgotten = 0;
    int handsFreeEnded = 0;
    bool holdRunning = false;
    std::optional<std::uint16_t> holdKey;
    std::function<bool()> onPress;
    std::function<void()> onRelease;
    std::function<bool()> isRecording;

    // The live registrations, with their actions, by (key code, modifiers).
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::function<void()>> live;
    // Entries stay after a key is released, unlike those in the live map, so this shows the
    // history and not the present state.
    std::vector<Registered> registrations;  // every accepted registration, in order

    bool isRegistered(std::uint32_t keyCode, std::uint32_t modifiers) const {
        return live.contains({keyCode, modifiers});
    }
    // Presses a registered combination; false when none is.
    bool press(std::uint32_t keyCode, std::uint32_t modifiers) {
        auto it = live.find({keyCode, modifiers});
        if (it == live.end()) return false;
        // The action is copied before it runs. It may lead the model to drop this very key, which
        // erases the map entry and would destroy the function during its own call.
        auto action = it->second;
        action();
        return true;
    }
    // The gate is opened first, so a paste that begins later passes without waiting. The waiters
    // only post to the main queue, which means the held coroutines go on when the queue is next
    // run and not inside this call.
    void releasePastes() {
        holdPastes = false;
        for (auto& waiter : waiting_) waiter();
        waiting_.clear();
    }
    // Includes held replacements and undos.
    std::size_t pastesWaiting() const { return waiting_.size(); }

    // --- the interface ---------------------------------------------------------------------------
    std::optional<RunningApplication> frontApplication() override { return front; }
    std::optional<FocusedElement> readFocusedElement() override { return field; }
    // Only the front application is known here; any other process ID gives nothing, as if that
    // process had ended.
    std::optional<RunningApplication> runningApplication(int processID) override {
        if (front && front->processID == processID) return front;
        return std::nullopt;
    }
    void prepareAccessibility(const std::optional<RunningApplication>&) override {}
    void setEnhancedUserInterface(const std::optional<RunningApplication>&) override {}
    void restoreEnhancedUserInterface() override {}

    Task<InsertionOutcome> verifyAndInsert(std::string text,
                                           std::optional<RunningApplication> target,
                                           std::optional<FocusedElement> start,
                                           std::function<bool()> stillWanted,
                                           bool guardField) override {
        // The arguments are moved into one record that the coroutine takes by value, so they stay
        // valid in its frame however long the paste is held.
        return paste(this, Paste{std::move(text), std::move(target), std::move(start), guardField,
                                 std::move(stillWanted)});
    }

    std::unique_ptr<HotKey> registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                           std::function<void()> action) override {
        const std::pair key{keyCode, modifiers};
        // A combination that is already live is refused like one in the refusal set. Whoever wants
        // to register it again has to destroy the earlier handle first.
        if (refused.contains(key) || live.contains(key)) return nullptr;
        live[key] = std::move(action);
        registrations.push_back({keyCode, modifiers});
        // The handle owns the registration: destroying it takes the combination out of the live
        // map.
        return std::make_unique<Key>(this, key);
    }
    void setHoldHandlers(std::function<bool()> press, std::function<void()> release,
                         std::function<bool()> recording) override {
        onPress = std::move(press);
        onRelease = std::move(release);
        isRecording = std::move(recording);
    }
    // Changes only the key; whether the monitor runs is decided separately by the start and stop
    // calls.
    void setHoldKey(std::optional<std::uint16_t> keyCode) override { holdKey = keyCode; }
    void startHoldMonitor() override {
        ++holdStarts;
        holdRunning = true;
    }
    void stopHoldMonitor() override {
        ++holdStops;
        holdRunning = false;
    }
    void forgetHoldTap() override { ++tapsForgotten; }
    void endHandsFree() override { ++handsFreeEnded; }
    void readTrust(std::function<void(bool)> answer) override {
        ++trustReads;
        // The value is taken at the time of the call and delivered in a later turn of the queue.
        // If trust is switched from true to false in between, the answer is still true.
        queue_->post([answer = std::move(answer), value = trusted.load()] { answer(value); });
    }
    std::optional<bool> heardTrust() const override {
        // No value means nothing has been heard, which the model treats differently from having
        // heard that trust is off.
        if (!trustHeard) return std::nullopt;
        return trusted.load();
    }
    std::string trustGapKey() override { return gapKey; }
    void requestTrust() override { ++trustRequests; }
    void openSettingsPane(SettingsPane pane) override { panesOpened.push_back(pane); }
    void showAlert(Alert alert, std::function<void(int)> answer) override {
        alerts.push_back(std::move(alert));
        alertAnswer = std::move(answer);
    }

    Task<ReplacementOutcome> replaceInsertion(InsertionRecord record, std::string text,
                                              std::optional<RunningApplication> target,
                                              std::function<bool()> stillWanted) override {
        return replace(this, std::move(record), std::move(text), std::move(target),
                       std::move(stillWanted));
    }
    Task<std::optional<FieldGuard::Verdict>> undoInsertion(InsertionRecord record) override {
        return undo(this, std::move(record));
    }
    void copyText(const std::string& text) override { copies.push_back(text); }
    std::optional<std::string> selectedText() override { return selection; }
    bool openWebPage(const std::string& url) override {
        pagesOpened.push_back(url);
        return true;
    }
    bool openTextEditor() override {
        // An editor is counted only when there is one, so a failed attempt leaves the count as it
        // was.
        if (hasTextEditor) ++editorsOpened;
        return hasTextEditor;
    }
    // A new entry object is made for each call, so the status comes from the folder and executable
    // set at that time.
    AutostartEntry autostart() const { return AutostartEntry(autostartFolder, executable); }
    // The status is read from the entry itself, so a change made to the file outside this class
    // shows up too.
    LoginItemStatus loginItemStatus() override {
        switch (autostart().status()) {
            case AutostartEntry::Status::enabled:
                return LoginItemStatus::enabled;
            case AutostartEntry::Status::disabled:
                return LoginItemStatus::disabled;
            case AutostartEntry::Status::notRegistered:
                break;
        }
        return LoginItemStatus::notRegistered;
    }
    void registerLoginItem() override {
        // Counts both registering and unregistering, and does so before the file is touched, so an
        // attempt that throws is counted as well.
        ++loginWrites;
        autostart().enable();
    }
    void unregisterLoginItem() override {
        ++loginWrites;
        autostart().disable();
    }
    int loginWrites = 0;

private:
    // Two handles for the same combination cannot exist, because a live one is refused, so erasing
    // by key removes only this handle's own entry. The owner is a plain pointer: handles have to
    // be destroyed before the desktop.
    class Key final : public HotKey {
    public:
        Key(RecordingDesktop* owner, std::pair<std::uint32_t, std::uint32_t> key)
            : owner_(owner), key_(key) {}
        ~Key() override { owner_->live.erase(key_); }

    private:
        RecordingDesktop* owner_;
        std::pair<std::uint32_t, std::uint32_t> key_;
    };

    // Resumes on main once the test lets the paste go.
    struct Release {
        RecordingDesktop* owner;
        // With the gate open the coroutine does not suspend at all and runs on to its result.
        bool await_ready() const { return !owner->holdPastes; }
        void await_suspend(std::coroutine_handle<> handle) {
            // The waiter keeps its own share of the queue, so posting the resumption does not go
            // through the owner.
            auto queue = owner->queue_;
            owner->waiting_.push_back(
                [queue, handle] { queue->post([handle] { handle.resume(); }); });
        }
        void await_resume() const {}
    };

    static Task<InsertionOutcome> paste(RecordingDesktop* self, Paste paste) {
        // Recorded before the gate, so a test can inspect a paste that is still being held.
        self->pastes.push_back(paste);
        Release release{self};
        co_await release;
        // The owner is used again after the wait, so the desktop must still exist when a held
        // paste resumes.
        co_return self->outcome;
    }

    // The target and the stillWanted check are accepted to match the call but are neither recorded
    // nor used.
    static Task<ReplacementOutcome> replace(RecordingDesktop* self, InsertionRecord record,
                                            std::string text, std::optional<RunningApplication>,
                                            std::function<bool()>) {
        self->replacements.emplace_back(std::move(record), std::move(text));
        Release release{self};
        co_await release;
        co_return self->replacement;
    }
    static Task<std::optional<FieldGuard::Verdict>> undo(RecordingDesktop* self,
                                                         InsertionRecord record) {
        // As with a paste, the request is visible at once, while the verdict is read only after
        // the gate.
        self->undos.push_back(std::move(record));
        Release release{self};
        co_await release;
        co_return self->undoVerdict;
    }

    std::shared_ptr<MainQueue> queue_;
    std::vector<std::function<void()>> waiting_;
};

}  // namespace dovra::test
