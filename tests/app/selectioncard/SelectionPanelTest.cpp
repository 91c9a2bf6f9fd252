/*
 * Drives the card's real windows through the services that open and close them. Each test hands a
 * selection to the services, finds the window by its object name among the visible top-level
 * widgets, and closes it by a key, a button or the services themselves. A closed window is
 * destroyed by Qt's deferred deletion, so the tests deliver those events by hand before they count
 * windows or check that one is gone. Models are watched through weak pointers, which show whether
 * closing the window also let go of its card.
 */
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/Localization.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "selectioncard/SelectionPanel.hpp"
#include "selectioncard/SelectionServices.hpp"
#include "tests/app/model/RecordingDesktop.hpp"
#include "tests/support/desktop/GuiTest.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dovra {
namespace {

// The panels the program makes, offscreen, for cards that make no request (blank selections).
class SelectionPanelTest : public dovra::testing::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        SelectionServices::Dependencies dependencies;
        dependencies.queue = queue_;
        dependencies.pool = pool_;
        dependencies.clock = std::make_shared<FakeClock>();
        dependencies.desktop = desktop_;
        dependencies.defaults = std::make_shared<InMemoryUserDefaults>();
        // The real maker is used here, so sizes, child widgets and key handling are those of the
        // program's own panel.
        dependencies.makePanel = SelectionPanel::maker();
        services_ = SelectionServices::create(std::move(dependencies));
    }
    void TearDown() override {
        // The services go first, so a window whose deletion they leave pending is destroyed by the
        // next call, while the base fixture still stands.
        services_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        GuiTest::TearDown();
    }

    // Only visible windows count, so a hidden one that bears the same name does not disturb the
    // result.
    static int visiblePanels() {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == "selection-panel" && widget->isVisible()) ++count;
        }
        return count;
    }
    // The cast is unchecked and rests on the object name alone, so no other kind of widget may
    // carry that name. The result is null when no panel is visible.
    static SelectionPanel* panel() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == "selection-panel" && widget->isVisible()) {
                return static_cast<SelectionPanel*>(widget);
            }
        }
        return nullptr;
    }

    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ThreadPool> pool_ = std::make_shared<ThreadPool>();
    std::shared_ptr<test::RecordingDesktop> desktop_ =
        std::make_shared<test::RecordingDesktop>(queue_);
    std::shared_ptr<SelectionServices> services_;
};

TEST_F(SelectionPanelTest, ANewSelectionLeavesOnePanelAndEscapeClosesIt) {
    // The second call comes while the first card is still open and must replace it. The two inputs
    // also cover both kinds of nothing: blank text and no selection at all.
    services_->handle(std::string(" "), SelectionMode::translate);
    services_->handle(std::nullopt, SelectionMode::translate);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(visiblePanels(), 1);
    SelectionPanel* shown = panel();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->width(), SelectionPanel::kWidth);
    EXPECT_GT(shown->height(), 32);

    // Held weakly, since a strong pointer here would keep the model alive and the expiry check
    // below could not succeed.
    std::weak_ptr<SelectionCardModel> watch = services_->card();
    // The panel asked for the keyboard; the shortcut answers once it has it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(shown, 60000));
    // The key is delivered before this call returns, so the model must be gone at once. The window
    // itself is checked only after the deferred deletes are sent.
    QTest::keyClick(shown, Qt::Key_Escape);
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(services_->hasPanel());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(visiblePanels(), 0);
}

TEST_F(SelectionPanelTest, TheCloseButtonFreesTheModelFromInsideItsOwnCall) {
    services_->handle(std::string("  "), SelectionMode::polish);
    SelectionPanel* shown = panel();
    ASSERT_NE(shown, nullptr);
    auto* close = shown->findChild<QPushButton*>("selection-close");
    ASSERT_NE(close, nullptr);
    std::weak_ptr<SelectionCardModel> watch = services_->card();
    // The click runs its handlers before it returns, so the model is freed while the button's own
    // signal is still on the stack.
    close->click();  // ASan: nothing touches the freed model or the panel afterwards
    EXPECT_TRUE(watch.expired());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(visiblePanels(), 0);
}

// A card whose answer is known when it opens (a blank selection, nobody signed in) opens with
// it, at the height it keeps: a window is never resized after mapping for it.
TEST_F(SelectionPanelTest, AKnownAnswerOpensAtTheHeightItKeeps) {
    using Phase = SelectionCardModel::Phase;
    const std::vector<std::pair<std::optional<std::string>, Phase>> cases = {
        {std::string(" \n"),
         SelectionCardModel::Failed{l10n::text("selection.empty", l10n::kAppTable), false}},
        {std::string("hello"), SelectionCardModel::SignedOut{}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.value_or(""));
        services_->setSession({});
        services_->handle(text, SelectionMode::translate);
        SelectionPanel* shown = panel();
        ASSERT_NE(shown, nullptr);
        // The phase is read twice: here, before the queue has run, and again after it is drained.
        // An answer that came late would fail this check, and one that changed later would fail
        // the second.
        EXPECT_EQ(services_->card()->phase().value(), expected);
        const int opened = shown->height();
        queue_->runUntilIdle();
        QCoreApplication::processEvents();
        EXPECT_EQ(services_->card()->phase().value(), expected);
        EXPECT_EQ(shown->height(), opened);
        services_->closePanel();
        // Without this the closed window could outlive its round and meet the next case's search
        // for a panel.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The next card opens in a window made after the last one closed; the closed one is deleted.
TEST_F(SelectionPanelTest, EachCardHasAWindowOfItsOwnAndAClosedOneIsDeleted) {
    services_->handle(std::string(" "), SelectionMode::translate);
    // A QPointer turns null when its object is destroyed, so it can be asked after the deletion,
    // where a plain pointer would dangle.
    QPointer<SelectionPanel> first = panel();
    ASSERT_FALSE(first.isNull());
    services_->closePanel();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    // The spare window is made at the next turn of the event loop.
    QCoreApplication::processEvents();
    services_->handle(std::string(" "), SelectionMode::polish);
    SelectionPanel* second = panel();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(visiblePanels(), 1);
    // The first card was a translation and this one is a polish, which has no target to choose.
    // The search covers hidden children too, so the chip must be absent and not merely invisible.
    EXPECT_EQ(second->findChild<QPushButton*>("selection-target-chip"), nullptr);
    EXPECT_NE(second->findChild<QPushButton*>("selection-close"), nullptr);
    EXPECT_EQ(second->width(), SelectionPanel::kWidth);
}

}  // namespace
}  // namespace dovra
