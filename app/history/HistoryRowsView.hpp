#pragma once

#include "foundation/Subscription.hpp"
#include "history/HistoryRow.hpp"
#include "stores/HistoryEntry.hpp"

#include <QAbstractScrollArea>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dovra {

class HistoryListModel;

// The entries of the history list as one scrolling column of rows, of which only those on
// screen exist as widgets: the heights of the others come from the rows' metrics, cached per
// entry, so a long history costs little to show, filter and scroll. Rows that stay keep their
// widgets across a new list (hover and focus stay); an unchanged list changes nothing. Main
// thread only.
class HistoryRowsView final : public QAbstractScrollArea {
public:
    HistoryRowsView(std::shared_ptr<HistoryListModel> model, QWidget* parent = nullptr);
    ~HistoryRowsView() override;

    void setEntries(const std::vector<HistoryEntry>& entries,
                    const std::set<std::string>& withAudio);
    void setFocusID(const std::optional<std::string>& id);
    // Scrolls so the entry's row is in the middle of the view.
    void scrollToCentre(const std::string& id);

    // The built row of an entry; null while it is off screen.
    HistoryRow* rowFor(const std::string& id) const;
    std::vector<HistoryRow*> builtRows() const;
    std::size_t count() const { return entries_.size(); }
    // Lays the rows out now.
    void relayout();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;

private:
    struct Cached {
        int width = 0;
        bool showOriginal = false;
        bool failed = false;
        // The texts the height was measured for: the original decides the picker and, shown,
        // the text's height.
        std::string text;
        std::optional<std::string> heardText;
        int height = 0;
        int textHeight = 0;
    };
    bool failedFor(const std::string& id) const;
    const Cached& heightOf(const HistoryEntry& entry);
    void placeRows();
    HistoryRow* makeRow(const HistoryEntry& entry, bool hasAudio);
    void relayoutSoon();

    std::weak_ptr<HistoryListModel> model_;
    std::vector<HistoryEntry> entries_;
    std::set<std::string> withAudio_;
    std::optional<std::string> focusID_;
    std::vector<int> tops_;  // entries_.size() + 1 offsets
    std::optional<HistoryRow::Metrics> metrics_;
    std::map<std::string, std::shared_ptr<HistoryRow::State>> states_;
    std::shared_ptr<HistoryRow::State> stateOf(const std::string& id);
    std::map<std::string, Cached> heights_;
    std::map<std::string, HistoryRow*> built_;
    std::vector<Subscription> watching_;
    bool relayoutPosted_ = false;
};

}  // namespace dovra
