/*
 * Shows the language list as one painted view and turns clicks and keys into toggles on
 * LanguageSettingsModel. A toggle does not touch the rows itself: it changes the model, whose
 * notice calls refresh(), and refresh() brings note, count, rows, selection and limit alert in
 * line with the model. Typing takes a shorter way and calls refresh() directly. refresh() compares
 * with what is already shown, so calling it again without a change costs little and resets
 * nothing.
 */
#include "settings/LanguageSettingsView.hpp"

#include "foundation/Localization.hpp"
#include "help/VeltanInfoButton.hpp"
#include "settings/LanguageSettingsModel.hpp"
#include "stores/LanguageCatalog.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/ScreenSymbol.hpp"
#include "ui/TextStyle.hpp"

#include <QAbstractListModel>
#include <QHBoxLayout>
#include <QHash>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPersistentModelIndex>
#include <QPushButton>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace dovra {
namespace {

// The first preferred language names the rows; an empty list falls back to English.
std::string programLocale() {
    const std::vector<std::string>& texts = l10n::preferredLanguages();
    return texts.empty() ? std::string("en") : texts.front();
}

// The rows' list: a click or Space, Enter or Select on the current row toggles its language
// through the list, never by the view's own checking or selecting.
class RowList final : public QListView {
public:
    explicit RowList(QWidget* parent) : QListView(parent) {}

    // Set by the view that owns the list; while it is empty, the toggle keys fall through to
    // QListView.
    std::function<void(const QModelIndex&)> toggle;
    // The row under a held button, drawn darker until it is let go.
    QPersistentModelIndex pressed;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // Invalid when the press lands below the last row, and then nothing is shaded. The repaint
        // is asked for by hand because this mark is unknown to the base class.
        pressed = indexAt(event->position().toPoint());
        viewport()->update();
        QListView::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The base class goes first: it emits clicked, which toggles the row, and the shade is
        // taken off afterwards.
        QListView::mouseReleaseEvent(event);
        pressed = QPersistentModelIndex();
        viewport()->update();
    }
    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
            case Qt::Key_Space:
            case Qt::Key_Select:
            case Qt::Key_Return:
            case Qt::Key_Enter:
                // Without a current row the key goes on to QListView, as do the arrows and the
                // other keys. When it toggles, the return keeps the base class from acting on the
                // same key.
                if (currentIndex().isValid() && toggle) {
                    toggle(currentIndex());
                    event->accept();
                    return;
                }
                break;
            default:
                break;
        }
        QListView::keyPressEvent(event);
    }
};

// A language row: the name and code, then a check in the highlight colour while chosen; shaded
// while held or current in the focused list.
class RowPainter final : public QStyledItemDelegate {
public:
    RowPainter(const RowList* list, QObject* parent) : QStyledItemDelegate(parent), list_(list) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        // Only the height counts, as a list row spans the viewport: a font 16 high gives rows of
        // 28. It depends on the font alone, which the uniform item sizes set on the list rely on.
        return {1, option.fontMetrics.height() + 12};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const QRect area = option.rect;
        // A model reset makes the persistent index invalid, so a row pressed before a new search
        // does not leave its shade on another row.
        const bool down = list_->pressed.isValid() && list_->pressed == index;
        if (down || (option.state & QStyle::State_HasFocus)) {
            QColor shade = option.palette.color(QPalette::Highlight);
            shade.setAlphaF(down ? 0.18 : 0.08);
            painter->fillRect(area, shade);
        }
        const int side = option.fontMetrics.height();
        painter->setFont(option.font);
        painter->setPen(option.palette.color(QPalette::WindowText));
        // Keeps the text clear of the check. In a row 300 wide with a font height of 16, the text
        // runs from 10 to 268 and the check from 274 to 290, which leaves a gap of 6 between them
        // and 10 at the edge.
        const QRect textArea = area.adjusted(10, 0, -(side + 16), 0);
        const QStaticText& text = laidOut(index.data(Qt::DisplayRole).toString(), option.font);
        // Static text is placed by its top left corner, so the line is centred by hand: a row of
        // 28 and a font of 16 put it 6 below the top.
        const QPointF at(textArea.left(),
                         textArea.top() + (textArea.height() - option.fontMetrics.height()) / 2.0);
        // Clipping is set up just for names that are too wide, which spares the other rows the
        // save and restore.
        if (text.size().width() > textArea.width()) {
            painter->save();
            painter->setClipRect(textArea, Qt::IntersectClip);
            painter->drawStaticText(at, text);
            painter->restore();
        } else {
            painter->drawStaticText(at, text);
        }
        if (index.data(Qt::CheckStateRole).toInt() == Qt::Checked) {
            // The +1 makes up for QRect::right(), which is the last pixel inside the row and not
            // the edge after it.
            const QRect check(area.right() + 1 - side - 10, area.top() + (area.height() - side) / 2,
                              side, side);
            painter->drawPixmap(
                check,
                ScreenSymbol::drawn("checkmark", side, option.palette.color(QPalette::Highlight),
                                    list_->devicePixelRatioF()));
        }
    }

