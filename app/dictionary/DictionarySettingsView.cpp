/*
 * Builds the dictionary screen in Qt: a search field, an add form, a scrolling list of terms, a
 * row for CSV import and export, and the sheets for editing a term and previewing an import. Input
 * goes straight into DictionaryModel or DictionaryToolsModel; the widgets then redraw in
 * refresh(), which runs on a model's change notice and compares what is shown with what the model
 * now holds. Sheets are matched to the model's state by id, so one that belongs to an earlier
 * draft or preview can be told from the current one. Callbacks that may run after a view is gone
 * hold the model weakly, and the screen closes its model in its destructor.
 */
#include "dictionary/DictionarySettingsView.hpp"

#include "ui/Confirmation.hpp"
#include "ui/DraftSheet.hpp"
#include "ui/ScreenPalette.hpp"

#include "auth/DovraAccount.hpp"
#include "dictionary/DictionaryModel.hpp"
#include "dictionary/DictionaryToolsModel.hpp"
#include "foundation/Localization.hpp"
#include "help/InfoButton.hpp"
#include "help/VeltanInfoButton.hpp"
#include "stores/DictionaryCSV.hpp"
#include "ui/FilePanel.hpp"
#include "ui/ScreenSymbol.hpp"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <utility>

namespace dovra {

namespace {

// Labels come from two string tables: this one reads the app's default table and veltanText()
// reads "Veltan". A key has to be asked of the table that holds it, so moving a string between
// tables means changing the helper at each use.
QString appText(const char* key) {
    return QString::fromStdString(l10n::text(key, l10n::kAppDefaultTable));
}
QString veltanText(const std::string& key) {
    return QString::fromStdString(l10n::text(key, "Veltan"));
}
QString qs(const std::string& text) { return QString::fromStdString(text); }

void colorLabel(QLabel* label, screenpalette::Tone tone) {
    label->setPalette(screenpalette::withText(label->palette(), tone));
}

// The result is the tail of a string key: the preview list looks up "csv.action." plus this name,
// so merge becomes "csv.action.merge". Renaming a value here needs the same change in the string
// table. The switch has no default label, which lets compilers warn when an enumerator is added;
// the return after it covers a value outside the enum.
const char* actionName(DictionaryCSV::Action action) {
    switch (action) {
        case DictionaryCSV::Action::add:
            return "add";
        case DictionaryCSV::Action::merge:
            return "merge";
        case DictionaryCSV::Action::same:
            return "same";
        case DictionaryCSV::Action::skip:
            return "skip";
    }
    return "skip";
}

// Works as actionName() does, for keys that start with "csv.reason.". A value that matches no case
// is reported as "tooLong".
const char* reasonName(DictionaryCSV::Reason reason) {
    switch (reason) {
        case DictionaryCSV::Reason::emptyTerm:
            return "emptyTerm";
        case DictionaryCSV::Reason::controlCharacter:
            return "controlCharacter";
        case DictionaryCSV::Reason::tooLong:
            return "tooLong";
        case DictionaryCSV::Reason::alreadyKnown:
            return "alreadyKnown";
        case DictionaryCSV::Reason::dictionaryFull:
            return "dictionaryFull";
    }
    return "tooLong";
}

// The tints are taken from the given widget's palette at the time of the call, so an icon already
// drawn keeps its colour if the palette changes later. A value outside the enum gives a null icon.
QIcon actionIcon(DictionaryCSV::Action action, const QWidget* colorsFrom) {
    switch (action) {
        case DictionaryCSV::Action::add:
            return ScreenSymbol::drawnIcon(
                "plus.circle.fill",
                screenpalette::tone(screenpalette::Tone::positive, colorsFrom->palette()));
        case DictionaryCSV::Action::merge:
            return ScreenSymbol::drawnIcon(
                "arrow.triangle.merge",
                screenpalette::tone(screenpalette::Tone::accent, colorsFrom->palette()));
        case DictionaryCSV::Action::same:
            return ScreenSymbol::drawnIcon("equal.circle",
                                           colorsFrom->palette().color(QPalette::PlaceholderText));
        case DictionaryCSV::Action::skip:
            return ScreenSymbol::drawnIcon(
                "xmark.circle",
                screenpalette::tone(screenpalette::Tone::warning, colorsFrom->palette()));
    }
    return {};
}

}  // namespace

// --- edit sheet ---------------------------------------------------------------------------------

DictionaryEditSheet::DictionaryEditSheet(std::shared_ptr<DictionaryModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    // A draft must be open when the sheet is made: editing() is dereferenced without a check,
    // which is undefined on an empty optional.
    const DictionaryModel::EditDraft& draft = *model_->editing();
    // Each opening gets a new id, so this tells the sheet's own draft from a later one even when
    // both edit the same term.
    draftID_ = draft.id;
    setWindowTitle(veltanText("dict.edit"));
    setObjectName(QStringLiteral("dict.edit"));
    setAccessibleName(veltanText("dict.edit"));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(360, 200);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    word_ = new QLineEdit(qs(draft.word), this);
    ScreenSymbol::name(word_, "settings.dictionary.term", appText("settings.dictionary.term"));
    word_->setPlaceholderText(appText("settings.dictionary.term"));
    aliases_ = new QLineEdit(qs(draft.aliases), this);
    ScreenSymbol::name(aliases_, "settings.dictionary.aliases",
                       appText("settings.dictionary.aliases"));
    aliases_->setPlaceholderText(appText("settings.dictionary.aliases"));
    form->addRow(appText("settings.dictionary.term"), word_);
    form->addRow(appText("settings.dictionary.aliases"), aliases_);
    layout->addLayout(form);
    error_ = ScreenSymbol::plainText({}, this);
    error_->setObjectName(QStringLiteral("dict.edit.error"));
    error_->setWordWrap(true);
    colorLabel(error_, screenpalette::Tone::warning);
    error_->hide();
    layout->addWidget(error_);
    layout->addStretch(1);
    auto* buttons = new QDialogButtonBox(this);
    auto* cancel = ScreenSymbol::button("action.clear", appText("action.clear"), {}, this);
    save_ = ScreenSymbol::button("text.save", veltanText("text.save"), {}, this);
    save_->setDefault(true);
    buttons->addButton(cancel, QDialogButtonBox::RejectRole);
    buttons->addButton(save_, QDialogButtonBox::AcceptRole);
    layout->addWidget(buttons);
    // The draft in the model follows each keystroke, so saveEdit() needs no text from the sheet.
    // The lambda has no context object; the connection ends with the field, which is a child of
    // this sheet.
    connect(word_, &QLineEdit::textEdited,
            [this](const QString& text) { model_->setEditWord(text.toStdString()); });
    connect(aliases_, &QLineEdit::textEdited,
            [this](const QString& text) { model_->setEditAliases(text.toStdString()); });
    // Cancelling just rejects the dialog. The draft in the model is ended by the callback that the
    // screen's refresh() hands to followDraft, not from here.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Saving keeps the sheet open until the model closes the draft.
    connect(save_, &QPushButton::clicked, this, [this] { model_->saveEdit(); });
    refresh();
}

// Redraws the error and the Save button from the draft. With the draft gone or replaced by
// another, the sheet keeps its last state instead of showing a stranger's error. The two text
// fields are left alone, since they are filled once in the constructor and typing flows from them
// to the model.
void DictionaryEditSheet::refresh() {
    const auto& draft = model_->editing();
    if (!draft || draft->id != draftID_) return;
    error_->setText(draft->error ? qs(*draft->error) : QString());
    error_->setVisible(draft->error.has_value());
    // Save is off while a save is running, so a second click cannot ask for another one; it comes
    // back if the draft stays open with an error.
    save_->setEnabled(!draft->saving);
}

// --- preview sheet ------------------------------------------------------------------------------

ImportPreviewSheet::ImportPreviewSheet(std::shared_ptr<DictionaryToolsModel> model, QWidget* parent)
    : QDialog(parent) {
    // A preview must be present when the sheet is made, as it is read without a check. The
    // reference is used during construction alone: the sheet is a still picture of one preview,
    // and a new preview gets a new sheet by its id.
    const ImportPreview& preview = *model->preview();
    previewID_ = preview.id;
    setWindowTitle(veltanText("csv.preview"));
    setObjectName(QStringLiteral("csv.preview"));
    setAccessibleName(veltanText("csv.preview"));
    setWindowModality(Qt::WindowModal);
    resize(460, 420);
    auto* layout = new QVBoxLayout(this);
    using Action = DictionaryCSV::Action;
    // The four counts are passed in the order add, merge, same, skip, and the translated
    // "csv.summary" text has to expect them in that order.
    auto* summary =
        new QLabel(qs(l10n::textFormat("csv.summary", "Veltan",
                                       {static_cast<long long>(preview.count(Action::add)),
                                        static_cast<long long>(preview.count(Action::merge)),
                                        static_cast<long long>(preview.count(Action::same)),
                                        static_cast<long long>(preview.count(Action::skip))})),
                   this);
    summary->setTextFormat(Qt::PlainText);
    ScreenSymbol::name(summary, "csv.summary", summary->text());
    layout->addWidget(summary);

    auto* rows = new QTreeWidget(this);
    rows->setObjectName(QStringLiteral("csv.rows"));
    rows->setAccessibleName(veltanText("csv.preview"));
    rows->setColumnCount(2);
    rows->setHeaderHidden(true);
    rows->setRootIsDecorated(false);
    rows->setIconSize(QSize(22, 22));
    // Caps the rows that are built, and also keeps the index below within the plan when the plan
    // is shorter than the cap. What is left over is given as a number under the list.
    const std::size_t listed = std::min(preview.plan.size(), ImportPreview::listedRows);
    // Four drawings serve every row: drawing one per row made a long preview slow to open.
    std::map<DictionaryCSV::Action, QIcon> icons;
    // Each action used by a row must be in this list. The lookup in the loop uses operator[],
    // which would quietly insert a null icon for one that is missing.
    for (Action action : {Action::add, Action::merge, Action::same, Action::skip}) {
        icons[action] = actionIcon(action, this);
    }
    // The items have no owner until addTopLevelItems() gives them to the tree.
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(listed));
    for (std::size_t i = 0; i < listed; ++i) {
        const DictionaryCSV::Planned& planned = preview.plan[i];
        // An empty term gets a dash so the row is still readable, and a reason goes on a second
        // line. A row with no term and the reason emptyTerm reads "—", then the text of
        // "csv.reason.emptyTerm".
        QString label = planned.row.term.empty() ? QStringLiteral("—") : qs(planned.row.term);
        if (planned.reason) {
            label += QLatin1Char('\n') +
                     veltanText(std::string("csv.reason.") + reasonName(*planned.reason));
        }
        auto* item = new QTreeWidgetItem();
        item->setIcon(0, icons[planned.action]);
        item->setText(0, label);
        item->setText(1, veltanText(std::string("csv.action.") + actionName(planned.action)));
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        items.append(item);
    }
    // Handed over at once: the view lays out once, not once per row.
    rows->addTopLevelItems(items);
    rows->resizeColumnToContents(1);
    // By default the header stretches its last column, which would hand the spare width to the
    // action names. With that off, column 1 keeps the width just measured and column 0 takes the
    // rest.
    rows->header()->setStretchLastSection(false);
    rows->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    layout->addWidget(rows, 1);
    if (preview.unlisted() > 0) {
        auto* more = new QLabel(qs(l10n::textFormat("csv.more", "Veltan",
                                                    {static_cast<long long>(preview.unlisted())})),
                                this);
        ScreenSymbol::name(more, "csv.more", more->text());
        layout->addWidget(more);
    }
    auto* buttons = new QDialogButtonBox(this);
    auto* cancel = ScreenSymbol::button("action.clear", appText("action.clear"), {}, this);
    auto* apply = ScreenSymbol::button("csv.apply", veltanText("csv.apply"), {}, this);
    apply->setEnabled(preview.canApply());
    apply->setDefault(true);
    buttons->addButton(cancel, QDialogButtonBox::RejectRole);
    buttons->addButton(apply, QDialogButtonBox::AcceptRole);
    layout->addWidget(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The handlers hold the model weakly, so an open sheet does not keep it alive; once it is
    // gone, the buttons just close the sheet.
    std::weak_ptr<DictionaryToolsModel> weak = model;
    connect(apply, &QPushButton::clicked, this, [this, weak] {
        // apply() has to come before accept(): accept() emits finished, whose handler calls
        // closePreview(), and in the other order the preview would be closed before it was
        // applied.
        if (auto tools = weak.lock()) tools->apply();
        accept();
    });
    // Apply, Cancel, Escape and the window's close button all end in finished, so the model hears
    // of the closing in one place. It also fires when the tools row closes the sheet because the
    // preview is already gone, so closePreview() can be called with none present.
    connect(this, &QDialog::finished, this, [weak] {
        if (auto tools = weak.lock()) tools->closePreview();
    });
}

// --- tools row ----------------------------------------------------------------------------------

DictionaryToolsView::DictionaryToolsView(std::shared_ptr<DictionaryToolsModel> model,
                                         QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout();
    auto* importButton =
        ScreenSymbol::button("csv.import", veltanText("csv.import"), "square.and.arrow.down", this);
    importButton->setFlat(true);
    export_ =
        ScreenSymbol::button("csv.export", veltanText("csv.export"), "square.and.arrow.up", this);
    export_->setFlat(true);
    row->addWidget(importButton);
    row->addStretch(1);
    row->addWidget(export_);
    row->addWidget(new VeltanInfoButton("csv", this));
    column->addLayout(row);
    message_ = ScreenSymbol::plainText({}, this);
    message_->setObjectName(QStringLiteral("csv.message"));
    message_->setWordWrap(true);
    message_->setForegroundRole(QPalette::PlaceholderText);
    message_->hide();
    column->addWidget(message_);

    std::weak_ptr<DictionaryToolsModel> weak = model_;
    connect(importButton, &QPushButton::clicked, this, [this, weak] {
        FilePanel::Request request;
        request.title = veltanText("csv.import");
        request.filter = QStringLiteral("CSV (*.csv);;Text (*.txt)");
        // The panel answers later, perhaps after this row has been destroyed, so its callback
        // captures the weak model and not the view. Cancelling gives no path, and then nothing is
        // imported.
        FilePanel::open(window(), request, [weak](std::optional<std::filesystem::path> chosen) {
            auto tools = weak.lock();
            if (tools && chosen) tools->importFile(*chosen);
        });
    });
    connect(export_, &QPushButton::clicked, this, [this, weak] {
        FilePanel::Request request;
        request.title = veltanText("csv.export");
        request.suggestedName = QString::fromLatin1(DictionaryToolsModel::exportName);
        request.filter = QStringLiteral("CSV (*.csv)");
        request.suffix = QStringLiteral("csv");
        FilePanel::save(window(), request, [weak](std::optional<std::filesystem::path> chosen) {
            auto tools = weak.lock();
            if (tools && chosen) tools->exportTo(*chosen);
        });
    });
    // The callback uses a raw this, so the subscription is kept in a member and goes away with the
    // view. Notices report changes, not the starting state, hence the direct refresh() that
    // follows.
    changes_ = model_->observeChanges([this] { refresh(); });
    refresh();
}

void DictionaryToolsView::refresh() {
    export_->setEnabled(model_->exportEnabled());
    const auto& message = model_->message();
    message_->setText(message ? qs(*message) : QString());
    message_->setAccessibleName(message_->text());
    message_->setVisible(message.has_value());
    // Three cases matter: a preview with a new id opens a sheet, replacing an older one; the same
    // id leaves the open sheet as it is; no preview closes it. For example, going from preview "a"
    // to "b" swaps the sheet, while a changed message during "b" does not touch it.
    const auto& preview = model_->preview();
    if (preview && (!preview_ || preview_->previewID() != preview->id)) {
        // Deleting a dialog does not emit finished, so the old sheet goes without calling
        // closePreview(), which would act on the preview that has just arrived.
        if (preview_) preview_->deleteLater();
        // The parent is the whole window, not this row, so the modal sheet covers the screen. It
        // deletes itself on closing, and later refreshes rely on preview_ reading as null from
        // then on.
        preview_ = new ImportPreviewSheet(model_, window());
        preview_->setAttribute(Qt::WA_DeleteOnClose);
        preview_->open();
    } else if (!preview && preview_) {
        preview_->close();
    }
}

// --- the screen ---------------------------------------------------------------------------------

DictionarySettingsView::DictionarySettingsView(std::shared_ptr<DovraAccount> account,
                                               const ScreenContext& context, QWidget* parent)
    : QWidget(parent) {
    setWindowTitle(appText("settings.dictionary"));
    model_ = DictionaryModel::create(account, context);
    std::weak_ptr<DictionaryModel> weakModel = model_;
    // Lets the tools model have the list read again without waiting for the next poll. The weak
    // pointer keeps it from holding the dictionary model alive.
    tools_ = DictionaryToolsModel::create(account, context, [weakModel] {
        if (auto model = weakModel.lock()) model->reload();
    });

    auto* outer = new QVBoxLayout(this);
    search_ = new QLineEdit(this);
    ScreenSymbol::name(search_, "dict.search", veltanText("dict.search"));
    search_->setPlaceholderText(veltanText("dict.search"));
    search_->setClearButtonEnabled(true);
    outer->addWidget(search_);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(appText("settings.dictionary"), this);
    ScreenSymbol::name(title, "settings.dictionary", title->text());
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    header->addWidget(title);
    header->addWidget(new InfoButton(InfoTopic::dictionary, context.clock, this));
    header->addStretch(1);
    outer->addLayout(header);

    auto* addRow = new QHBoxLayout();
    term_ = new QLineEdit(this);
    ScreenSymbol::name(term_, "settings.dictionary.term", appText("settings.dictionary.term"));
    term_->setPlaceholderText(appText("settings.dictionary.term"));
    aliases_ = new QLineEdit(this);
    ScreenSymbol::name(aliases_, "settings.dictionary.aliases",
                       appText("settings.dictionary.aliases"));
    aliases_->setPlaceholderText(appText("settings.dictionary.aliases"));
    add_ = ScreenSymbol::button("settings.dictionary.add", appText("settings.dictionary.add"), {},
                                this);
    // The button keeps its own width and the fields share the remainder 2 to 3: of 500 pixels,
    // about 200 go to the term and 300 to the aliases.
    addRow->addWidget(term_, 2);
    addRow->addWidget(aliases_, 3);
    addRow->addWidget(add_);
    outer->addLayout(addRow);
    error_ = ScreenSymbol::plainText({}, this);
    error_->setObjectName(QStringLiteral("settings.dictionary.error"));
    error_->setWordWrap(true);
    colorLabel(error_, screenpalette::Tone::destructive);
    error_->hide();
    outer->addWidget(error_);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("dict.rows"));
    scroll->setWidgetResizable(true);
    auto* rowsHost = new QWidget(scroll);
    rows_ = new QVBoxLayout(rowsHost);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(2);
    // The stretch pushes the rows to the top when they do not fill the area. rebuildRows() counts
    // on it staying the last item of this layout.
    rows_->addStretch(1);
    scroll->setWidget(rowsHost);
    outer->addWidget(scroll, 1);
    outer->addWidget(new DictionaryToolsView(tools_, this));

