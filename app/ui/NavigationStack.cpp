/*
 * Keeps the order of the screens in screens_ and shows the top one in a QStackedWidget under a
 * title bar. setRoot, push and pop change screens_ first and then call present, which shows the
 * screen, moves the title watch to it and refreshes the bar. refreshBar works from screens_, so it
 * has to run after that list has changed. Screens that leave go through drop, and the static
 * lookups climb the parent chain to find an enclosing stack.
 */
#include "ui/NavigationStack.hpp"

#include "ui/LocalizedText.hpp"
#include "ui/ScreenSymbol.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace dovra {

NavigationStack::NavigationStack(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("navigation"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    bar_ = new QWidget(this);
    auto* barLayout = new QHBoxLayout(bar_);
    barLayout->setContentsMargins(8, 6, 12, 6);
    back_ =
        ScreenSymbol::iconButton("action.back", defaultText("action.back"), "chevron.left", bar_);
    back_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    back_->setText(defaultText("action.back"));
    connect(back_, &QToolButton::clicked, this, [this] { pop(); });
    barLayout->addWidget(back_);
    title_ = ScreenSymbol::plainText({}, bar_);
    title_->setObjectName(QStringLiteral("navigation.title"));
    QFont font = title_->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.1);
    title_->setFont(font);
    barLayout->addWidget(title_, 1);
    layout->addWidget(bar_);
    auto* rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    rule->setObjectName(QStringLiteral("navigation.rule"));
    layout->addWidget(rule);

    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_, 1);
    // refreshBar uses the title, the back button and the rule, so it waits until all of them
    // exist; with no screens yet it hides the bar and the rule.
    refreshBar();
}

// The screens are destroyed later, by the base class, when this class's members are already gone;
// without the disconnect a title change at that point could still reach refreshBar.
NavigationStack::~NavigationStack() { disconnect(titleWatch_); }

bool NavigationStack::setRoot(const std::string& identity, const ScreenMaker& make) {
    if (!screens_.empty() && identity == identity_) return false;
    clear();
    identity_ = identity;
    QWidget* screen = make ? make(pages_) : nullptr;
    // A missing maker, or one that returns null, gives a blank screen, so root and top are not
    // null after a build.
    if (!screen) screen = new QWidget(pages_);
    screens_.push_back(screen);
    present(screen);
    return true;
}

void NavigationStack::clear() {
    std::vector<QWidget*> leaving;
    // The list is emptied before the screens are dropped, so code that runs during their removal
    // already sees an empty stack.
    leaving.swap(screens_);
    identity_.clear();
    disconnect(titleWatch_);
    for (auto it = leaving.rbegin(); it != leaving.rend(); ++it) drop(*it);
    refreshBar();
}

void NavigationStack::push(QWidget* screen) {
    if (!screen) return;
    // A screen listed twice could be deleted by one pop while its other entry still pointed to it.
    if (std::find(screens_.begin(), screens_.end(), screen) != screens_.end()) return;
    screen->setParent(pages_);
    screens_.push_back(screen);
    present(screen);
}

void NavigationStack::pop() {
    if (screens_.size() < 2) return;
    QWidget* leaving = screens_.back();
    screens_.pop_back();
    // The screen below is made current before the leaving one is removed; otherwise the
    // QStackedWidget would choose the next page itself.
    present(screens_.back());
    drop(leaving);
}

QWidget* NavigationStack::root() const { return screens_.empty() ? nullptr : screens_.front(); }

QWidget* NavigationStack::top() const { return screens_.empty() ? nullptr : screens_.back(); }

QString NavigationStack::title() const { return title_->text(); }

void NavigationStack::present(QWidget* screen) {
    // A pop comes back to a screen that is already among the pages; only a new one is added.
    if (pages_->indexOf(screen) < 0) pages_->addWidget(screen);
    pages_->setCurrentWidget(screen);
    // Only the shown screen may drive the bar, so the watch on the previous one ends before the
    // new one starts.
    disconnect(titleWatch_);
    titleWatch_ = connect(screen, &QWidget::windowTitleChanged, this, [this] { refreshBar(); });
    refreshBar();
}

void NavigationStack::drop(QWidget* screen) {
    // removeWidget neither deletes the screen nor changes its parent, so hiding and deleting it
    // are separate steps.
    pages_->removeWidget(screen);
    screen->hide();
    // Later: the screen may be the one whose button led here.
    screen->deleteLater();
}

void NavigationStack::refreshBar() {
    QWidget* shown = top();
    const QString title = shown ? shown->windowTitle() : QString();
    title_->setText(title);
    back_->setVisible(screens_.size() > 1);
    // A root without a title shows no bar, but a pushed screen brings the bar up even when
    // untitled, because the back button is in it.
    bar_->setVisible(screens_.size() > 1 || !title.isEmpty());
    // isVisibleTo tells whether the bar would show along with the stack. isVisible is false while
    // the stack itself is hidden, and the rule would then stay hidden after the stack is shown.
    findChild<QFrame*>(QStringLiteral("navigation.rule"))->setVisible(bar_->isVisibleTo(this));
}

NavigationStack* NavigationStack::of(const QWidget* widget) {
    // The search starts at the widget itself, so a stack passed in is its own answer.
    for (const QWidget* at = widget; at; at = at->parentWidget()) {
        if (auto* stack = dynamic_cast<const NavigationStack*>(at)) {
            return const_cast<NavigationStack*>(stack);
        }
    }
    return nullptr;
}

NavigationStack::OpenHistory NavigationStack::openHistoryFor(const QWidget* widget) {
    // The search goes on from the stack's parent; starting at the stack again would return the
    // same one forever.
    for (NavigationStack* stack = of(widget); stack; stack = of(stack->parentWidget())) {
        if (stack->openHistory_) return stack->openHistory_;
    }
    return {};
}

}  // namespace dovra
