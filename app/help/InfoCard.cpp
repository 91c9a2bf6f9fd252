/*
 * Stacks a topic's demonstration, title and body in one column and gives assistive technology its
 * own view of that column. The constructor first registers an accessibility factory, which later
 * wraps a card in an interface that filters the demonstration out. Child count, lookup and index
 * all go through the same filtered list, so they agree with one another.
 */
#include "help/InfoCard.hpp"

#include "help/InfoVisual.hpp"
#include "ui/TextStyle.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QVBoxLayout>

namespace dovra {

namespace {

// The card as assistive technology sees it: its texts, not the drawing.
class AccessibleCard final : public QAccessibleWidget {
public:
    explicit AccessibleCard(QWidget* card) : QAccessibleWidget(card, QAccessible::Grouping) {}

    int childCount() const override { return static_cast<int>(shownChildren().size()); }
    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> children = shownChildren();
        // Out of range answers null; with the title and body shown, valid indexes are 0 and 1.
        if (index < 0 || index >= children.size()) return nullptr;
        return QAccessible::queryAccessibleInterface(children.at(index));
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (child == nullptr) return -1;
        // An object that is no widget casts to null, which the list never holds, so the answer is
        // -1.
        return static_cast<int>(shownChildren().indexOf(qobject_cast<QWidget*>(child->object())));
    }

private:
    QList<QWidget*> shownChildren() const {
        QList<QWidget*> children;
        for (QObject* object : widget()->children()) {
            auto* w = qobject_cast<QWidget*>(object);
            if (w == nullptr || w->isWindow() || dynamic_cast<InfoVisual*>(w) != nullptr) continue;
            children.append(w);
        }
        return children;
    }
};

QAccessibleInterface* cardAccessible(const QString&, QObject* object) {
    // Qt offers the factory other objects as well; null leaves them to the other factories.
    if (auto* card = dynamic_cast<InfoCard*>(object)) return new AccessibleCard(card);
    return nullptr;
}

void installAccessibleCard() {
    // A static local runs its initialiser once, so further cards do not register the factory
    // again.
    static const bool installed = [] {
        QAccessible::installFactory(cardAccessible);
        return true;
    }();
    (void)installed;
}

}  // namespace

InfoCard::InfoCard(InfoTopic topic, std::shared_ptr<const Clock> clock, QWidget* parent)
    : QWidget(parent), topic_(topic) {
    installAccessibleCard();
    setObjectName(QString::fromStdString("info.card." + std::string(rawValue(topic))));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kSpacing);
    visual_ = new InfoVisual(topic, std::move(clock), this);
    layout->addWidget(visual_);
    title_ =
        textstyle::wrapping(defaultText(titleKey(topic)), textstyle::kHeadlineScale, true, this);
    title_->setObjectName(QStringLiteral("info.card.title"));
    layout->addWidget(title_);
    body_ = textstyle::secondary(defaultText(bodyKey(topic)), textstyle::kCalloutScale, this);
    body_->setObjectName(QStringLiteral("info.card.body"));
    body_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(body_);
    setAccessibleName(title_->text());
}

}  // namespace dovra
