// The navigation stack: a root replaced only for another identity, push and pop with the bar
// following the top screen's title, and the open-history action found from any screen in it.

#include "tests/support/desktop/GuiTest.hpp"
#include "ui/NavigationStack.hpp"

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovra::testing {
namespace {

QWidget* titled(const QString& title, QWidget* parent = nullptr) {
    auto* screen = new QWidget(parent);
    screen->setWindowTitle(title);
    return screen;
}

class NavigationStackTest : public GuiTest {
protected:
    // Lets deleteLater run.
    static void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // Looked up anew on each call, by object name. The tests use the result unchecked, so the bar
    // must hold this button even at the root, where it is hidden.
    QToolButton* back() const {
        return stack->findChild<QToolButton*>(QStringLiteral("action.back"));
    }

    // Counts the calls of the makers, not of setRoot, so a test can tell a kept root from a
    // rebuilt one.
    int made = 0;
    // The returned maker holds its own copy of the title but only a pointer to the fixture, so it
    // must not be run after the test ends.
    NavigationStack::ScreenMaker maker(const QString& title) {
        return [this, title](QWidget* parent) {
            ++made;
            return titled(title, parent);
        };
    }

    void SetUp() override {
        GuiTest::SetUp();
        stack = new NavigationStack;
        stack->resize(400, 300);
        // isVisible is true only while every parent widget is shown too, so the checks on the back
        // button and on pushed screens need the stack itself on screen.
        stack->show();
    }
    void TearDown() override {
        // The stack has no parent, so the fixture owns it. It goes, with the screens it holds,
        // before the base fixture is taken down.
        delete stack;
        GuiTest::TearDown();
    }

    NavigationStack* stack = nullptr;
};

TEST_F(NavigationStackTest, SameIdentityKeepsRootAndPushedScreensAnotherReplacesAll) {
    EXPECT_TRUE(stack->setRoot("u1-home", maker("Home")));
    // QPointer turns null once its widget is destroyed, which lets the test see deletions without
    // touching freed memory.
    QPointer<QWidget> root = stack->root();
    QPointer<QWidget> pushed = titled("Keyboard");
    stack->push(pushed);
    ASSERT_EQ(stack->depth(), 2);

    EXPECT_FALSE(stack->setRoot("u1-home", maker("Home again")));
    // Pending deletions run first, so the pointers below would be null had the refused call
    // scheduled either screen for deletion.
    settle();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(stack->root(), root.data());
    EXPECT_EQ(stack->top(), pushed.data());
    EXPECT_EQ(stack->title(), "Keyboard");

    EXPECT_TRUE(stack->setRoot("u1-history", maker("History")));
    settle();
    EXPECT_EQ(made, 2);
    EXPECT_EQ(stack->depth(), 1);
    EXPECT_TRUE(root.isNull());
    EXPECT_TRUE(pushed.isNull());
    EXPECT_EQ(stack->identity(), "u1-history");
    EXPECT_EQ(stack->title(), "History");

    // Back to the first identity: a fresh root, nothing of the old stack.
    EXPECT_TRUE(stack->setRoot("u1-home", maker("Home")));
    EXPECT_EQ(made, 3);
    EXPECT_EQ(stack->depth(), 1);
}

TEST_F(NavigationStackTest, ClearedStackBuildsEvenForTheSameIdentity) {
    stack->setRoot("u1-home", maker("Home"));
    stack->clear();
    settle();
    EXPECT_EQ(stack->depth(), 0);
    EXPECT_EQ(stack->root(), nullptr);
    EXPECT_TRUE(stack->setRoot("u1-home", maker("Home")));
    EXPECT_EQ(made, 2);
}

TEST_F(NavigationStackTest, PushAndPopMoveTheBarWithTheTopScreen) {
    stack->setRoot("u1-home", maker("Home"));
    EXPECT_FALSE(back()->isVisible());
    EXPECT_EQ(stack->title(), "Home");

    // Made without a parent: push hands the screen over to the stack, which deletes it when it is
    // popped.
    QPointer<QWidget> first = titled("Keyboard");
    stack->push(first);
    EXPECT_TRUE(back()->isVisible());
    EXPECT_EQ(stack->title(), "Keyboard");
    EXPECT_TRUE(first->isVisible());

    // A screen that names itself after it is shown.
    QPointer<QWidget> second = titled({});
    stack->push(second);
    EXPECT_EQ(stack->title(), "");
    second->setWindowTitle("How to");
    EXPECT_EQ(stack->title(), "How to");

    // The click pops at once, but the screen is only marked for deletion; settle has to run before
    // the pointer can be null.
    back()->click();
    settle();
    EXPECT_TRUE(second.isNull());
    EXPECT_EQ(stack->top(), first.data());
    EXPECT_EQ(stack->title(), "Keyboard");
    // A title change on a screen below the top does not reach the bar.
    stack->root()->setWindowTitle("Renamed");
    EXPECT_EQ(stack->title(), "Keyboard");

    stack->pop();
    settle();
    EXPECT_TRUE(first.isNull());
    // The title is taken from the root as it is now, so a change made while it was covered is not
    // lost.
    EXPECT_EQ(stack->title(), "Renamed");
    EXPECT_FALSE(back()->isVisible());

    // At the root, pop does nothing.
    stack->pop();
    EXPECT_EQ(stack->depth(), 1);
}

// The button's clicked signal is still being delivered while setRoot drops it. Destroying it right
// there would pull the sender out from under its own signal, so the deletion has to wait.
TEST_F(NavigationStackTest, AScreenMayReplaceTheStackFromItsOwnButton) {
    stack->setRoot("u1-recordings", [this](QWidget* parent) {
        auto* button = new QToolButton(parent);
        QObject::connect(button, &QToolButton::clicked, button,
                         [this] { stack->setRoot("u1-history", maker("History")); });
        return button;
    });
    QPointer<QToolButton> button = static_cast<QToolButton*>(stack->root());
    button->click();
    EXPECT_FALSE(button.isNull());  // still alive until the event loop deletes it
    settle();
    EXPECT_TRUE(button.isNull());
    EXPECT_EQ(stack->title(), "History");
}

TEST_F(NavigationStackTest, OpenHistoryIsFoundFromAnyScreenAndItsDialogs) {
    std::vector<HistoryJump> opened;
    stack->setOpenHistory([&opened](const HistoryJump& jump) { opened.push_back(jump); });
    stack->setRoot("u1-home", maker("Home"));
    auto* pushed = titled("Usage");
    stack->push(pushed);
    auto* deep = new QLabel(new QWidget(pushed));
    // A dialog is a window of its own, yet its parent chain still leads through the label and the
    // pushed screen to the stack.
    auto* dialog = new QDialog(deep);

    for (const QWidget* from :
         {static_cast<const QWidget*>(stack->root()), static_cast<const QWidget*>(deep),
          static_cast<const QWidget*>(dialog)}) {
        NavigationStack::OpenHistory open = NavigationStack::openHistoryFor(from);
        // The action may come back empty, and an empty one must not be called, so the test stops
        // here.
        ASSERT_TRUE(open);
        open(HistoryJump::toMoment(Date{100}));
    }
    EXPECT_EQ(opened.size(), 3u);
    EXPECT_EQ(NavigationStack::of(dialog), stack);

    // A stack without the action hands out the one around it; none around: empty.
    auto* inner = new NavigationStack;
    stack->push(inner);
    inner->setRoot("inner", maker("Inner"));
    EXPECT_TRUE(NavigationStack::openHistoryFor(inner->root()));
    // The two lookups differ: the nearest stack is the inner one, while the action comes from the
    // outer stack.
    EXPECT_EQ(NavigationStack::of(inner->root()), inner);

    QWidget loose;
    EXPECT_FALSE(NavigationStack::openHistoryFor(&loose));
    EXPECT_EQ(NavigationStack::of(&loose), nullptr);
    NavigationStack bare;
    bare.setRoot("x", maker("X"));
    EXPECT_FALSE(NavigationStack::openHistoryFor(bare.root()));
}

}  // namespace
}  // namespace dovra::testing
