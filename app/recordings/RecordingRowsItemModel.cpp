/*
 * Feeds the list view from a held copy of the recordings and works out, for a new list, how little
 * the view must be told. setRows resets the model when the ids or their order differ and otherwise
 * replaces the changed rows in place. details_ runs parallel to rows_ and is filled by detail() on
 * first use, so replacing a row has to clear its entry.
 */
#include "RecordingRowsItemModel.hpp"

#include "RecordingRowText.hpp"

#include <algorithm>

namespace dovra {

RecordingRowsItemModel::RecordingRowsItemModel(std::optional<std::string> locale, QObject* parent)
    : QAbstractListModel(parent), locale_(std::move(locale)) {}

void RecordingRowsItemModel::setRows(const std::vector<RecordingSummary>& rows) {
    if (rows == rows_) return;
    // Set before any signal goes out, so hasProcessing() already fits the new rows when a view
    // reacts. A pending row does not count, even in the processing state.
    processing_ = std::any_of(rows.begin(), rows.end(), [](const RecordingSummary& row) {
        return RecordingRowText::markOf(row) == RecordingRowText::Mark::processing;
    });
    const bool sameRecordings = rows.size() == rows_.size() &&
                                std::equal(rows.begin(), rows.end(), rows_.begin(),
                                           [](const RecordingSummary& a,
                                              const RecordingSummary& b) { return a.id == b.id; });
    if (!sameRecordings) {
        beginResetModel();
        rows_ = rows;
        // One empty slot per row keeps details_ as long as rows_, which detail() relies on.
        details_.assign(rows_.size(), std::nullopt);
        endResetModel();
        return;
    }
    // A changed snippet may change a row's height: the rows are laid out again, in place.
    bool resized = false;
    for (std::size_t at = 0; at < rows.size(); ++at) {
        resized = resized || rows[at].snippet != rows_[at].snippet;
    }
    // Has to come before the first change to rows_; the one layoutChanged at the end then stands
    // in for dataChanged of single rows.
    if (resized) Q_EMIT layoutAboutToBeChanged();
    for (std::size_t at = 0; at < rows.size(); ++at) {
        if (rows[at] == rows_[at]) continue;
        rows_[at] = rows[at];
        details_[at].reset();
        if (resized) continue;
        const QModelIndex changed = index(static_cast<int>(at));
        Q_EMIT dataChanged(changed, changed);
    }
    if (resized) Q_EMIT layoutChanged();
}

int RecordingRowsItemModel::rowOf(const std::string& id) const {
    for (std::size_t at = 0; at < rows_.size(); ++at) {
        if (rows_[at].id == id) return static_cast<int>(at);
    }
    return -1;
}

int RecordingRowsItemModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// Needs 0 <= row < rowCount(). The reference points into details_ and holds until setRows()
// changes that entry.
const QString& RecordingRowsItemModel::detail(int row) const {
    std::optional<QString>& cached = details_[static_cast<std::size_t>(row)];
    if (!cached) {
        cached = QString::fromStdString(
            RecordingRowText::detailLine(rows_[static_cast<std::size_t>(row)], locale_));
    }
    return *cached;
}

QVariant RecordingRowsItemModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const RecordingSummary& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(row.title);
        case Qt::AccessibleTextRole:
            return QString::fromStdString(
                RecordingRowText::accessibleText(row, detail(index.row()).toStdString()));
        case kSummaryRole:
            return index.row();
        case kDetailRole:
            return detail(index.row());
        default:
            return {};
    }
}

}  // namespace dovra