private:
    // Each name laid out once: the rows are drawn again at every key.
    const QStaticText& laidOut(const QString& text, const QFont& font) const {
        // The layouts are prepared for one font, so another font drops them all. The returned
        // reference points into the hash and holds only until the next call, which may insert or
        // clear.
        if (font != font_) {
            laidOut_.clear();
            font_ = font;
        }
        auto found = laidOut_.find(text);
        if (found == laidOut_.end()) {
            QStaticText made(text);
            made.setTextFormat(Qt::PlainText);
            made.prepare(QTransform(), font);
            found = laidOut_.insert(text, made);
        }
        return *found;
    }

    const RowList* list_;
    // Mutable because paint() is const and still fills the cache.
    mutable QHash<QString, QStaticText> laidOut_;
    mutable QFont font_;
};

}  // namespace

// The languages the search finds, in the catalog's order: each named by its text, checked while
// chosen, its code as its data.
class LanguageSettingsView::Rows final : public QAbstractListModel {
public:
    // Takes the texts of the whole catalog once, so that a search only has to swap the codes.
    Rows(const LanguageSettingsModel& list, QObject* parent) : QAbstractListModel(parent) {
        for (const std::string& code : LanguageCatalog::supported()) {
            texts_.emplace(code, QString::fromStdString(list.rowText(code)));
        }
    }

    void show(std::vector<std::string> codes) {
        // The reset also clears the view's selection and current row; refresh() selects the chosen
        // rows again afterwards.
        beginResetModel();
        codes_ = std::move(codes);
        endResetModel();
    }
    // Whether the chosen ones changed.
    bool choose(std::set<std::string> chosen) {
        // The unchanged case returns early, which spares a repaint and tells refresh() that the
        // selection still fits. A real change announces the check state alone, since texts and
        // order stay. With no rows shown there is no first or last index to name, so no signal is
        // sent.
        if (chosen == chosen_) return false;
        chosen_ = std::move(chosen);
        if (!codes_.empty()) {
            Q_EMIT dataChanged(index(0), index(rowCount() - 1), {Qt::CheckStateRole});
        }
        return true;
    }
    const std::set<std::string>& chosen() const { return chosen_; }
    std::string code(const QModelIndex& at) const {
        // An invalid or outdated index gives an empty code, which the toggle handler takes as
        // nothing to do.
        return at.isValid() && at.row() < rowCount() ? codes_[static_cast<std::size_t>(at.row())]
                                                     : std::string();
    }
    // Finds shown rows only: a chosen language hidden by the search gives an invalid index.
    QModelIndex find(const std::string& code) const {
        const auto at = std::find(codes_.begin(), codes_.end(), code);
        return at == codes_.end() ? QModelIndex() : index(static_cast<int>(at - codes_.begin()));
    }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        // A flat list: rows have no children, so a valid parent must answer 0.
        return parent.isValid() ? 0 : static_cast<int>(codes_.size());
    }
    QVariant data(const QModelIndex& at, int role) const override {
        if (!at.isValid() || at.row() >= rowCount()) return {};
        const std::string& code = codes_[static_cast<std::size_t>(at.row())];
        switch (role) {
            case Qt::DisplayRole:
            case Qt::AccessibleTextRole: {
                const auto text = texts_.find(code);
                // A code without a prepared text is shown as the code itself.
                return text == texts_.end() ? QString::fromStdString(code) : text->second;
            }
            case Qt::CheckStateRole:
                return chosen_.count(code) != 0 ? Qt::Checked : Qt::Unchecked;
            case Qt::UserRole:
                return QString::fromStdString(code);
            default:
                return {};
        }
    }
    Qt::ItemFlags flags(const QModelIndex& at) const override {
        if (!at.isValid()) return Qt::NoItemFlags;
        // Checkable here only makes the state known to the view and to screen readers. The class
        // does not override setData, so a check attempted by the view itself changes nothing.
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable |
               Qt::ItemNeverHasChildren;
    }

