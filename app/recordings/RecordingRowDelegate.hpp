#pragma once

#include <QStyledItemDelegate>

#include <map>
#include <string>

class QAbstractItemView;

namespace dovra {

class RecordingRowsItemModel;

// Paints one recording of the list: the title in the headline font with its status mark on the
// right (the interrupted label in orange, a small spinner, or a symbol), the detail line in the
// caption font and the snippet in the footnote font over at most two lines, both in the
// secondary colour. Nothing but painting: a row is no widget, so a long list stays cheap.
class RecordingRowDelegate final : public QStyledItemDelegate {
public:
    static constexpr int kPadding = 8;
    static constexpr int kSpacing = 3;
    static constexpr int kMarkSize = 14;

    RecordingRowDelegate(const RecordingRowsItemModel& rows, QAbstractItemView* view);

    // The spinner's turn, 0 to 11; the list advances it while a processing row shows.
    void setSpinnerPhase(int phase) { phase_ = phase; }
    int spinnerPhase() const { return phase_; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The fonts of the row's lines, from the view's font.
    static QFont headlineFont(const QFont& base);
    static QFont captionFont(const QFont& base);
    static QFont footnoteFont(const QFont& base);

private:
    const QPixmap& symbol(const std::string& name, const QColor& color, double ratio) const;
    void paintSpinner(QPainter* painter, const QRect& area, const QColor& color) const;

    const RecordingRowsItemModel& rows_;
    QAbstractItemView* view_;
    int phase_ = 0;
    mutable std::map<std::string, QPixmap> symbols_;
};

}  // namespace dovra
