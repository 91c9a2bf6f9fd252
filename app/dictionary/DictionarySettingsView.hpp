#pragma once

#include "foundation/Subscription.hpp"
#include "stores/DictionaryTerm.hpp"
#include "ui/ScreenContext.hpp"
#include "ui/SectionScreens.hpp"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace dovra {

class DictionaryModel;
class DictionaryToolsModel;
class DovraAccount;

// The edit sheet of one term: a window-modal dialog made anew at each opening, over the
// screen model's draft.
class DictionaryEditSheet final : public QDialog {
    Q_OBJECT

public:
    DictionaryEditSheet(std::shared_ptr<DictionaryModel> model, QWidget* parent);
    const std::string& draftID() const { return draftID_; }
    // Shows the draft's error and saving state.
    void refresh();

private:
    std::shared_ptr<DictionaryModel> model_;
    std::string draftID_;
    QLineEdit* word_ = nullptr;
    QLineEdit* aliases_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* save_ = nullptr;
};

// The preview of one import: the summary, the first rows with what each would do, and apply.
class ImportPreviewSheet final : public QDialog {
    Q_OBJECT

public:
    ImportPreviewSheet(std::shared_ptr<DictionaryToolsModel> model, QWidget* parent);
    const std::string& previewID() const { return previewID_; }

private:
    std::string previewID_;
};

// The CSV tools under the list: import, export, the help button and the message line.
class DictionaryToolsView final : public QWidget {
    Q_OBJECT

public:
    DictionaryToolsView(std::shared_ptr<DictionaryToolsModel> model, QWidget* parent);
    void refresh();

private:
    std::shared_ptr<DictionaryToolsModel> model_;
    Subscription changes_;
    QPushButton* export_ = nullptr;
    QLabel* message_ = nullptr;
    QPointer<ImportPreviewSheet> preview_;
};

// The account's dictionary: search, the add form, one row per term, and the CSV tools.
class DictionarySettingsView final : public QWidget {
    Q_OBJECT

public:
    DictionarySettingsView(std::shared_ptr<DovraAccount> account, const ScreenContext& context,
                           QWidget* parent = nullptr);
    ~DictionarySettingsView() override;

    // The dictionary section's maker.
    static SectionScreens::ScreenMaker maker();

    const std::shared_ptr<DictionaryModel>& model() const { return model_; }
    const std::shared_ptr<DictionaryToolsModel>& tools() const { return tools_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void rebuildRows(const std::vector<DictionaryTerm>& shown);

    std::shared_ptr<DictionaryModel> model_;
    std::shared_ptr<DictionaryToolsModel> tools_;
    Subscription changes_;
    QLineEdit* search_ = nullptr;
    QLineEdit* term_ = nullptr;
    QLineEdit* aliases_ = nullptr;
    QPushButton* add_ = nullptr;
    QLabel* error_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    std::optional<std::vector<DictionaryTerm>> shownRows_;
    QPointer<DictionaryEditSheet> sheet_;
    QPointer<QDialog> confirmation_;
};

}  // namespace dovra
