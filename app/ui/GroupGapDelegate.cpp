/*
 * Adds a row's gap to its size hint and takes the same amount off the top of its rectangle for
 * painting and editor events, so the drawn area and the area that reacts to the mouse match.
 */
#include "ui/GroupGapDelegate.hpp"

namespace dovra {

namespace {

// A row without the role gives an invalid variant, which toInt turns into 0.
int gapAbove(const QModelIndex& index) {
    return index.data(GroupGapDelegate::kGapAboveRole).toInt();
}

}  // namespace

QSize GroupGapDelegate::sizeHint(const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    return QStyledItemDelegate::sizeHint(option, index) + QSize(0, gapAbove(index));
}

void GroupGapDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    QStyleOptionViewItem below = option;
    // With a gap of 12, a row normally 24 high is hinted at 36 and draws in the lower 24.
    below.rect.setTop(option.rect.top() + gapAbove(index));
    QStyledItemDelegate::paint(painter, below, index);
}

bool GroupGapDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                   const QStyleOptionViewItem& option, const QModelIndex& index) {
    QStyleOptionViewItem below = option;
    below.rect.setTop(option.rect.top() + gapAbove(index));
    return QStyledItemDelegate::editorEvent(event, model, below, index);
}

}  // namespace dovra
