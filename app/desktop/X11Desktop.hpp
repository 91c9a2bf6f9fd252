#pragma once

#include <memory>
#include <optional>

#include "desktop/Desktop.hpp"
#include "desktop/RunningApplication.hpp"

class QWidget;

namespace dovra {

class ActivationWatcher;
class Clock;
class HoldKeyMonitor;
class MainQueue;
class TextInserter;
class X11InputConnection;

// The desktop the program runs on: X11 for the front window, keys and paste, the
// accessibility bus for fields and trust, Qt for alerts. Main thread only (heardTrust: any
// thread); needs the Qt application object.
class X11Desktop final : public Desktop {
public:
    X11Desktop(std::shared_ptr<const Clock> clock, std::shared_ptr<MainQueue> mainQueue);
    ~X11Desktop() override;

    std::optional<RunningApplication> frontApplication() override;
    // Without a question to the server while the activation watcher has read every switch
    // it heard.
    std::optional<RunningApplication> frontApplicationAsHeard() override;
    std::optional<FocusedElement> readFocusedElement() override;
    std::optional<RunningApplication> runningApplication(int processID) override;
    void prepareAccessibility(const std::optional<RunningApplication>& app) override;
    void setEnhancedUserInterface(const std::optional<RunningApplication>& app) override;
    void restoreEnhancedUserInterface() override;
    Task<InsertionOutcome> verifyAndInsert(std::string text,
                                           std::optional<RunningApplication> target,
                                           std::optional<FocusedElement> start,
                                           std::function<bool()> stillWanted,
                                           bool guardField) override;
    std::unique_ptr<HotKey> registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                           std::function<void()> action) override;
    void setHoldHandlers(std::function<bool()> onPress, std::function<void()> onRelease,
                         std::function<bool()> isRecording) override;
    void setHoldKey(std::optional<std::uint16_t> keyCode) override;
    void startHoldMonitor() override;
    void stopHoldMonitor() override;
    void forgetHoldTap() override;
    void endHandsFree() override;
    void readTrust(std::function<void(bool trusted)> answer) override;
    std::optional<bool> heardTrust() const override;
    std::string trustGapKey() override;
    void requestTrust() override;
    void openSettingsPane(SettingsPane pane) override;
    void showAlert(Alert alert, std::function<void(int button)> answer) override;
    Task<ReplacementOutcome> replaceInsertion(InsertionRecord record, std::string text,
                                              std::optional<RunningApplication> target,
                                              std::function<bool()> stillWanted) override;
    Task<std::optional<FieldGuard::Verdict>> undoInsertion(InsertionRecord record) override;
    void copyText(const std::string& text) override;
    std::optional<std::string> selectedText() override;
    bool openWebPage(const std::string& url) override;
    bool openTextEditor() override;
    LoginItemStatus loginItemStatus() override;
    void registerLoginItem() override;
    void unregisterLoginItem() override;

    const std::shared_ptr<TextInserter>& inserter() const { return inserter_; }
    // The X connection of the keys, which the activation watcher shares.
    const std::shared_ptr<X11InputConnection>& connection() const { return connection_; }
    // Told on a later turn whenever another application comes to the front (see
    // ActivationWatcher); one handler, replaced by the next.
    void setActivationHandler(std::function<void(const RunningApplication&)> handler);

private:
    std::shared_ptr<X11InputConnection> connection_;
    std::unique_ptr<HoldKeyMonitor> hold_;
    std::shared_ptr<TextInserter> inserter_;
    std::function<void(const RunningApplication&)> onActivated_;
    // On the keys' connection, so its events arrive in order with the hot keys'.
    std::unique_ptr<ActivationWatcher> activation_;
    // The last front application read: while its window stays active, a read costs one round
    // trip to the server.
    std::optional<RunningApplication> lastFront_;
};

}  // namespace dovra
