/*
 * Drives the selection services with real panels and checks how many stay visible and when a
 * card's model is freed. Each test hands a blank or absent selection to handle(), finds the
 * resulting panel among Qt's top-level widgets and closes it by key or by button. Deferred deletes
 * are flushed by hand before panels are counted, and a weak pointer to the card shows that closing
 * releases the model.
 */
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "selection/SelectionPanel.hpp"
#include "selection/SelectionServices.hpp"
#include "tests/app/GuiTest.hpp"
#include "tests/app/model/RecordingDesktop.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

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
        // The program's own maker, so the services put up actual widgets while the clock, the
        // defaults and the desktop are test doubles.
        dependencies.makePanel = SelectionPanel::maker();
        services_ = SelectionServices::create(std::move(dependencies));
    }
    void TearDown() override {
        // The services go first, then any deletions this posted run while the base fixture is
        // still up.
        services_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        GuiTest::TearDown();
    }

    static int visiblePanels() {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // A hidden panel that waits for its deletion is still a top-level widget, so the name
            // alone would count it too.
            if (widget->objectName() == "selection-panel" && widget->isVisible()) ++count;
        }
        return count;
    }
    // Gives the first visible panel, or null when there is none, so callers assert before using
    // it. The cast is unchecked: it holds as long as no other kind of widget carries this object
    // name.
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
    // A blank text, then no selection at all. Both calls lead to a card, and the count of 1 below
    // holds only if the second panel takes the place of the first.
    services_->handle(std::string(" "), SelectionMode::translate);
    services_->handle(std::nullopt, SelectionMode::translate);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(visiblePanels(), 1);
    SelectionPanel* shown = panel();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->width(), SelectionPanel::kWidth);
    EXPECT_GT(shown->height(), 32);

    std::weak_ptr<SelectionCardModel> watch = services_->card();
    // The panel asked for the keyboard; the shortcut answers once it has it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(shown, 60000));
    QTest::keyClick(shown, Qt::Key_Escape);
    // Checked before the flush below: the model goes with the key press itself, while the widget
    // may wait for its deferred delete.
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
    close->click();  // ASan: nothing touches the freed model or the panel afterwards
    EXPECT_TRUE(watch.expired());
    // click() has returned by now, so the panel can be destroyed without its button's call still
    // being on the stack.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(visiblePanels(), 0);
}

}  // namespace
}  // namespace dovra
