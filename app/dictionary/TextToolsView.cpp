/*
 * Draws the snippets and templates screen and its two editor sheets from the state in
 * TextToolsModel. Input goes one way, from widget signals to model setters and actions; the
 * model's change notice then leads to TextToolsView::refresh, which rebuilds the rows that differ
 * and lets followDraft match each sheet to the open draft. A sheet belongs to one draft id and
 * ignores any other. The base sheet builds and fills the widgets, while its two subclasses connect
 * them to their own draft.
 */
#include "dictionary/TextToolsView.hpp"

#include "ui/ScreenPalette.hpp"

#include "ui/DraftSheet.hpp"

#include "dictionary/TextToolsModel.hpp"
#include "foundation/Localization.hpp"
#include "help/VeltanInfoButton.hpp"
#include "ui/ScreenSymbol.hpp"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <utility>

namespace dovra {

namespace {

// Two string tables are in use: the action texts come from this default table, the screen's own
// texts from the one veltanText reads.
QString appText(const char* key) {
    return QString::fromStdString(l10n::text(key, l10n::kAppDefaultTable));
}
QString veltanText(const char* key) {
    return QString::fromStdString(l10n::text(key, l10n::kAppTable));
}
QString qs(const std::string& text) { return QString::fromStdString(text); }

// Scales the font the widget has now, so 10 points at 0.85 become 8.5, and a second call would
// shrink it again. The font must be sized in points, because Qt reports -1 for one sized in
// pixels.
void smaller(QWidget* widget, double factor) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * factor);
    widget->setFont(font);
}

// A footnote-sized orange line for a failure text; hidden while there is none.
QLabel* failureLine(const char* objectName, QWidget* parent) {
    QLabel* label = ScreenSymbol::plainText({}, parent);
    label->setObjectName(QLatin1String(objectName));
    label->setWordWrap(true);
    label->setPalette(screenpalette::withText(label->palette(), screenpalette::Tone::warning));
    smaller(label, 0.85);
    // An explicit hide lasts when the parent is shown, so the line stays away until showFailure
    // makes it visible.
    label->hide();
    return label;
}

void showFailure(QLabel* label, const std::optional<std::string>& text) {
    label->setText(text ? qs(*text) : QString());
    // The accessible name follows the text, so a screen reader gets the current failure and not an
    // earlier one.
    label->setAccessibleName(label->text());
    label->setVisible(text.has_value());
}

// A row's button that opens its entry; its context menu and the Delete key delete it, as a
// swipe does on a touch list.
class EntryButton final : public QPushButton {
public:
    EntryButton(std::function<void()> remove, QWidget* parent)
        : QPushButton(parent), remove_(std::move(remove)) {
        setFlat(true);
        // Push buttons inside a dialog are auto-default in Qt; without this, Enter could press a
        // row if the screen sits in one.
        setAutoDefault(false);
        setContextMenuPolicy(Qt::CustomContextMenu);
        connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
            auto* menu = new QMenu(this);
            // Each request makes a new menu, which has to delete itself on closing or they would
            // pile up on the button.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->setObjectName(QStringLiteral("text.row.menu"));
            QAction* remove =
                menu->addAction(ScreenSymbol::icon("trash", this), appText("action.delete"));
            remove->setObjectName(QStringLiteral("action.delete"));
            // Queued: the row (and this menu's parent) goes away with the deletion.
            connect(
                remove, &QAction::triggered, this, [this] { requestRemove(); },
                Qt::QueuedConnection);
            // The position arrives in the button's coordinates while popup wants screen
            // coordinates. Unlike exec, popup returns at once, so no nested event loop runs inside
            // the row.
            menu->popup(mapToGlobal(at));
        });
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Only a bare Delete removes the entry; with a modifier, or for another key, the press
        // goes to QPushButton, which keeps Space working.
        if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier) {
            requestRemove();
            return;
        }
        QPushButton::keyPressEvent(event);
    }

private:
    void requestRemove() {
        // Calling an empty std::function would throw.
        if (remove_) remove_();
    }

    std::function<void()> remove_;
};

