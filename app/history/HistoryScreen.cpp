/*
 * Supplies the two functions with which a host creates the history screen and later refreshes its
 * inputs. Both go through handInputs, so a new screen and an updated one are fed alike.
 */
#include "history/HistoryScreen.hpp"

#include "auth/DovraAccount.hpp"
#include "history/HistoryView.hpp"

namespace dovra {

namespace {

// The list reads the account's own history store, which lives as long as the account.
void handInputs(HistoryView* list, const SectionScreens::HistoryInputs& inputs) {
    const std::shared_ptr<DovraAccount>& account = inputs.account;
    // This shared pointer points at the store but counts as an owner of the account, so the store
    // can't go while the view holds it.
    list->setInputs(std::shared_ptr<HistoryStore>(account, &account->history()), inputs.engine,
                    inputs.revision);
}

}  // namespace

SectionScreens::HistoryScreenMaker historyListScreen() {
    SectionScreens::HistoryScreenMaker maker;
    maker.make = [](QWidget* parent, const SectionScreens::HistoryInputs& inputs,
                    const ScreenContext& context) -> QWidget* {
        auto* list = new HistoryView(context, parent);
        handInputs(list, inputs);
        return list;
    };
    maker.update = [](QWidget* screen, const SectionScreens::HistoryInputs& inputs) {
        // A widget of another type is left alone.
        if (auto* list = dynamic_cast<HistoryView*>(screen)) handInputs(list, inputs);
    };
    return maker;
}

}  // namespace dovra
