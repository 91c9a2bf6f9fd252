#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/FocusedElement.hpp"
#include "desktop/InsertionRecord.hpp"
#include "desktop/RunningApplication.hpp"
#include "desktop/SettingsPane.hpp"
#include "foundation/Task.hpp"
#include "insertion/FieldGuard.hpp"

namespace dovra {

// Everything of the desktop the app model touches, in one place: the front application and
// its focused field, the guarded paste, global hot keys, the hold key, accessibility trust,
// settings pages and alerts. The program uses the Linux desktop; the model's tests a double
// that records what was asked. Main thread only, but for heardTrust.
class Desktop {
public:
    // A registered global shortcut; destroying it unregisters the combination.
    class HotKey {
    public:
        virtual ~HotKey() = default;
    };

    // An alert shown without a nested event loop; `answer` gets the index of the chosen
    // button, or -1 when it was closed without a choice.
    struct Alert {
        std::string title;
        std::string body;
        std::vector<std::string> buttons;
    };

    virtual ~Desktop() = default;

    // --- the front application and its field --------------------------------------------------
    virtual std::optional<RunningApplication> frontApplication() = 0;
    // The application in front as the desktop's events have told it so far; in a hot key's
    // action, the one at the press or later. Asks as frontApplication() does when they have
    // not told it.
    virtual std::optional<RunningApplication> frontApplicationAsHeard() {
        return frontApplication();
    }
    virtual std::optional<FocusedElement> readFocusedElement() = 0;
    // The running application of a process; nothing when it has quit.
    virtual std::optional<RunningApplication> runningApplication(int processID) = 0;
    virtual void prepareAccessibility(const std::optional<RunningApplication>& app) = 0;
    virtual void setEnhancedUserInterface(const std::optional<RunningApplication>& app) = 0;
    virtual void restoreEnhancedUserInterface() = 0;

    // --- delivery -------------------------------------------------------------------------
    virtual Task<InsertionOutcome> verifyAndInsert(std::string text,
                                                   std::optional<RunningApplication> target,
                                                   std::optional<FocusedElement> start,
                                                   std::function<bool()> stillWanted,
                                                   bool guardField) = 0;

    // Replaces the last verified insertion by `text` when the field still shows it exactly.
    virtual Task<ReplacementOutcome> replaceInsertion(InsertionRecord record, std::string text,
                                                      std::optional<RunningApplication> target,
                                                      std::function<bool()> stillWanted) = 0;
    // Removes the last verified insertion: insert when the field is back as before it.
    virtual Task<std::optional<FieldGuard::Verdict>> undoInsertion(InsertionRecord record) = 0;
    // Puts `text` on the clipboard as plain text, for the user to paste by hand.
    virtual void copyText(const std::string& text) = 0;
    // The text the user has selected right now, as plain text; nothing when none is.
    virtual std::optional<std::string> selectedText() = 0;

    // --- keys ---------------------------------------------------------------------------------
    // Nothing when the desktop refuses the combination.
    virtual std::unique_ptr<HotKey> registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                   std::function<void()> action) = 0;
    // The hold key's callbacks; set once before the first start.
    virtual void setHoldHandlers(std::function<bool()> onPress, std::function<void()> onRelease,
                                 std::function<bool()> isRecording) = 0;
    virtual void setHoldKey(std::optional<std::uint16_t> keyCode) = 0;
    virtual void startHoldMonitor() = 0;
    virtual void stopHoldMonitor() = 0;
    // Another application came to the front: a tap before it cannot pair with one after.
    virtual void forgetHoldTap() = 0;
    // An operation ended: hands-free mode ends with it and the last tap is forgotten.
    virtual void endHandsFree() = 0;

    // --- accessibility trust ------------------------------------------------------------------
    // Read without waiting on the desktop bus; `answer` runs on the main thread.
    virtual void readTrust(std::function<void(bool trusted)> answer) = 0;
    // Trust as last heard from the desktop, without any call, for any thread; nothing while
    // nothing is heard (then readTrust finds out). A desktop that hears nothing keeps this.
    virtual std::optional<bool> heardTrust() const { return std::nullopt; }
    // The message key ("Veltan") naming what keeps trust from being given; empty when nothing.
    virtual std::string trustGapKey() = 0;
    // Asks the desktop to give trust (switches its accessibility on where it can).
    virtual void requestTrust() = 0;

    // --- elsewhere ----------------------------------------------------------------------------
    virtual void openSettingsPane(SettingsPane pane) = 0;
    virtual void showAlert(Alert alert, std::function<void(int button)> answer) = 0;
    // Hands a checked http(s) page to the user's browser; false when nothing was opened.
    virtual bool openWebPage(const std::string& url) = 0;
    // Starts the user's default application for plain text, without a file; false when none.
    virtual bool openTextEditor() = 0;

    // --- start at login -------------------------------------------------------------------------
    enum class LoginItemStatus { notRegistered, enabled, disabled };
    virtual LoginItemStatus loginItemStatus() = 0;
    // Both throw when the entry cannot be written or removed.
    virtual void registerLoginItem() = 0;
    virtual void unregisterLoginItem() = 0;
};

}  // namespace dovra
