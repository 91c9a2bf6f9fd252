/*
 * Joins the desktop services behind the Desktop interface and mostly forwards each call to the one
 * that does the work. One X connection carries the hot keys, the hold key and the activation
 * watcher, while the inserter handles pasted text and the clipboard. Front application reads go
 * through a remembered last answer, which the process lookup uses too. Accessibility, autostart
 * and link opening are free functions or short-lived objects, so no state is kept for them here.
 */
#include "desktop/X11Desktop.hpp"

#include "desktop/AccessibilityTrust.hpp"
#include "desktop/ActivationWatcher.hpp"
#include "desktop/AutostartEntry.hpp"
#include "desktop/ClipboardKeeper.hpp"
#include "desktop/FocusTracker.hpp"
#include "desktop/GlobalHotKey.hpp"
#include "desktop/HoldKeyMonitor.hpp"
#include "desktop/TextEditor.hpp"
#include "desktop/TextInserter.hpp"
#include "desktop/WebPage.hpp"
#include "desktop/X11InputConnection.hpp"
#include "foundation/MainQueue.hpp"

#include <cerrno>

#include <signal.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

namespace dovra {

namespace {

// Ties a grab to the handle the caller holds: destroying the handle destroys the GlobalHotKey
// inside it.
class X11HotKey final : public Desktop::HotKey {
public:
    explicit X11HotKey(std::unique_ptr<GlobalHotKey> key) : key_(std::move(key)) {}

private:
    std::unique_ptr<GlobalHotKey> key_;
};

}  // namespace

// Members are built in the order the header declares them, so hold_ takes copies of the clock and
// queue before inserter_ moves them away. Reordering the members would hand a moved-from pointer
// to one of them.
X11Desktop::X11Desktop(std::shared_ptr<const Clock> clock, std::shared_ptr<MainQueue> mainQueue)
    : connection_(X11InputConnection::open(mainQueue)),
      hold_(std::make_unique<HoldKeyMonitor>(connection_, clock, mainQueue)),
      inserter_(TextInserter::create(std::move(clock), std::move(mainQueue))) {
    if (connection_) {
        // The callback looks up onActivated_ on each call, so a handler set or replaced after
        // construction is used without rebuilding the watcher. It captures this; activation_ is
        // declared after onActivated_ and therefore destroyed before it.
        activation_ = std::make_unique<ActivationWatcher>(
            connection_, [this](const RunningApplication& application) {
                if (onActivated_) onActivated_(application);
            });
    }
}

X11Desktop::~X11Desktop() = default;

std::optional<RunningApplication> X11Desktop::frontApplication() {
    // The last answer is passed in as a hint and then overwritten, even by an empty result, so an
    // application that is no longer in front is not kept.
    lastFront_ = frontApplicationAgain(lastFront_);
    return lastFront_;
}

std::optional<RunningApplication> X11Desktop::frontApplicationAsHeard() {
    // The watcher's answer is used when it has one; with no watcher, or nothing it can vouch for,
    // the server is asked.
    if (activation_) {
        if (auto heard = activation_->frontAsHeard()) return std::move(heard->application);
    }
    return frontApplication();
}

void X11Desktop::setActivationHandler(std::function<void(const RunningApplication&)> handler) {
    onActivated_ = std::move(handler);
}

std::optional<FocusedElement> X11Desktop::readFocusedElement() {
    // The namespace must be spelled out here and in the similar forwards below: inside the class
    // the plain name finds the member function, which would call itself.
    return dovra::readFocusedElement();
}

// Prefers the front application's full record. Another live process gets a record with only its
// processID set, so callers can't count on the other fields.
std::optional<RunningApplication> X11Desktop::runningApplication(int processID) {
    // kill() gives zero and negative numbers a meaning of their own (process groups, or every
    // process), so they must not reach the call below as if they named one process.
    if (processID <= 0) return std::nullopt;
    std::optional<RunningApplication> front = frontApplication();
    if (front && front->processID == processID) return front;
    // Signal 0 delivers nothing and only tests for existence. EPERM means that the process exists
    // but belongs to another user, so it still counts as running.
    if (::kill(processID, 0) != 0 && errno != EPERM) return std::nullopt;
    RunningApplication application;
    application.processID = processID;
    return application;
}

void X11Desktop::prepareAccessibility(const std::optional<RunningApplication>& app) {
    // Only once trust is given: the accessibility library ends the process when its bus is
    // missing.
    FocusTracker::start();
    dovra::prepareAccessibility(app);
}

void X11Desktop::setEnhancedUserInterface(const std::optional<RunningApplication>& app) {
    dovra::setEnhancedUserInterface(app);
}

void X11Desktop::restoreEnhancedUserInterface() { dovra::restoreEnhancedUserInterface(); }

Task<InsertionOutcome> X11Desktop::verifyAndInsert(std::string text,
                                                   std::optional<RunningApplication> target,
                                                   std::optional<FocusedElement> start,
                                                   std::function<bool()> stillWanted,
                                                   bool guardField) {
    return inserter_->verifyAndInsert(std::move(text), std::move(target), std::move(start),
                                      std::move(stillWanted), guardField);
}

std::unique_ptr<Desktop::HotKey> X11Desktop::registerHotKey(std::uint32_t keyCode,
                                                            std::uint32_t modifiers,
                                                            std::function<void()> action) {
    auto key = GlobalHotKey::create(connection_, keyCode, modifiers, std::move(action));
    // A null handle tells the caller that the key was not registered; wrapping it anyway would
    // look like success.
    if (!key) return nullptr;
    return std::make_unique<X11HotKey>(std::move(key));
}

// The handlers are stored in the monitor's own logic object, so a second call replaces all three.
void X11Desktop::setHoldHandlers(std::function<bool()> onPress, std::function<void()> onRelease,
                                 std::function<bool()> isRecording) {
    hold_->logic().onPress = std::move(onPress);
    hold_->logic().onRelease = std::move(onRelease);
    hold_->logic().isRecording = std::move(isRecording);
}

void X11Desktop::setHoldKey(std::optional<std::uint16_t> keyCode) { hold_->keyCode = keyCode; }

void X11Desktop::startHoldMonitor() { hold_->start(); }

void X11Desktop::stopHoldMonitor() { hold_->stop(); }

void X11Desktop::forgetHoldTap() { hold_->forgetTap(); }

// The tap is forgotten as well, so one made before the end can't count towards a later gesture.
void X11Desktop::endHandsFree() {
    hold_->endHandsFree();
    hold_->forgetTap();
}

void X11Desktop::readTrust(std::function<void(bool trusted)> answer) {
    readAccessibilityTrust(std::move(answer));
}

// Three answers: empty while no gap has been heard yet, true when the gap heard is none, false for
// any other gap. Callers must not take empty for false.
std::optional<bool> X11Desktop::heardTrust() const {
    const std::optional<AccessibilityGap> gap = heardAccessibilityGap();
    if (!gap) return std::nullopt;
    return *gap == AccessibilityGap::none;
}

std::string X11Desktop::trustGapKey() { return accessibilityGapKey(accessibilityGap()); }

void X11Desktop::requestTrust() { enableAccessibility(); }

void X11Desktop::openSettingsPane(SettingsPane pane) { dovra::openSettingsPane(pane); }

void X11Desktop::showAlert(Alert alert, std::function<void(int button)> answer) {
    // Shown with open(), not exec(): a nested event loop would run the model's flows inside
    // the alert's call.
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(alert.title),
                                QString::fromStdString(alert.body));
    // The box has no parent to own it, so it deletes itself once closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    std::vector<QAbstractButton*> buttons;
    for (const std::string& title : alert.buttons) {
        // The first button gets the accept role and the rest the reject role: for "Open" and
        // "Later", index 0 accepts and index 1 rejects. The list is still empty when the first
        // role is chosen, because push_back runs after its argument.
        buttons.push_back(
            box->addButton(QString::fromStdString(title),
                           buttons.empty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
    auto shared = std::make_shared<std::function<void(int)>>(std::move(answer));
    // The result code is ignored, since for buttons added by title it is not their index. The
    // clicked button is looked up in the list instead, and the answer gets -1 when none of them
    // was clicked. With box as the context object, the connection ends with the box.
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, shared](int) {
        int chosen = -1;
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (box->clickedButton() == buttons[i]) chosen = static_cast<int>(i);
        }
        if (*shared) (*shared)(chosen);
    });
    box->open();
}

