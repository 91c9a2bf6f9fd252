/*
 * Turns text selected in another application into the one open card. handle() gathers the front
 * application and the session, wraps them in the callbacks the card's model works through, makes
 * the model, settles a phase that is already known, shows the panel and only then starts the
 * request. card_ and panel_ are the shared state, replaced and dropped together through
 * closePanel(). The functions at the end that place a panel are pure geometry over a list of
 * screens and use no member.
 */
#include "selectioncard/SelectionServices.hpp"

#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "desktop/Desktop.hpp"
#include "desktop/RunningApplication.hpp"
#include "foundation/Localization.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/UserDefaults.hpp"
#include "selection/SelectionCall.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace dovra {

// The private constructor makes this the way to get an instance, so it is held by a shared_ptr
// from the start; weak_from_this() in handle() depends on that.
std::shared_ptr<SelectionServices> SelectionServices::create(Dependencies dependencies) {
    return std::shared_ptr<SelectionServices>(new SelectionServices(std::move(dependencies)));
}

SelectionServices::SelectionServices(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

void SelectionServices::setSession(std::weak_ptr<DovraSession> session) {
    session_ = std::move(session);
}

VoiceOptions SelectionServices::defaultPolishOptions() {
    VoiceOptions options;
    options.strength = 3;
    options.style = "standard";
    options.languages = {"ja-JP"};
    return options;
}

void SelectionServices::handleSelection(SelectionMode mode) {
    handle(dependencies_.desktop->selectedText(), mode);
}

void SelectionServices::handle(const std::optional<std::string>& text, SelectionMode mode) {
    assert(dependencies_.queue->isMainThread());
    // Read before the panel is shown: the panel takes the keyboard, so asking later could name
    // another application.
    std::optional<std::string> bundle;
    if (const std::optional<RunningApplication> front = dependencies_.desktop->frontApplication()) {
        bundle = front->bundleIdentifier;
    }
    // The session as it is now; a later sign-in does not reach an open card.
    const std::weak_ptr<DovraSession> session =
        session_.lock() ? session_ : std::weak_ptr<DovraSession>();

    SelectionCardModel::Services services;
    services.api = [session]() -> std::shared_ptr<const DovraAPI> {
        const std::shared_ptr<DovraSession> current = session.lock();
        if (!current) return nullptr;
        const std::shared_ptr<DovraAccount>& account = current->account().value();
        if (!account || account->isClosed()) return nullptr;
        return account->api();
    };
    services.polishOptions = [session, bundle] {
        const std::shared_ptr<DovraSession> current = session.lock();
        if (current) {
            if (const std::shared_ptr<DovraAccount> account = current->account().value()) {
                return account->voiceOptions(bundle);
            }
        }
        return defaultPolishOptions();
    };
    // An invalid code is dropped, leaving the stored target as it was. A valid one is what
    // readingTarget() reads for the next card.
    services.saveTarget = [defaults = dependencies_.defaults](const std::string& code) {
        if (ReadingTarget::isValid(code)) defaults->set(targetKey, code);
    };
    services.copy = [weakDesktop =
                         std::weak_ptr<Desktop>(dependencies_.desktop)](const std::string& copied) {
        if (const auto desktop = weakDesktop.lock()) desktop->copyText(copied);
    };
    // card_ owns the model and the model holds this callback, so a strong reference here would be
    // a cycle that keeps both alive.
    services.close = [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->closePanel();
    };

    // A missing selection becomes an empty text, so both cases end in the hasText() check below.
    std::shared_ptr<SelectionCardModel> card = SelectionCardModel::create(
        mode, text.value_or(std::string()), readingTarget(), std::move(services),
        dependencies_.queue, dependencies_.pool, dependencies_.clock);
    // A phase known now is set before the panel is made, so the card opens as it will stay
    // instead of being built and sized twice.
    if (!card->hasText()) {
        card->setPhase(
            SelectionCardModel::Failed{l10n::text("selection.empty", l10n::kAppTable), false});
        showPanel(card);
        return;
    }
    if (!card->services().api()) {
        // What the request would answer at its first step, without one.
        card->setPhase(SelectionCardModel::SignedOut{});
        showPanel(card);
        return;
    }
    // Passed as a copy: the local reference keeps the model alive through start(), even if the
    // card was closed while its panel was being made.
    showPanel(card);
    card->start(card->call());
}

std::string SelectionServices::readingTarget() const {
    return readingTargetIn(*dependencies_.defaults);
}

std::string SelectionServices::readingTargetIn(const UserDefaults& defaults) {
    const std::vector<std::string>& preferred = l10n::preferredLanguages();
    return ReadingTarget::resolve(
        defaults.stringValue(targetKey),
        preferred.empty() ? std::nullopt : std::optional<std::string>(preferred.front()));
}

void SelectionServices::showPanel(std::shared_ptr<SelectionCardModel> card) {
    // The card it replaces is freed here, which cancels its request: nobody would see it.
    closePanel();
    // Stored before the panel is made, because the panel and its view hold the model only weakly.
    // Without a makePanel the card still runs, just with no window.
    card_ = std::move(card);
    if (dependencies_.makePanel) panel_ = dependencies_.makePanel(card_);
}

void SelectionServices::closePanel() {
    // The window goes first, while its model still exists. Both resets do nothing when already
    // empty, so showPanel() can call this with no card open.
    panel_.reset();
    card_.reset();
}

namespace {

// `corner` moved only as far as needed for `size` to lie 8 inside `area`.
QPoint insideArea(QPoint corner, QSize size, const QRect& area) {
    // Example: a 440 by 300 panel at (900, 700) in an area of 1000 by 800 from (0, 0) ends at x =
    // 1000 - 440 - 8 = 552 and y = 800 - 300 - 8 = 492. The far edges use left() + width(), since
    // QRect::right() is one less than that.
    int x = std::max(corner.x(), area.left() + 8);
    int top = std::min(corner.y(), area.top() + area.height() - size.height() - 8);
    // Applied last so the right and top edges win for a panel larger than the area.
    x = std::min(x, area.left() + area.width() - size.width() - 8);
    top = std::max(top, area.top() + 8);
    return {x, top};
}

}  // namespace

std::optional<QPoint> SelectionServices::placement(QPoint pointer, QSize size,
                                                   const std::vector<Screen>& screens,
                                                   std::size_t primary) {
    // Searches the whole geometry, so a pointer over a dock still finds its screen; only the
    // position is then limited to the available part.
    const auto holding = std::find_if(screens.begin(), screens.end(), [&](const Screen& screen) {
        return screen.geometry.contains(pointer);
    });
    const Screen* screen = nullptr;
    if (holding != screens.end()) {
        screen = &*holding;
    } else if (primary < screens.size()) {
        screen = &screens[primary];
    } else {
        return std::nullopt;
    }
    return insideArea(QPoint(pointer.x() - 24, pointer.y() + 16), size, screen->available);
}

QPoint SelectionServices::keptInside(QRect frame, const std::vector<Screen>& screens,
                                     std::size_t primary) {
    const Screen* screen = primary < screens.size() ? &screens[primary] : nullptr;
    long long most = 0;
    for (const Screen& each : screens) {
        const QRect shared = each.geometry.intersected(frame);
        const long long area = shared.isEmpty() ? 0 : 1LL * shared.width() * shared.height();
        // Strictly greater, so the earlier screen wins a tie, and a frame that touches no screen
        // leaves the primary one chosen. A 440 by 300 frame with 140 columns on one screen and 300
        // on the next compares 42000 with 90000 and goes to the second.
        if (area > most) {
            most = area;
            screen = &each;
        }
    }
    if (!screen) return frame.topLeft();
    return insideArea(frame.topLeft(), frame.size(), screen->available);
}

}  // namespace dovra
