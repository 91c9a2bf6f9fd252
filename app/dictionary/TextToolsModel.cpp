/*
 * Keeps the lists, the open editor drafts and the last refusal for the snippets and templates
 * screen. User actions start a flow that calls the store in the pool, takes the outcome on the
 * main thread and then reads the lists again through reloadFlow, the one place where the lists are
 * replaced. The two editors share templates that work on whichever draft they are given, and a
 * draft's id ties a running save to the sheet it came from. Once close has run, no new flow starts
 * and late outcomes are dropped.
 */
#include "dictionary/TextToolsModel.hpp"

#include "auth/DovraAccount.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/PoolCall.hpp"
#include "foundation/Text.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "ui/UserMessage.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace dovra {

std::shared_ptr<TextToolsModel> TextToolsModel::create(std::shared_ptr<DovraAccount> account,
                                                       ScreenContext context) {
    return std::shared_ptr<TextToolsModel>(
        new TextToolsModel(std::move(account), std::move(context)));
}

TextToolsModel::TextToolsModel(std::shared_ptr<DovraAccount> account, ScreenContext context)
    : account_(std::move(account)), context_(std::move(context)) {}

TextToolsModel::~TextToolsModel() = default;

Subscription TextToolsModel::observeChanges(std::function<void()> onChange) {
    return changes_.observe(std::move(onChange));
}

void TextToolsModel::noteChange() { changes_.note(); }

// Gives no notice itself: beginSave has noted the saving state before a save starts, and the flows
// note what they change.
void TextToolsModel::startWork(Task<void> flow) { work_.start(*context_.queue, std::move(flow)); }

bool TextToolsModel::isBusy() const {
    // The saving flag covers a draft from beginSave until its store call returns. Reloads go
    // through work_ as well, so they count as busy too.
    const bool editorSaving =
        (snippetEditor_ && snippetEditor_->saving) || (templateEditor_ && templateEditor_->saving);
    return editorSaving || work_.isBusy();
}

void TextToolsModel::close() {
    if (closed_) return;
    // Set before the cancellation, so that a flow which resumes because of it already finds the
    // model closed. A second call does nothing.
    closed_ = true;
    work_.cancelAll();
}

std::string TextToolsModel::counterText(std::string_view text, std::size_t limit) {
    // Counts scalars, not bytes: "né" takes three bytes in UTF-8 but counts as 2, so a limit of 10
    // gives the values 2 and 10.
    return l10n::textFormat(
        "text.counter", l10n::kAppTable,
        {static_cast<long long>(scalarCount(text)), static_cast<long long>(limit)});
}

// --- reading ------------------------------------------------------------------------------------

void TextToolsModel::reload() {
    if (closed_) return;
    startWork(reloadFlow());
}

Task<void> TextToolsModel::reloadFlow() {
    // Numbers the read before it goes to the pool. If reads 1 and 2 are under way and 2 returns
    // first, readTaken_ becomes 2 and read 1 is dropped, since 1 <= 2; in the other order both are
    // taken.
    const std::uint64_t sequence = ++readsStarted_;
    std::shared_ptr<DovraAccount> account = account_;
    // The plain readers never throw: a missing or unreadable file reads as empty lists.
    auto work = [account](std::stop_token) {
        CustomTextStore& store = account->customText();
        Lists lists;
        lists.snippets = store.snippets();
        lists.templates = store.templates();
        lists.selected = store.selectedTemplateID();
        return lists;
    };
    PoolOutcome<Lists> fetched =
        co_await callInPool(context_.pool, std::move(work), "text tools: the lists were not read");
    // A failed or cancelled read leaves readTaken_ alone, so an older read still under way can be
    // taken.
    if (!fetched.took()) co_return;
    std::optional<Lists>& lists = fetched.value;
    if (closed_ || sequence <= readTaken_) co_return;
    readTaken_ = sequence;
    Lists shown{snippets_, templates_, selected_};
    // The first read is taken even when it equals the empty starting state, because loaded_ has to
    // turn true and the observers have to hear of it. Later equal reads give no notice.
    if (loaded_ && *lists == shown) co_return;
    loaded_ = true;
    snippets_ = std::move(lists->snippets);
    templates_ = std::move(lists->templates);
    selected_ = std::move(lists->selected);
    noteChange();
}