Task<ReplacementOutcome> X11Desktop::replaceInsertion(InsertionRecord record, std::string text,
                                                      std::optional<RunningApplication> target,
                                                      std::function<bool()> stillWanted) {
    return inserter_->replaceInsertion(std::move(record), std::move(text), std::move(target),
                                       std::move(stillWanted));
}

Task<std::optional<FieldGuard::Verdict>> X11Desktop::undoInsertion(InsertionRecord record) {
    return inserter_->undoInsertion(std::move(record));
}

// Uses the inserter's own clipboard object, so copies and insertions go through the same keeper.
void X11Desktop::copyText(const std::string& text) { inserter_->clipboard().leaveCopy(text); }

// X11 keeps the current selection in PRIMARY; the clipboard holds only what was copied.
std::optional<std::string> X11Desktop::selectedText() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    // Not every platform has a selection besides the clipboard; without one there is nothing to
    // read. Empty text is reported the same way, so a returned string always has content.
    if (clipboard == nullptr || !clipboard->supportsSelection()) return std::nullopt;
    const QString text = clipboard->text(QClipboard::Selection);
    if (text.isEmpty()) return std::nullopt;
    return text.toStdString();
}

bool X11Desktop::openWebPage(const std::string& url) { return dovra::openWebPage(url); }

bool X11Desktop::openTextEditor() { return openDefaultTextEditor(); }

Desktop::LoginItemStatus X11Desktop::loginItemStatus() {
    // There is no default case, so a compiler can warn when a new status is added; notRegistered
    // leaves the switch for the return below.
    switch (AutostartEntry::forUser().status()) {
        case AutostartEntry::Status::enabled:
            return LoginItemStatus::enabled;
        case AutostartEntry::Status::disabled:
            return LoginItemStatus::disabled;
        case AutostartEntry::Status::notRegistered:
            break;
    }
    return LoginItemStatus::notRegistered;
}

void X11Desktop::registerLoginItem() { AutostartEntry::forUser().enable(); }

void X11Desktop::unregisterLoginItem() { AutostartEntry::forUser().disable(); }

}  // namespace dovra
