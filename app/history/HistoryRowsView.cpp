/*
 * Shows history entries in one scrolling viewport and keeps widgets only for those on screen. A
 * changed list goes through setEntries to relayout, which adds up the row heights into the offsets
 * in tops_, sets the scroll bar's range and calls placeRows; scrolling calls placeRows alone.
 * Heights come from heightOf, which needs metrics_, so a relayout has to come before rows are
 * placed. The states in states_ outlive the widgets, so a row that is scrolled back in gets its
 * former state.
 */
#include "history/HistoryRowsView.hpp"

#include "history/HistoryListModel.hpp"
#include "history/HistoryRowTexts.hpp"
#include "stores/DictationAudioPlayer.hpp"

#include <QEvent>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

namespace dovra {

HistoryRowsView::HistoryRowsView(std::shared_ptr<HistoryListModel> model, QWidget* parent)
    : QAbstractScrollArea(parent), model_(model) {
    setObjectName(QStringLiteral("history.list"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(24);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    // A failed playback adds a line to its row.
    if (const auto& player = model->player()) {
        // A relayout is enough to show the change, because heightOf compares the failed flag with
        // the one it measured for.
        auto changed = [this](const auto&) { relayoutSoon(); };
        watching_.push_back(player->failed().subscribe(changed));
        // The failure line belongs to the last requested entry, so a new request can move it from
        // one row to another.
        watching_.push_back(player->lastRequestedID().subscribe(changed));
    }
}

// The callbacks hold a bare this, so the subscriptions go before the rest of the view is torn
// down.
HistoryRowsView::~HistoryRowsView() { watching_.clear(); }

bool HistoryRowsView::failedFor(const std::string& id) const {
    auto model = model_.lock();
    if (!model || withAudio_.count(id) == 0) return false;
    const auto& player = model->player();
    return player->failed().value() && player->lastRequestedID().value() == id;
}

// The state is created on first use and shared with the row, so it survives the row's widget when
// that scrolls away. setEntries drops it once the entry leaves the list.
std::shared_ptr<HistoryRow::State> HistoryRowsView::stateOf(const std::string& id) {
    std::shared_ptr<HistoryRow::State>& state = states_[id];
    if (!state) state = std::make_shared<HistoryRow::State>();
    return state;
}

const HistoryRowsView::Cached& HistoryRowsView::heightOf(const HistoryEntry& entry) {
    const int width = viewport()->width();
    const HistoryRow::State& state = *stateOf(entry.id);
    const bool failed = failedFor(entry.id);
    Cached& cached = heights_[entry.id];
    // A height of 0 marks a fresh cache slot. Otherwise the height is measured again only when
    // something it depends on has changed.
    if (cached.height == 0 || cached.width != width || cached.showOriginal != state.showOriginal ||
        cached.failed != failed || cached.text != entry.text ||
        cached.heardText != entry.heardText) {
        cached.width = width;
        cached.showOriginal = state.showOriginal;
        cached.failed = failed;
        cached.text = entry.text;
        cached.heardText = entry.heardText;
        cached.height = metrics_->height(entry, state, failed, width);
        cached.textHeight =
            metrics_->textHeight(QString::fromStdString(shownText(entry, state.showOriginal)),
                                 width - metrics_->horizontalMargins);
    }
    // The reference stays valid while other entries are added, as a std::map doesn't move its
    // elements.
    return cached;
}

void HistoryRowsView::setEntries(const std::vector<HistoryEntry>& entries,
                                 const std::set<std::string>& withAudio) {
    if (entries == entries_ && withAudio == withAudio_) return;
    // Rows whose entry or audio changed are built anew.
    std::map<std::string, const HistoryEntry*> next;
    for (const HistoryEntry& entry : entries) next.emplace(entry.id, &entry);
    for (auto it = built_.begin(); it != built_.end();) {
        auto found = next.find(it->first);
        const bool keep = found != next.end() && *found->second == it->second->entry() &&
                          (withAudio.count(it->first) != 0) == it->second->hasAudio();
        if (keep) {
            ++it;
        } else {
            // Hidden at once, because deleteLater only takes effect when control returns to the
            // event loop.
            it->second->hide();
            it->second->deleteLater();
            it = built_.erase(it);
        }
    }
    // States and heights are dropped by id only. An entry whose text changed keeps its state, and
    // heightOf sees for itself that the height is out of date.
    std::erase_if(states_, [&next](const auto& item) { return next.count(item.first) == 0; });
    std::erase_if(heights_, [&next](const auto& item) { return next.count(item.first) == 0; });
    entries_ = entries;
    withAudio_ = withAudio;
    relayout();
}

void HistoryRowsView::setFocusID(const std::optional<std::string>& id) {
    if (focusID_ == id) return;
    focusID_ = id;
    // Rows built later get their tint in makeRow. An empty focusID_ equals no id, so it clears the
    // tint everywhere.
    for (const auto& [rowID, row] : built_) row->setTint(focusID_ == rowID);
}

void HistoryRowsView::scrollToCentre(const std::string& id) {
    // Offsets and range must be current before the target is worked out, since a relayout may
    // still be waiting.
    relayout();
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        if (entries_[index].id != id) continue;
        const int middle = (tops_[index] + tops_[index + 1]) / 2;
        // For a row from 400 to 480 in a view 300 high, the middle is 440 and the value 290. The
        // scroll bar clamps values near either end.
        verticalScrollBar()->setValue(middle - viewport()->height() / 2);
        // When the value doesn't change, the scroll bar sends no signal, so the rows are placed
        // here too.
        placeRows();
        return;
    }
}

HistoryRow* HistoryRowsView::rowFor(const std::string& id) const {
    auto found = built_.find(id);
    return found == built_.end() ? nullptr : found->second;
}

std::vector<HistoryRow*> HistoryRowsView::builtRows() const {
    std::vector<HistoryRow*> rows;
    // Going through entries_ gives the rows in list order; built_ is sorted by id.
    for (const HistoryEntry& entry : entries_) {
        if (HistoryRow* row = rowFor(entry.id)) rows.push_back(row);
    }
    return rows;
}

void HistoryRowsView::relayout() {
    // Cleared first, so a posted relayout that fires after this one does nothing.
    relayoutPosted_ = false;
    if (!metrics_) metrics_ = HistoryRow::measure(viewport());
    tops_.assign(entries_.size() + 1, 0);
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        // Heights of 50, 70 and 80 give the offsets 0, 50, 120 and 200; the last one is the full
        // height of the list.
        tops_[index + 1] = tops_[index] + heightOf(entries_[index]).height;
    }
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    // This may move the value and so call placeRows through scrollContentsBy, which is why tops_
    // is complete by now. A list shorter than the view gets the range 0 to 0.
    bar->setRange(0, std::max(0, tops_.back() - viewport()->height()));
    placeRows();
}

void HistoryRowsView::relayoutSoon() {
    if (relayoutPosted_) return;
    relayoutPosted_ = true;
    QPointer<HistoryRowsView> self(this);
    // Several changes in one turn of the event loop end in a single relayout.
    QTimer::singleShot(0, this, [self] {
        if (self && self->relayoutPosted_) self->relayout();
    });
}

HistoryRow* HistoryRowsView::makeRow(const HistoryEntry& entry, bool hasAudio) {
    auto model = model_.lock();
    HistoryRow::Actions actions;
    std::weak_ptr<HistoryListModel> weak = model_;
    const std::string id = entry.id;
    actions.play = [weak, id] {
        if (auto list = weak.lock()) list->play(id);
    };
    // The entry is captured by value, as entries_ may be replaced before the button is pressed.
    // The weak pointer keeps a row from holding the model alive.
    actions.exportAudio = [weak, entry] {
        if (auto list = weak.lock()) list->exportAudio(entry);
    };
    actions.remove = [weak, entry] {
        if (auto list = weak.lock()) list->deleteEntry(entry);
    };
    actions.resized = [this] { relayoutSoon(); };
    auto* row = new HistoryRow(entry, hasAudio, model ? model->player() : nullptr,
                               stateOf(entry.id), std::move(actions), viewport());
    row->setTint(focusID_ == entry.id);
    return row;
}

void HistoryRowsView::placeRows() {
    // Before the first relayout tops_ is empty, and there is nothing to place.
    if (tops_.size() != entries_.size() + 1) return;
    const int top = verticalScrollBar()->value();
    const int bottom = top + viewport()->height();
    const int width = viewport()->width();
    // Finds the first offset beyond the top edge; the row before it is the first one visible. With
    // offsets 0, 50, 120, 200 and top 60 that is 120, so placing starts at the row at 50.
    auto first = std::upper_bound(tops_.begin(), tops_.end(), top);
    std::size_t index =
        first == tops_.begin() ? 0 : static_cast<std::size_t>(first - tops_.begin() - 1);
    std::set<std::string> visible;
    for (; index < entries_.size() && tops_[index] < bottom; ++index) {
        const HistoryEntry& entry = entries_[index];
        const Cached& size = heightOf(entry);
        // A reference into the map: a missing id is inserted as null and filled on the next line.
        HistoryRow*& row = built_[entry.id];
        if (!row) row = makeRow(entry, withAudio_.count(entry.id) != 0);
        row->setTextHeight(size.textHeight);
        // A row partly above the view gets a negative position: offset 50 at scroll value 60 is
        // placed at -10.
        row->setGeometry(0, tops_[index] - top, width, size.height);
        if (row->isHidden()) row->show();
        visible.insert(entry.id);
    }
    for (auto it = built_.begin(); it != built_.end();) {
        if (visible.count(it->first) != 0) {
            ++it;
            continue;
        }
        // A row that goes off screen may be the one whose button started this.
        it->second->hide();
        it->second->deleteLater();
        it = built_.erase(it);
    }
}

void HistoryRowsView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // A new width makes the cached heights stale, and a new height changes the scroll range and
    // which rows are visible.
    relayout();
}

void HistoryRowsView::scrollContentsBy(int, int) { placeRows(); }

bool HistoryRowsView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        // Row metrics and heights both depend on font and style, so they are thrown away together
        // and measured again by the relayout.
        metrics_.reset();
        heights_.clear();
        relayoutSoon();
    }
    return QAbstractScrollArea::viewportEvent(event);
}

}  // namespace dovra