// --- list actions -------------------------------------------------------------------------------

void TextToolsModel::deleteSnippet(const std::string& snippetID) {
    if (closed_) return;
    startWork(listFlow(ListAction::deleteSnippet, snippetID));
}

void TextToolsModel::deleteTemplate(const std::string& templateID) {
    if (closed_) return;
    startWork(listFlow(ListAction::deleteTemplate, templateID));
}

void TextToolsModel::toggleTemplate(const std::string& templateID) {
    if (closed_) return;
    // Decided on what the screen shows, as the user saw it when pressing.
    std::optional<std::string> target;
    // An empty target means clearing the selection; listFlow turns it into nullopt for the store.
    if (!isSelected(templateID)) target = templateID;
    startWork(listFlow(ListAction::select, std::move(target)));
}

Task<void> TextToolsModel::listFlow(ListAction action, std::optional<std::string> id) {
    std::shared_ptr<DovraAccount> account = account_;
    auto work = [account, action, id](std::stop_token) {
        CustomTextStore& store = account->customText();
        switch (action) {
            case ListAction::deleteSnippet:
                // Both delete actions need an id, and their callers always pass one. Only select
                // may come without it.
                store.deleteSnippet(*id);
                break;
            case ListAction::deleteTemplate:
                store.deleteTemplate(*id);
                break;
            case ListAction::select:
                if (id) {
                    store.selectTemplate(std::string_view(*id));
                } else {
                    store.selectTemplate(std::nullopt);
                }
                break;
        }
    };
    // Refusals are logged by their key below, so the pool call logs nothing itself.
    const PoolOutcome<void> outcome = co_await callInPool(context_.pool, std::move(work), "");
    if (outcome.cancelled || closed_) co_return;
    const std::exception_ptr& failure = outcome.failure;
    // A success also clears the message that an earlier refused action left behind.
    if (failure) {
        log::info("text tools: a list action was refused: {}", userMessageKey(failure));
        message_ = userMessage(failure);
    } else {
        message_.reset();
    }
    noteChange();
    // Read again after a refusal too. Awaiting the read here keeps it part of this flow instead of
    // starting another one.
    co_await reloadFlow();
}

// Stores an editor's copy in the pool. The sheet may have been closed or opened anew meanwhile:
// only its own copy (`draftID`) takes the outcome, and closes after the lists are read again.
template <typename Draft>
Task<void> TextToolsModel::saveDraftFlow(std::optional<Draft> TextToolsModel::*editor,
                                         std::string draftID, std::function<void()> store,
                                         const char* what) {
    auto work = [store = std::move(store)](std::stop_token) { store(); };
    const PoolOutcome<void> outcome = co_await callInPool(context_.pool, std::move(work), "");
    if (outcome.cancelled || closed_) co_return;
    const std::exception_ptr& failure = outcome.failure;
    // Refers to the member itself and not to one draft, so it stays valid across the next await
    // while the draft inside may be dropped or replaced.
    std::optional<Draft>& open = this->*editor;
    const bool own = open && open->id == draftID;
    if (own) open->saving = false;
    // This one note also covers the error set below, as nothing suspends in between.
    noteChange();
    if (failure) {
        log::info("text tools: a {} was refused: {}", what, userMessageKey(failure));
        if (own) open->error = userMessage(failure);
        co_return;
    }
    co_await reloadFlow();
    // Asked again rather than reusing own: during the read the user may have closed the sheet or
    // opened another, whose draft must stay.
    if (open && open->id == draftID) {
        open.reset();
        noteChange();
    }
}

// --- editors ----------------------------------------------------------------------------------

// Each opening is a new sheet: a fresh id.
template <typename Draft>
void TextToolsModel::openEditor(std::optional<Draft>& editor, Draft draft) {
    if (closed_) return;
    // Replaces an id the caller may have set. A save still running for the previous draft no
    // longer matches and leaves the new one alone.
    draft.id = newUuidLowercase();
    editor = std::move(draft);
    noteChange();
}