private:
    std::map<std::string, QString> texts_;
    // Row n stands for codes_[n]; find(), code() and data() all depend on this order.
    std::vector<std::string> codes_;
    std::set<std::string> chosen_;
};

LanguageSettingsView::LanguageSettingsView(PreferencesBinding preferences,
                                           std::shared_ptr<MainQueue> queue, QWidget* parent)
    : QWidget(parent),
      list_(std::make_unique<LanguageSettingsModel>(std::move(preferences), programLocale(),
                                                    std::move(queue))) {
    setObjectName(QStringLiteral("lang.title"));
    setWindowTitle(veltanText("lang.title"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 0);
    outer->setSpacing(8);

    // The first section: the title with its info button, the note.
    auto* heading = new QHBoxLayout;
    // One line, as the other pages' headings: a wrapping label beside the stretch was given
    // the narrowest width that held it and broke a two-word title in two.
    auto* title = new QLabel(veltanText("lang.title"), this);
    title->setTextFormat(Qt::PlainText);
    textstyle::style(title, textstyle::kHeadlineScale, true);
    title->setObjectName(QStringLiteral("lang.heading"));
    heading->addWidget(title);
    heading->addWidget(new VeltanInfoButton("language", this), 0, Qt::AlignVCenter);
    heading->addStretch(1);
    outer->addLayout(heading);
    note_ = textstyle::secondary(veltanText("lang.multi_note"), textstyle::kCaptionScale, this);
    note_->setObjectName(QStringLiteral("lang.multi_note"));
    outer->addWidget(note_);

    search_ = new QLineEdit(this);
    search_->setPlaceholderText(veltanText("lang.search"));
    search_->setClearButtonEnabled(true);
    ScreenSymbol::name(search_, "lang.search", veltanText("lang.search"));
    outer->addWidget(search_);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // The query must be set before refresh() reads it. The notice that setQuery also sends
        // leads to a second refresh, which finds the query already shown and leaves the rows
        // alone.
        list_->setQuery(text.toStdString());
        // Drawn at once: the rows follow each key.
        refresh();
    });

    // The second section: the count, then the rows.
    count_ = textstyle::secondary({}, textstyle::kCaptionScale, this);
    count_->setObjectName(QStringLiteral("lang.count"));
    outer->addWidget(count_);
    // Needs list_ ready, as it reads every row text while being built.
    model_ = new Rows(*list_, this);
    auto* rows = new RowList(this);
    rows_ = rows;
    rows->setObjectName(QStringLiteral("lang.rows"));
    rows->setAccessibleName(veltanText("lang.title"));
    rows->setFrameShape(QFrame::NoFrame);
    rows->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rows->setUniformItemSizes(true);
    // Chosen rows are selected for a screen reader; a click toggles through the list instead.
    rows->setSelectionMode(QAbstractItemView::NoSelection);
    rows->setEditTriggers(QAbstractItemView::NoEditTriggers);
    rows->viewport()->setBackgroundRole(QPalette::Window);
    rows->viewport()->setCursor(Qt::PointingHandCursor);
    rows->setItemDelegate(new RowPainter(rows, rows));
    rows->setModel(model_);
    // The single way in for clicks and keys. The code is copied out first, so the toggle does not
    // depend on the index staying valid.
    rows->toggle = [this](const QModelIndex& at) {
        const std::string code = model_->code(at);
        if (!code.empty()) list_->toggle(code);
    };
    connect(rows, &QAbstractItemView::clicked, this,
            [rows](const QModelIndex& at) { rows->toggle(at); });
    outer->addWidget(rows, 1);

    // Subscribed last, when the labels, the model and the view that refresh() touches all exist.
    changes_ = list_->observeChanges([this] { refresh(); });
}