// The texts of a row, laid on its button, letting clicks through to it.
void stackTexts(QPushButton* button, const std::string& primary, const std::string* secondary) {
    auto* texts = new QVBoxLayout(button);
    texts->setContentsMargins(6, 4, 6, 4);
    texts->setSpacing(2);
    texts->addWidget(ScreenSymbol::plainText(qs(primary), button));
    // Without a secondary text the row has a single line; templates use it that way.
    if (secondary) {
        QLabel* caption = ScreenSymbol::plainText(qs(*secondary), button);
        caption->setForegroundRole(QPalette::PlaceholderText);
        smaller(caption, 0.85);
        texts->addWidget(caption);
    }
    // The labels lie on top of the button and would otherwise be what the mouse hits. The loop
    // runs after both have been added, so it reaches the caption too.
    for (QLabel* label : button->findChildren<QLabel*>()) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // QPushButton works out its size from its own text and icon, which are empty here, and ignores
    // a layout set on it. Without this minimum the stacked texts could be cut off.
    button->setMinimumHeight(texts->sizeHint().height());
}

QWidget* sectionHeader(const char* titleKey, const char* topic, QWidget* parent) {
    auto* header = new QWidget(parent);
    auto* line = new QHBoxLayout(header);
    line->setContentsMargins(0, 8, 0, 2);
    auto* title = new QLabel(veltanText(titleKey), header);
    // The key serves both as the lookup key for the title and as the name handed to ScreenSymbol.
    ScreenSymbol::name(title, titleKey, title->text());
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    line->addWidget(title);
    line->addWidget(new VeltanInfoButton(topic, header));
    line->addStretch(1);
    return header;
}

void clearRows(QVBoxLayout* rows) {
    // takeAt hands over the layout item, so it is deleted here, but that does not delete its
    // widget. The widget goes by deleteLater because a rebuild may happen while one of its own
    // handlers is still running.
    while (rows->count() > 0) {
        QLayoutItem* item = rows->takeAt(0);
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
}

}  // namespace

// --- editors ------------------------------------------------------------------------------------