template <typename Draft>
void TextToolsModel::setField(std::optional<Draft>& editor, std::string Draft::*field,
                              std::string text) {
    // Dropping equal text stops an echo: when a sheet writes the draft into its text box, the box
    // reports the change back here, and a notice for it would cause a needless refresh.
    if (!editor || (*editor).*field == text) return;
    (*editor).*field = std::move(text);
    noteChange();
}

template <typename Draft>
void TextToolsModel::endEditor(std::optional<Draft>& editor) {
    if (!editor) return;
    editor.reset();
    noteChange();
}

// Marks the open copy as saving; false when there is none or it is saving already.
template <typename Draft>
bool TextToolsModel::beginSave(std::optional<Draft>& editor) {
    // Refusing a draft that is already saving keeps a double press from storing it twice.
    if (closed_ || !editor || editor->saving) return false;
    editor->saving = true;
    noteChange();
    return true;
}

// --- snippet editor -----------------------------------------------------------------------------

void TextToolsModel::addSnippet() { openEditor(snippetEditor_, SnippetDraft{}); }

void TextToolsModel::editSnippet(const Snippet& snippet) {
    // A set snippetID marks the draft as a change to a stored snippet; addSnippet leaves it empty
    // for a new one.
    SnippetDraft draft;
    draft.snippetID = snippet.id;
    draft.name = snippet.name;
    draft.trigger = snippet.trigger;
    draft.text = snippet.text;
    openEditor(snippetEditor_, std::move(draft));
}

void TextToolsModel::setSnippetName(std::string text) {
    setField(snippetEditor_, &SnippetDraft::name, std::move(text));
}

void TextToolsModel::setSnippetTrigger(std::string text) {
    setField(snippetEditor_, &SnippetDraft::trigger, std::move(text));
}

void TextToolsModel::setSnippetText(std::string text) {
    setField(snippetEditor_, &SnippetDraft::text, std::move(text));
}

void TextToolsModel::endSnippetEdit() { endEditor(snippetEditor_); }

void TextToolsModel::saveSnippet() {
    // The flow gets a copy of the draft, so typing during the save does not alter what is being
    // stored.
    if (beginSave(snippetEditor_)) startWork(saveSnippetFlow(*snippetEditor_));
}

Task<void> TextToolsModel::saveSnippetFlow(SnippetDraft draft) {
    // This is a plain function that returns the task of saveDraftFlow, so its locals are gone
    // before the store call runs. The lambda therefore captures the account and the draft by
    // value.
    std::shared_ptr<DovraAccount> account = account_;
    // The fields go to the store as typed: it trims and checks.
    auto store = [account, draft] {
        account->customText().saveSnippet(draft.snippetID, draft.name, draft.trigger, draft.text);
    };
    return saveDraftFlow(&TextToolsModel::snippetEditor_, draft.id, std::move(store), "snippet");
}

// --- template editor ----------------------------------------------------------------------------

void TextToolsModel::addTemplate() { openEditor(templateEditor_, TemplateDraft{}); }

void TextToolsModel::editTemplate(const WritingTemplate& entry) {
    TemplateDraft draft;
    draft.templateID = entry.id;
    draft.name = entry.name;
    draft.text = entry.text;
    openEditor(templateEditor_, std::move(draft));
}

void TextToolsModel::setTemplateName(std::string text) {
    setField(templateEditor_, &TemplateDraft::name, std::move(text));
}

void TextToolsModel::setTemplateText(std::string text) {
    setField(templateEditor_, &TemplateDraft::text, std::move(text));
}

void TextToolsModel::endTemplateEdit() { endEditor(templateEditor_); }

void TextToolsModel::saveTemplate() {
    if (beginSave(templateEditor_)) startWork(saveTemplateFlow(*templateEditor_));
}

Task<void> TextToolsModel::saveTemplateFlow(TemplateDraft draft) {
    std::shared_ptr<DovraAccount> account = account_;
    // Captured by value for the same reason as in saveSnippetFlow: the work outlives this call.
    auto store = [account, draft] {
        account->customText().saveTemplate(draft.templateID, draft.name, draft.text);
    };
    return saveDraftFlow(&TextToolsModel::templateEditor_, draft.id, std::move(store), "template");
}

}  // namespace dovra