LanguageSettingsView::~LanguageSettingsView() {
    // The box is a child of the window, not of this view, so inside a larger window it would
    // outlast the page without this.
    if (alert_) alert_->deleteLater();
}

// Null again once the box is deleted, as alert_ is a guarded pointer.
QMessageBox* LanguageSettingsView::limitAlert() const { return alert_.data(); }

QModelIndex LanguageSettingsView::row(const std::string& code) const { return model_->find(code); }

void LanguageSettingsView::refresh() {
    note_->setVisible(list_->showsMultiNote());
    const std::vector<std::string> chosen = list_->selected();
    // shownCount_ starts at the largest size_t, which no real count reaches, so the first refresh
    // writes the text even when nothing is chosen.
    if (shownCount_ != chosen.size()) {
        shownCount_ = chosen.size();
        count_->setText(QString::fromStdString(
            l10n::textFormat("lang.count", l10n::kAppTable,
                             {static_cast<long long>(chosen.size()),
                              static_cast<long long>(LanguageSettingsModel::kLimit)})));
    }
    // Only a changed search refills the rows: one reset of one view, no widget shown or hidden.
    bool reselect = model_->choose(std::set<std::string>(chosen.begin(), chosen.end()));
    // Before the first filling, query and shownQuery_ are both empty and compare equal; filtered_
    // makes sure that the rows are filled all the same.
    if (!filtered_ || list_->query() != shownQuery_) {
        filtered_ = true;
        shownQuery_ = list_->query();
        model_->show(list_->rows());
        // Set even if the choice is the same as before, because the reset has just cleared the
        // selection.
        reselect = true;
    }
    if (reselect) {
        QItemSelection picked;
        for (const std::string& code : model_->chosen()) {
            const QModelIndex at = model_->find(code);
            // Chosen languages that the search hides are skipped here but stay chosen; they are
            // selected again when a later search shows them.
            if (at.isValid()) picked.select(at, at);
        }
        // A reset already left nothing selected.
        if (!picked.isEmpty() || rows_->selectionModel()->hasSelection()) {
            // NoSelection holds back the user's selecting only, so this call still works. An empty
            // selection gets here when the last selected row has to be cleared.
            rows_->selectionModel()->select(picked, QItemSelectionModel::ClearAndSelect);
        }
    }

    // The notice stays set while the box is open, and other changes may refresh meanwhile; the
    // second test keeps them from opening another box.
    if (list_->limitNotice() && !alert_) {
        auto* box = new QMessageBox(QMessageBox::Information, veltanText("lang.limit"),
                                    veltanText("lang.limit"), QMessageBox::NoButton, window());
        box->setObjectName(QStringLiteral("lang.limit"));
        box->setAccessibleName(veltanText("lang.limit"));
        box->setWindowModality(Qt::WindowModal);
        // Deleting the box on close empties alert_, which lets the next limit notice open a new
        // one.
        box->setAttribute(Qt::WA_DeleteOnClose);
        QPushButton* ok = box->addButton(defaultText("OK"), QMessageBox::RejectRole);
        ScreenSymbol::name(ok, "OK", defaultText("OK"));
        LanguageSettingsModel* list = list_.get();
        // finished comes however the box is closed, so the notice is cleared by Escape as well as
        // by the button. With this view as context, the connection ends when the view does.
        connect(box, &QMessageBox::finished, this, [list] { list->dismissLimitNotice(); });
        alert_ = box;
        // Returns at once instead of waiting for an answer, so refresh() can end while the box is
        // up.
        box->open();
    }
}

}  // namespace dovra
