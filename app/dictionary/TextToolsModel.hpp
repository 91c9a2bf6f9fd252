#pragma once

#include "foundation/CoalescedChanges.hpp"
#include "foundation/RunningFlows.hpp"
#include "foundation/Subscription.hpp"
#include "foundation/Task.hpp"
#include "stores/CustomTextStore.hpp"
#include "ui/ScreenContext.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

class DovraAccount;

// The snippet editor's working copy. `id` is new at every opening, so each opening is a new
// sheet; `snippetID` names the snippet being changed, none for a new one.
struct SnippetDraft {
    std::string id;
    std::optional<std::string> snippetID;
    std::string name;
    std::string trigger;
    std::string text;
    // The store's last refusal of this copy; stays until the sheet closes.
    std::optional<std::string> error;
    bool saving = false;
};

// The template editor's working copy, as SnippetDraft without the trigger.
struct TemplateDraft {
    std::string id;
    std::optional<std::string> templateID;
    std::string name;
    std::string text;
    std::optional<std::string> error;
    bool saving = false;
};

// The state behind the snippets and templates screen: the account's snippets and templates in
// store order, the selected template as the store reports it, the open editors and the list's
// last failure.
//
// Main thread only; own it by shared_ptr (create). Every store call runs in the pool and its
// outcome is taken on main; the lists are read again after every action. Refusals are shown as
// the store's errors mapped to messages; an editor stays open with its input after one.
class TextToolsModel : public std::enable_shared_from_this<TextToolsModel> {
public:
    static std::shared_ptr<TextToolsModel> create(std::shared_ptr<DovraAccount> account,
                                                  ScreenContext context);
    ~TextToolsModel();
    TextToolsModel(const TextToolsModel&) = delete;
    TextToolsModel& operator=(const TextToolsModel&) = delete;

    // One notice per main-queue turn in which anything below changed.
    [[nodiscard]] Subscription observeChanges(std::function<void()> onChange);

    // Reads the lists; the screen calls it whenever it is shown.
    void reload();
    // Stops taking outcomes; flows still running end without touching the state.
    void close();

    const std::shared_ptr<DovraAccount>& account() const { return account_; }
    // Whether a read has come back since the model was made.
    bool loaded() const { return loaded_; }
    const std::vector<Snippet>& snippets() const { return snippets_; }
    const std::vector<WritingTemplate>& templates() const { return templates_; }
    const std::optional<std::string>& selected() const { return selected_; }
    bool isSelected(const std::string& templateID) const { return selected_ == templateID; }
    const std::optional<SnippetDraft>& snippetEditor() const { return snippetEditor_; }
    const std::optional<TemplateDraft>& templateEditor() const { return templateEditor_; }
    const std::optional<std::string>& message() const { return message_; }
    // True while a store call of a list action or an editor runs.
    bool isBusy() const;

    // The editor's counter: the Unicode scalars of the text as typed (white space and line
    // breaks included) against the store's limit.
    static std::string counterText(std::string_view text, std::size_t limit);

    void addSnippet();
    void editSnippet(const Snippet& snippet);
    void setSnippetName(std::string text);
    void setSnippetTrigger(std::string text);
    void setSnippetText(std::string text);
    void saveSnippet();
    void endSnippetEdit();

    void addTemplate();
    void editTemplate(const WritingTemplate& entry);
    void setTemplateName(std::string text);
    void setTemplateText(std::string text);
    void saveTemplate();
    void endTemplateEdit();

    // No confirmation: the store's refusal, if any, becomes the list's message.
    void deleteSnippet(const std::string& snippetID);
    void deleteTemplate(const std::string& templateID);
    // Clears the selection when this template is the selected one, else selects it.
    void toggleTemplate(const std::string& templateID);

private:
    struct Lists {
        std::vector<Snippet> snippets;
        std::vector<WritingTemplate> templates;
        std::optional<std::string> selected;
        bool operator==(const Lists&) const = default;
    };
    enum class ListAction { deleteSnippet, deleteTemplate, select };
    TextToolsModel(std::shared_ptr<DovraAccount> account, ScreenContext context);
    void noteChange();
    void startWork(Task<void> flow);
    Task<void> reloadFlow();
    Task<void> listFlow(ListAction action, std::optional<std::string> id);
    Task<void> saveSnippetFlow(SnippetDraft draft);
    Task<void> saveTemplateFlow(TemplateDraft draft);
    template <typename Draft>
    void openEditor(std::optional<Draft>& editor, Draft draft);
    template <typename Draft>
    void setField(std::optional<Draft>& editor, std::string Draft::*field, std::string text);
    template <typename Draft>
    void endEditor(std::optional<Draft>& editor);
    template <typename Draft>
    bool beginSave(std::optional<Draft>& editor);
    template <typename Draft>
    Task<void> saveDraftFlow(std::optional<Draft> TextToolsModel::*editor, std::string draftID,
                             std::function<void()> store, const char* what);

    std::shared_ptr<DovraAccount> account_;
    ScreenContext context_;
    bool closed_ = false;
    bool loaded_ = false;
    // Reads may come back out of order: only one started after the last taken is taken.
    std::uint64_t readsStarted_ = 0;
    std::uint64_t readTaken_ = 0;
    std::vector<Snippet> snippets_;
    std::vector<WritingTemplate> templates_;
    std::optional<std::string> selected_;
    std::optional<SnippetDraft> snippetEditor_;
    std::optional<TemplateDraft> templateEditor_;
    std::optional<std::string> message_;
    RunningFlows work_;
    CoalescedChanges changes_{context_.queue};
};

}  // namespace dovra
