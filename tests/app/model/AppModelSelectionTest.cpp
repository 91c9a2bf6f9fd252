/*
 * Checks that the model's two selection shortcuts open a card through the real selection services,
 * and that a shortcut the desktop refuses is reported. The fixture builds the services on its own
 * queue, pool, clock, desktop and defaults, then makes the model anew so that it holds them. A key
 * press on the recording desktop goes through the model to the services, whose card the tests
 * read.
 */
#include "foundation/Localization.hpp"
#include "selectioncard/SelectionServices.hpp"
#include "tests/app/model/AppModelFixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace dovra::test {
namespace {

constexpr std::uint32_t kT = AppModel::kTranslateSelectionKeyCode;
constexpr std::uint32_t kP = AppModel::kPolishSelectionKeyCode;
constexpr std::uint32_t kControlOptionShift = 4096 | 2048 | 512;

// The model handed the program's selection services, which open no window here.
class AppModelSelection : public AppModelFixture {
protected:
    void SetUp() override {
        AppModelFixture::SetUp();
        if (IsSkipped()) return;
        SelectionServices::Dependencies dependencies;
        dependencies.queue = queue;
        dependencies.pool = pool;
        dependencies.clock = clock;
        dependencies.desktop = desktop;
        dependencies.defaults = defaults;
        selection = SelectionServices::create(std::move(dependencies));
        // Made after the services, or the model would be built without them.
        makeModel();
    }
};

TEST_F(AppModelSelection, TheShortcutsOpenACardForTheSelectionInEachMode) {
    startSignedIn();
    ASSERT_EQ(AppModel::kSelectionModifiers, kControlOptionShift);
    // 6144 is 4096 + 2048, without the 512 of the selection shortcuts, so polishing in place keeps
    // a combination of its own.
    EXPECT_TRUE(desktop->isRegistered(AppModel::kPolishKeyCode, 6144)) << "polish in place";
    desktop->selection = "bonjour";
    ASSERT_TRUE(desktop->press(kT, kControlOptionShift));
    ASSERT_TRUE(selection->card());
    EXPECT_EQ(selection->card()->mode(), SelectionMode::translate);
    EXPECT_EQ(selection->card()->original(), "bonjour");
    // The session reached the card: it is not signed out.
    ASSERT_TRUE(until([&] {
        // The card starts working and settles later, so its phase is judged only once it has left
        // Working.
        return !std::holds_alternative<SelectionCardModel::Working>(
            selection->card()->phase().value());
    }));
    EXPECT_FALSE(
        std::holds_alternative<SelectionCardModel::SignedOut>(selection->card()->phase().value()));

    desktop->selection = "some text";
    ASSERT_TRUE(desktop->press(kP, kControlOptionShift));
    EXPECT_EQ(selection->card()->mode(), SelectionMode::polish);
    EXPECT_FALSE(model->shortcutError().value());
}

TEST_F(AppModelSelection, ARefusedSelectionShortcutIsReportedLikeTheOthers) {
    // Refused before start(), which registers the shortcuts; the other one must still be
    // registered.
    desktop->refused.insert({kT, kControlOptionShift});
    model->start();
    EXPECT_TRUE(desktop->isRegistered(kP, kControlOptionShift));
    EXPECT_EQ(model->shortcutError().value(),
              l10n::text("mac.shortcuts.unavailable", l10n::kAppTable));
}

}  // namespace
}  // namespace dovra::test
