#pragma once

#include "foundation/Subscription.hpp"
#include "stores/CustomTextStore.hpp"
#include "ui/ScreenContext.hpp"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace dovra {

class DovraAccount;
class TextToolsModel;

// The form both editors share: fields, the body with its counter, the error line, and
// cancel and save. A window-modal dialog made anew at each opening, over the model's working
// copy; saving keeps it open until the model closes the copy.
class TextEditorSheet : public QDialog {
    Q_OBJECT

public:
    const std::string& draftID() const { return draftID_; }
    // Shows the copy's counter, error and saving state.
    virtual void refresh() = 0;

protected:
    TextEditorSheet(std::shared_ptr<TextToolsModel> model, QWidget* parent);
    // Builds the form; `trigger` only for snippets.
    void build(const std::string& draftID, const QString& title, bool trigger,
               const QString& bodyHeader, int bodyHeight);
    void showDraft(const std::string& name, const std::string* trigger, const std::string& body,
                   std::size_t limit, const std::optional<std::string>& error, bool saving);

    std::shared_ptr<TextToolsModel> model_;
    std::string draftID_;
    QLineEdit* name_ = nullptr;
    QLineEdit* trigger_ = nullptr;
    QPlainTextEdit* body_ = nullptr;
    QLabel* counter_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* save_ = nullptr;
};

// Adds or changes one snippet: name, trigger and text.
class SnippetEditor final : public TextEditorSheet {
    Q_OBJECT

public:
    SnippetEditor(std::shared_ptr<TextToolsModel> model, QWidget* parent);
    void refresh() override;
};

// Adds or changes one writing template: name and text.
class TemplateEditor final : public TextEditorSheet {
    Q_OBJECT

public:
    TemplateEditor(std::shared_ptr<TextToolsModel> model, QWidget* parent);
    void refresh() override;
};

// The account's snippets and writing templates: one row per entry in store order, the
// selected template's check mark, add buttons, and the last failure of a list action. A row's
// context menu and the Delete key delete it without asking.
class TextToolsView final : public QWidget {
    Q_OBJECT

public:
    TextToolsView(std::shared_ptr<DovraAccount> account, const ScreenContext& context,
                  QWidget* parent = nullptr);
    ~TextToolsView() override;

    const std::shared_ptr<TextToolsModel>& model() const { return model_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void rebuildSnippets();
    void rebuildTemplates();

    std::shared_ptr<TextToolsModel> model_;
    Subscription changes_;
    QVBoxLayout* snippetRows_ = nullptr;
    QVBoxLayout* templateRows_ = nullptr;
    QLabel* message_ = nullptr;
    std::optional<std::vector<Snippet>> shownSnippets_;
    std::optional<std::vector<WritingTemplate>> shownTemplates_;
    std::optional<std::string> shownSelection_;
    QPointer<SnippetEditor> snippetSheet_;
    QPointer<TemplateEditor> templateSheet_;
};

}  // namespace dovra