TextEditorSheet::TextEditorSheet(std::shared_ptr<TextToolsModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {}

// Must run first in a subclass constructor, since it creates the widgets that the connections and
// refresh use. Without a trigger the field is not made, which is why showDraft tests for it.
void TextEditorSheet::build(const std::string& draftID, const QString& title, bool trigger,
                            const QString& bodyHeader, int bodyHeight) {
    draftID_ = draftID;
    setWindowTitle(title);
    setAccessibleName(title);
    // Blocks the window the sheet belongs to, while other windows of the program stay usable.
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    name_ = new QLineEdit(this);
    ScreenSymbol::name(name_, "text.name", veltanText("text.name"));
    name_->setPlaceholderText(veltanText("text.name"));
    form->addRow(veltanText("text.name"), name_);
    if (trigger) {
        trigger_ = new QLineEdit(this);
        ScreenSymbol::name(trigger_, "text.trigger", veltanText("text.trigger"));
        trigger_->setPlaceholderText(veltanText("text.trigger"));
        form->addRow(veltanText("text.trigger"), trigger_);
    }
    layout->addLayout(form);

    auto* header = new QLabel(bodyHeader, this);
    header->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(header);
    body_ = new QPlainTextEdit(this);
    body_->setObjectName(trigger ? QStringLiteral("text.snippet_body")
                                 : QStringLiteral("text.template_body"));
    body_->setAccessibleName(bodyHeader);
    body_->setMinimumHeight(bodyHeight);
    // Tab moves on to the next control; by default the text box would take it as a character.
    body_->setTabChangesFocus(true);
    // Ties the header to the text box, as a form row does for the fields above.
    header->setBuddy(body_);
    layout->addWidget(body_, 1);
    counter_ = ScreenSymbol::plainText({}, this);
    counter_->setObjectName(QStringLiteral("text.counter"));
    counter_->setForegroundRole(QPalette::PlaceholderText);
    smaller(counter_, 0.85);
    layout->addWidget(counter_);
    error_ = failureLine("text.error", this);
    layout->addWidget(error_);

    auto* buttons = new QDialogButtonBox(this);
    auto* cancel = ScreenSymbol::button("action.clear", appText("action.clear"), {}, this);
    save_ = ScreenSymbol::button("text.save", veltanText("text.save"), {}, this);
    // Enter in a one-line field saves; in the text box it still starts a new line.
    save_->setDefault(true);
    buttons->addButton(cancel, QDialogButtonBox::RejectRole);
    // The role only places the button. The box's accepted signal is not connected, so pressing
    // Save does not close the sheet: it has to stay open for a refusal.
    buttons->addButton(save_, QDialogButtonBox::AcceptRole);
    layout->addWidget(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TextEditorSheet::showDraft(const std::string& name, const std::string* trigger,
                                const std::string& body, std::size_t limit,
                                const std::optional<std::string>& error, bool saving) {
    // Written only when they differ, so the cursor never moves under the user.
    if (name_->text() != qs(name)) name_->setText(qs(name));
    // The template sheet passes null here, as it has no trigger.
    if (trigger && trigger_ && trigger_->text() != qs(*trigger)) trigger_->setText(qs(*trigger));
    // Unlike QLineEdit's textEdited, this box's textChanged also fires for text set by the
    // program. The echo reaches the model's setter, which finds equal text and stops there.
    if (body_->toPlainText() != qs(body)) body_->setPlainText(qs(body));
    // Counts the draft's text and not the box's, so the number belongs to what a save would send.
    counter_->setText(qs(TextToolsModel::counterText(body, limit)));
    counter_->setAccessibleName(counter_->text());
    showFailure(error_, error);
    // Matches beginSave, which refuses a draft that is already saving.
    save_->setEnabled(!saving);
}

SnippetEditor::SnippetEditor(std::shared_ptr<TextToolsModel> model, QWidget* parent)
    : TextEditorSheet(std::move(model), parent) {
    // The model must have an open snippet draft when the sheet is made; refresh makes sure of it
    // by building a sheet only for a draft's id.
    const SnippetDraft& draft = *model_->snippetEditor();
    const char* title = draft.snippetID ? "text.edit_snippet" : "text.add_snippet";
    setObjectName(QLatin1String(title));
    build(draft.id, veltanText(title), true, veltanText("text.snippet_body"), 140);
    // textEdited reports only what the user types, so filling the field from refresh does not come
    // back to the model.
    connect(name_, &QLineEdit::textEdited,
            [this](const QString& text) { model_->setSnippetName(text.toStdString()); });
    connect(trigger_, &QLineEdit::textEdited,
            [this](const QString& text) { model_->setSnippetTrigger(text.toStdString()); });
    connect(body_, &QPlainTextEdit::textChanged,
            [this] { model_->setSnippetText(body_->toPlainText().toStdString()); });
    connect(save_, &QPushButton::clicked, this, [this] { model_->saveSnippet(); });
    // Fills the fields from the draft at once, without waiting for the model's next notice.
    refresh();
}

void SnippetEditor::refresh() {
    const auto& draft = model_->snippetEditor();
    // The draft may be gone, or a newer one may be open that belongs to another sheet. This sheet
    // then keeps what it shows.
    if (!draft || draft->id != draftID_) return;
    showDraft(draft->name, &draft->trigger, draft->text, CustomTextStore::maxSnippetTextLength,
              draft->error, draft->saving);
}

TemplateEditor::TemplateEditor(std::shared_ptr<TextToolsModel> model, QWidget* parent)
    : TextEditorSheet(std::move(model), parent) {
    // As with the snippet sheet, the draft must be open already, and its templateID decides
    // between the edit and the add title.
    const TemplateDraft& draft = *model_->templateEditor();
    const char* title = draft.templateID ? "text.edit_template" : "text.add_template";
    setObjectName(QLatin1String(title));
    // No trigger field is built here, so trigger_ is not connected or filled for a template.
    build(draft.id, veltanText(title), false, veltanText("text.template_body"), 160);
    connect(name_, &QLineEdit::textEdited,
            [this](const QString& text) { model_->setTemplateName(text.toStdString()); });
    connect(body_, &QPlainTextEdit::textChanged,
            [this] { model_->setTemplateText(body_->toPlainText().toStdString()); });
    connect(save_, &QPushButton::clicked, this, [this] { model_->saveTemplate(); });
    refresh();
}

void TemplateEditor::refresh() {
    const auto& draft = model_->templateEditor();
    if (!draft || draft->id != draftID_) return;
    showDraft(draft->name, nullptr, draft->text, CustomTextStore::maxTemplateTextLength,
              draft->error, draft->saving);
}

// --- the screen ---------------------------------------------------------------------------------

TextToolsView::TextToolsView(std::shared_ptr<DovraAccount> account, const ScreenContext& context,
                             QWidget* parent)
    : QWidget(parent) {
    setWindowTitle(veltanText("text.title"));
    setObjectName(QStringLiteral("text.title"));
    setAccessibleName(windowTitle());
    model_ = TextToolsModel::create(std::move(account), context);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("text.list"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 8, 16, 16);
    column->setSpacing(2);

    column->addWidget(sectionHeader("text.snippets", "snippets", content));
    snippetRows_ = new QVBoxLayout();
    snippetRows_->setSpacing(2);
    // Nesting the layout also gives it content as its parent widget, which the rebuild methods ask
    // for as the host of new rows.
    column->addLayout(snippetRows_);
    auto* addSnippet =
        ScreenSymbol::button("text.add_snippet", veltanText("text.add_snippet"), "plus", content);
    addSnippet->setFlat(true);
    column->addWidget(addSnippet, 0, Qt::AlignLeft);

    column->addWidget(sectionHeader("text.templates", "templates", content));
    templateRows_ = new QVBoxLayout();
    templateRows_->setSpacing(2);
    column->addLayout(templateRows_);
    auto* addTemplate =
        ScreenSymbol::button("text.add_template", veltanText("text.add_template"), "plus", content);
    addTemplate->setFlat(true);
    column->addWidget(addTemplate, 0, Qt::AlignLeft);

    message_ = failureLine("text.message", content);
    column->addSpacing(8);
    column->addWidget(message_);
    column->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll);

    connect(addSnippet, &QPushButton::clicked, this, [this] { model_->addSnippet(); });
    connect(addTemplate, &QPushButton::clicked, this, [this] { model_->addTemplate(); });
    // Observed before the first read starts, so that its notice cannot be missed. Rows and sheets
    // first appear through this callback.
    changes_ = model_->observeChanges([this] { refresh(); });
    model_->reload();
}

TextToolsView::~TextToolsView() {
    // Closed first, so that outcomes still on their way no longer change the model while the
    // screen goes away.
    model_->close();
    // The sheets are children of the window and not of this view, so they would outlive it if they
    // were not deleted here.
    if (snippetSheet_) delete snippetSheet_.data();
    if (templateSheet_) delete templateSheet_.data();
}

void TextToolsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Another window may have changed the texts while this screen was hidden.
    if (model_->loaded()) model_->reload();
}

void TextToolsView::refresh() {
    // Each keystroke in an editor gives a notice and ends up here. Comparing first keeps the rows,
    // and the keyboard focus in them, while the list is unchanged. Nothing has been shown before
    // the first call, so that one builds even an empty list.
    if (!shownSnippets_ || *shownSnippets_ != model_->snippets()) rebuildSnippets();
    // The selection is compared as well, because the check buttons are drawn from it: choosing
    // another template changes no list entry but must still redraw the rows.
    if (!shownTemplates_ || *shownTemplates_ != model_->templates() ||
        shownSelection_ != model_->selected()) {
        rebuildTemplates();
    }
    showFailure(message_, model_->message());

    // The callbacks below hold the model weakly, so a sheet that lives on does not keep it alive.
    std::weak_ptr<TextToolsModel> weak = model_;
    const auto& snippet = model_->snippetEditor();
    // Passes the open draft's id, or none, with a way to make a sheet and a way to end the draft.
    // The sheet's parent is window(), so its modality covers the whole window and not just this
    // view.
    followDraft<SnippetEditor>(
        snippetSheet_, snippet ? std::optional(snippet->id) : std::nullopt, this,
        [this] { return new SnippetEditor(model_, window()); },
        [weak](const std::string& id) {
            auto model = weak.lock();
            // The id check keeps an old sheet that ends late from discarding a draft opened since.
            if (model && model->snippetEditor() && model->snippetEditor()->id == id) {
                model->endSnippetEdit();
            }
        });
    const auto& entry = model_->templateEditor();
    followDraft<TemplateEditor>(
        templateSheet_, entry ? std::optional(entry->id) : std::nullopt, this,
        [this] { return new TemplateEditor(model_, window()); },
        [weak](const std::string& id) {
            auto model = weak.lock();
            // The same check as for snippets: only the draft this sheet was made for may be ended.
            if (model && model->templateEditor() && model->templateEditor()->id == id) {
                model->endTemplateEdit();
            }
        });
}

void TextToolsView::rebuildSnippets() {
    clearRows(snippetRows_);
    QWidget* host = snippetRows_->parentWidget();
    for (const Snippet& snippet : model_->snippets()) {
        // Copied because the handlers outlive this loop, and the model's list may be replaced
        // while the row still exists.
        const std::string id = snippet.id;
        auto* open = new EntryButton([this, id] { model_->deleteSnippet(id); }, host);
        open->setObjectName(QStringLiteral("text.snippet"));
        // The button itself has no text, only labels laid on it, so a screen reader needs the name
        // and the trigger set here.
        open->setAccessibleName(qs(snippet.name));
        open->setAccessibleDescription(qs(snippet.trigger));
        open->setToolTip(veltanText("text.edit_snippet"));
        stackTexts(open, snippet.name, &snippet.trigger);
        connect(open, &QPushButton::clicked, this,
                [this, snippet] { model_->editSnippet(snippet); });
        snippetRows_->addWidget(open);
    }
    // Remembers what the rows were built from, for the comparison in refresh.
    shownSnippets_ = model_->snippets();
}

void TextToolsView::rebuildTemplates() {
    clearRows(templateRows_);
    QWidget* host = templateRows_->parentWidget();
    for (const WritingTemplate& entry : model_->templates()) {
        const std::string id = entry.id;
        // Opening and choosing are separate buttons side by side, so ticking a template does not
        // open its editor.
        auto* row = new QWidget(host);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 4, 0);
        auto* open = new EntryButton([this, id] { model_->deleteTemplate(id); }, row);
        open->setObjectName(QStringLiteral("text.template"));
        open->setAccessibleName(qs(entry.name));
        open->setToolTip(veltanText("text.edit_template"));
        stackTexts(open, entry.name, nullptr);
        const bool selected = model_->isSelected(id);
        // The text and icon show the current state, yet both states lead to the same
        // toggleTemplate call, which works out whether to select or to clear.
        const char* key = selected ? "text.template_in_use" : "text.use_template";
        QToolButton* check = ScreenSymbol::iconButton(
            key, veltanText(key), selected ? "checkmark.circle.fill" : "circle", row);
        // Which template the button is for, for a reader that lands on it alone.
        check->setAccessibleDescription(qs(entry.name));
        check->setIconSize(QSize(20, 20));
        // The stretch gives the entry button the spare width and keeps the check button at the
        // row's end.
        line->addWidget(open, 1);
        line->addWidget(check);
        // Captures the whole entry, so the editor opens with what this row shows even if the
        // model's list has changed since.
        connect(open, &QPushButton::clicked, this, [this, entry] { model_->editTemplate(entry); });
        connect(check, &QToolButton::clicked, this, [this, id] { model_->toggleTemplate(id); });
        templateRows_->addWidget(row);
    }
    shownTemplates_ = model_->templates();
    // Stored together with the list, since refresh compares both; a stale value here would rebuild
    // the rows at each notice.
    shownSelection_ = model_->selected();
}

}  // namespace dovra
