#pragma once

#include "selection/SelectionText.hpp"
#include "selectioncard/SelectionCardModel.hpp"

#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra {

class Clock;
class DovraSession;
class Desktop;
class MainQueue;
class ThreadPool;
class UserDefaults;

// Opens the floating card that translates or polishes the text the user selected in another
// application. One per process; a new selection replaces the open card.
//
// Main thread only. Only `card` holds the open card's model strongly: the panel, its view and
// the model's own request hold it weakly, so dropping the card frees the model and cancels its
// request.
class SelectionServices : public std::enable_shared_from_this<SelectionServices> {
public:
    // The window that shows one card; destroying it takes the window away.
    class Panel {
    public:
        virtual ~Panel() = default;
    };
    using MakePanel = std::function<std::unique_ptr<Panel>(std::shared_ptr<SelectionCardModel>)>;

    struct Dependencies {
        std::shared_ptr<MainQueue> queue;
        std::shared_ptr<ThreadPool> pool;
        std::shared_ptr<const Clock> clock;
        std::shared_ptr<Desktop> desktop;
        std::shared_ptr<UserDefaults> defaults;
        // Shows the card next to the pointer, taking the keyboard.
        MakePanel makePanel;
    };

    // A screen as placement sees it: its whole area and the part left by panels and docks.
    struct Screen {
        QRect geometry;
        QRect available;
    };

    static std::shared_ptr<SelectionServices> create(Dependencies dependencies);
    SelectionServices(const SelectionServices&) = delete;
    SelectionServices& operator=(const SelectionServices&) = delete;

    void setSession(std::weak_ptr<DovraSession> session);

    // Reads the current selection from the desktop and opens a card for it.
    void handleSelection(SelectionMode mode);
    // Opens a card for `text` (none: nothing was selected) and starts it when it has text.
    void handle(const std::optional<std::string>& text, SelectionMode mode);
    // The target of a new card: the stored one when supported, else the preferred language's.
    std::string readingTarget() const;
    // The same, read from `defaults`: for the settings row of a program without services.
    static std::string readingTargetIn(const UserDefaults& defaults);
    // Closes the open card's panel and forgets both.
    void closePanel();

    const std::shared_ptr<SelectionCardModel>& card() const { return card_; }
    bool hasPanel() const { return panel_ != nullptr; }

    // The top-left corner of a panel of `size` opened with the pointer at `pointer` (y down):
    // just below and left of the pointer, kept 8 inside the available area of the pointer's
    // screen (else the `primary` one), its right and top edges winning when it does not fit.
    // Nothing when there is no such screen.
    static std::optional<QPoint> placement(QPoint pointer, QSize size,
                                           const std::vector<Screen>& screens, std::size_t primary);
    // Where a panel at `frame` goes after a change of its size: moved only as far as needed to
    // lie 8 inside the available area of the screen holding most of it (else the `primary`
    // one), the right and top edges winning when it does not fit; unmoved without screens.
    static QPoint keptInside(QRect frame, const std::vector<Screen>& screens, std::size_t primary);
    // Used when the account has gone between the card's two calls.
    static VoiceOptions defaultPolishOptions();
    static constexpr const char* targetKey = "selection.readingTarget";

private:
    explicit SelectionServices(Dependencies dependencies);
    void showPanel(std::shared_ptr<SelectionCardModel> card);

    const Dependencies dependencies_;
    std::weak_ptr<DovraSession> session_;
    // Destroyed before `card_`: the window goes before the model it shows.
    std::shared_ptr<SelectionCardModel> card_;
    std::unique_ptr<Panel> panel_;
};

}  // namespace dovra
