#pragma once

#include "meetings/RecordingSummary.hpp"

#include <QAbstractListModel>

#include <optional>
#include <string>
#include <vector>

namespace dovra {

// The recordings list's rows for a QListView: the index rows as they are, with the texts a row
// shows made only when the row is drawn or read (a thousand rows cost one date format per row
// on screen, not per row held). A new list with the same recordings in the same order updates
// the rows that changed, so the view keeps its place and selection. Main thread only.
class RecordingRowsItemModel final : public QAbstractListModel {
public:
    // The row's RecordingSummary index in rows(), for the delegate.
    static constexpr int kSummaryRole = Qt::UserRole + 1;
    // The detail line (date, duration, feature).
    static constexpr int kDetailRole = Qt::UserRole + 2;

    explicit RecordingRowsItemModel(std::optional<std::string> locale = std::nullopt,
                                    QObject* parent = nullptr);

    void setRows(const std::vector<RecordingSummary>& rows);
    const std::vector<RecordingSummary>& rows() const { return rows_; }
    // The row of that recording; -1 when it is not listed.
    int rowOf(const std::string& id) const;
    bool hasProcessing() const { return processing_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const QString& detail(int row) const;

private:
    std::optional<std::string> locale_;
    std::vector<RecordingSummary> rows_;
    mutable std::vector<std::optional<QString>> details_;
    bool processing_ = false;
};

}  // namespace dovra
