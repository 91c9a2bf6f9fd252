#pragma once

#include <QStyledItemDelegate>

namespace dovra {

// Draws a list's rows as usual, leaving empty space above a row whose kGapAboveRole holds a
// height: a gap between two groups that is part of no row, so it is neither selectable nor a
// nameless item for assistive technology.
class GroupGapDelegate final : public QStyledItemDelegate {
public:
    static constexpr int kGapAboveRole = Qt::UserRole + 40;

    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
};

}  // namespace dovra
