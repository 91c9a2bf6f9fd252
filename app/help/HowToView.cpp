/*
 * Builds the guide's column once and puts it in a scroll area through a wrapper that centres it.
 * The scroll area sizes the wrapper, which limits the column's width, derives the height from that
 * width and places the column by hand. Changes inside the column come back as layout requests and
 * make the wrapper measure again.
 */
#include "help/HowToView.hpp"

#include "help/HowToSectionView.hpp"
#include "help/InfoCard.hpp"
#include "help/ShortcutHelp.hpp"
#include "ui/TextStyle.hpp"

#include <QEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace dovra {

namespace {

// Holds the column centred at its widest width, or at the whole width when that is narrower;
// as tall as the column needs for that width.
class CentredColumn final : public QWidget {
public:
    CentredColumn(QWidget* column, QWidget* parent) : QWidget(parent), column_(column) {
        column_->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // The wrapper has no layout, so this flag is what tells the scroll area that its height
        // depends on its width.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        // Measured at the limited width, since wrapped text would come out too short if measured
        // at the full width of a wide window.
        return column_->heightForWidth(columnWidth(width));
    }
    QSize sizeHint() const override {
        return {HowToView::kMaxWidth, heightForWidth(HowToView::kMaxWidth)};
    }
    // A zero minimum lets the wrapper shrink with a narrow window; with no horizontal scroll bar,
    // anything wider would be cut off.
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }
    bool event(QEvent* event) override {
        // The column's size hint changed (a font, a text): ask the scroll area again.
        if (event->type() == QEvent::LayoutRequest) {
            updateGeometry();
            // A new hint need not change this widget's size, so waiting for a resize event could
            // leave the column at its old height.
            place();
        }
        return QWidget::event(event);
    }

private:
    static int columnWidth(int width) { return std::min(width, HowToView::kMaxWidth); }
    void place() {
        const int w = columnWidth(width());
        // At width 800 the column is 560 wide and starts at 120; at 400 it fills the width from 0.
        // It is stretched to the wrapper's height when its content is shorter.
        column_->setGeometry((width() - w) / 2, 0, w, std::max(height(), heightForWidth(width())));
    }

    QWidget* column_;
};

}  // namespace

HowToView::HowToView(std::shared_ptr<const Clock> clock, QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("howto.view"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    column_ = new QWidget;
    column_->setObjectName(QStringLiteral("howto.column"));
    auto* layout = new QVBoxLayout(column_);
    layout->setContentsMargins(kInset, kInset, kInset, kInset);
    layout->setSpacing(kSpacing);
    QLabel* navigation =
        textstyle::secondary(veltanText("guide.navigation"), textstyle::kCalloutScale, column_);
    navigation->setObjectName(QStringLiteral("guide.navigation"));
    layout->addWidget(navigation);
    for (InfoTopic topic : topics) {
        // The clock is copied, not moved, because every card in the loop needs it.
        auto* card = new InfoCard(topic, clock, column_);
        card->setObjectName(QString::fromStdString("howto.card." + std::string(rawValue(topic))));
        layout->addWidget(card);
    }
    layout->addWidget(new ShortcutHelp(column_));
    layout->addWidget(new HowToSectionView(column_));
    layout->addStretch();

    // The column is created without a parent; the wrapper adopts it here, and the scroll area then
    // owns the wrapper.
    setWidget(new CentredColumn(column_, this));
}

}  // namespace dovra