    // textEdited fires for typing but not for setText(), so when refresh() writes the model's text
    // into a field, it is not sent back to the model as a new edit. The same holds for the two
    // fields of the add form.
    connect(search_, &QLineEdit::textEdited,
            [this](const QString& text) { model_->setQuery(text.toStdString()); });
    connect(term_, &QLineEdit::textEdited,
            [this](const QString& text) { model_->setTerm(text.toStdString()); });
    connect(aliases_, &QLineEdit::textEdited,
            [this](const QString& text) { model_->setAliases(text.toStdString()); });
    connect(add_, &QPushButton::clicked, this, [this] { model_->add(); });

    // Observing comes before start(), so the outcome of the first read is not missed. The
    // refresh() at the end draws the state the model has before that read returns.
    changes_ = model_->observeChanges([this] { refresh(); });
    model_->start();
    refresh();
}

void DictionarySettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shown again (a section switched back, a screen popped): read at once, not at the next
    // poll.
    if (model_->loaded()) model_->reload();
}

// The model is closed first, which ends its polling. The edit sheet and the confirmation are
// children of the window, not of this view, so Qt would leave them on screen; they are deleted
// here unless they are already gone.
DictionarySettingsView::~DictionarySettingsView() {
    model_->close();
    if (sheet_) delete sheet_.data();
    if (confirmation_) delete confirmation_.data();
}

