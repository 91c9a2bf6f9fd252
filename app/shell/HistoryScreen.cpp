/*
 * Supplies a pair of callbacks, one that creates a history list and one that later gives it fresh
 * inputs, both through handInputs so that new and updated screens are fed alike.
 */
#include "shell/HistoryScreen.hpp"

#include "auth/DovraAccount.hpp"
#include "screens/HistoryList.hpp"

namespace dovra {

namespace {

// The list reads the account's own history store, which lives as long as the account.
void handInputs(HistoryList* list, const ShellWindows::HistoryInputs& inputs) {
    const std::shared_ptr<DovraAccount>& account = inputs.account;
    // The aliasing constructor points at the history but shares ownership of the account, so the
    // list's pointer keeps the account alive too.
    list->setInputs(std::shared_ptr<HistoryStore>(account, &account->history()), inputs.engine,
                    inputs.revision);
}

}  // namespace

ShellWindows::HistoryScreenMaker historyListScreen() {
    ShellWindows::HistoryScreenMaker maker;
    maker.make = [](QWidget* parent, const ShellWindows::HistoryInputs& inputs,
                    const ScreenContext& context) -> QWidget* {
        auto* list = new HistoryList(context, parent);
        handInputs(list, inputs);
        return list;
    };
    maker.update = [](QWidget* screen, const ShellWindows::HistoryInputs& inputs) {
        // A widget of another type, or null, is left untouched.
        if (auto* list = dynamic_cast<HistoryList*>(screen)) handInputs(list, inputs);
    };
    return maker;
}

}  // namespace dovra