// The maker captures nothing, so it can be kept and called at any time. The new screen belongs to
// the parent widget passed in.
SectionScreens::ScreenMaker DictionarySettingsView::maker() {
    return [](QWidget* parent, const std::shared_ptr<DovraAccount>& account,
              const ScreenContext& context) -> QWidget* {
        return new DictionarySettingsView(account, context, parent);
    };
}

// Runs on each change notice, whatever changed, so each step has to be harmless when repeated:
// rows are rebuilt on a difference, and sheets open when none is up for the current state.
void DictionarySettingsView::refresh() {
    // Fields the user types in are only written when the model's text differs, so a reload
    // never moves the cursor.
    auto sync = [](QLineEdit* field, const std::string& text) {
        const QString value = qs(text);
        if (field->text() != value) field->setText(value);
    };
    sync(term_, model_->term());
    sync(aliases_, model_->aliases());
    sync(search_, model_->query());
    add_->setEnabled(model_->canAdd());
    const auto& error = model_->error();
    error_->setText(error ? qs(*error) : QString());
    error_->setAccessibleName(error_->text());
    error_->setVisible(error.has_value());
    // Takes the full list, not the filtered one, so a search without hits does not make the
    // dictionary look empty to the tools.
    tools_->setHasTerms(!model_->terms().empty());

    // shownRows_ has no value until the first build, so even an empty list is built once. After
    // that, a poll that brings equal terms leaves the row widgets in place, along with their
    // keyboard focus.
    std::vector<DictionaryTerm> shown = model_->filteredTerms();
    if (!shownRows_ || *shownRows_ != shown) rebuildRows(shown);

    const auto& draft = model_->editing();
    std::weak_ptr<DictionaryModel> weak = model_;
    followDraft<DictionaryEditSheet>(
        sheet_, draft ? std::optional(draft->id) : std::nullopt, this,
        [this] { return new DictionaryEditSheet(model_, window()); },
        [weak](const std::string& id) {
            // The id check keeps a late closing from ending the wrong draft: if the sheet for
            // draft "a" reports after draft "b" has opened, the ids differ and "b" stays open.
            auto model = weak.lock();
            if (model && model->editing() && model->editing()->id == id) model->endEdit();
        });

    const auto& deleting = model_->deleting();
    // The question stays up over many notices, and the check on confirmation_ keeps each of them
    // from opening another.
    if (deleting && !confirmation_) {
        Confirmation question;
        question.name = "dict.delete.confirm";
        question.title = veltanText("dict.delete.confirm");
        question.detail = qs(deleting->term);
        question.choices = {{"action.delete", appText("action.delete"), true}};
        question.cancel = Confirmation::cancelChoice();
        std::weak_ptr<DictionaryModel> weak = model_;
        confirmation_ = openConfirmation(window(), question, [weak](int picked) {
            auto model = weak.lock();
            if (!model) return;
            // picked is the index into choices, where delete is the single entry at 0. Any other
            // number counts as cancelling, so an added choice needs its own branch here.
            if (picked == 0) {
                model->confirmDelete();
            } else {
                model->cancelDelete();
            }
        });
    }
}

// Replaces all the rows: it empties the layout down to the trailing stretch, then inserts one row
// per term in the given order.
void DictionarySettingsView::rebuildRows(const std::vector<DictionaryTerm>& shown) {
    while (rows_->count() > 1) {
        // takeAt() hands over the layout item, which must be deleted here, but not the widget
        // inside it. deleteLater() leaves that widget alive until control is back in the event
        // loop, so a row whose click is still being handled is not destroyed under it.
        QLayoutItem* item = rows_->takeAt(0);
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    int index = 0;
    for (const DictionaryTerm& term : shown) {
        auto* row = new QWidget();
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(4, 2, 4, 2);
        auto* open = new QPushButton(row);
        open->setFlat(true);
        open->setObjectName(QStringLiteral("dict.row"));
        open->setAccessibleName(qs(term.term));
        open->setAccessibleDescription(veltanText("dict.edit"));
        open->setToolTip(veltanText("dict.edit"));
        auto* texts = new QVBoxLayout(open);
        texts->setContentsMargins(6, 4, 6, 4);
        texts->setSpacing(3);
        texts->addWidget(ScreenSymbol::plainText(qs(term.term), open));
        if (!term.aliases.empty()) {
            QLabel* aliases = ScreenSymbol::plainText(qs(term.aliases), open);
            aliases->setForegroundRole(QPalette::PlaceholderText);
            QFont small = aliases->font();
            // Scaled from the label's own font, so it follows the system size: 10 points become
            // 8.5.
            small.setPointSizeF(small.pointSizeF() * 0.85);
            aliases->setFont(small);
            texts->addWidget(aliases);
        }
        // The labels lie on top of the button and would receive the clicks meant for it; letting
        // the mouse through makes the whole row clickable.
        for (QLabel* label : open->findChildren<QLabel*>()) {
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        // A push button works out its size from its own text and icon, both empty here, and
        // ignores the labels in its layout. The height is therefore taken from the layout, after
        // the labels have been added.
        open->setMinimumHeight(texts->sizeHint().height());
        auto* remove =
            ScreenSymbol::iconButton("action.delete", appText("action.delete"), "trash", row);
        line->addWidget(open, 1);
        line->addWidget(remove);
        // term is captured by value, since the list it comes from does not outlive the refresh. A
        // click thus passes on the term as this row showed it.
        connect(open, &QPushButton::clicked, this, [this, term] { model_->beginEdit(term); });
        connect(remove, &QToolButton::clicked, this, [this, term] { model_->beginDelete(term); });
        // Inserting by index keeps the rows ahead of the stretch: three terms go to 0, 1 and 2,
        // and the stretch ends up at 3. The layout also gives the row its parent.
        rows_->insertWidget(index++, row);
    }
    // Must match the rows just built, because refresh() compares against it to decide whether to
    // build again.
    shownRows_ = shown;
}

}  // namespace dovra
