/*
 * Builds a labelled combo box of target codes and writes the user's pick to the shared defaults.
 * Each entry shows a localized name and carries its code as item data, and everything after
 * construction works on that data, not on the name. The starting value comes from the caller; the
 * row does not read it from the defaults or follow later changes there.
 */
#include "selectioncard/SelectionTargetRow.hpp"

#include "foundation/Localization.hpp"
#include "foundation/UserDefaults.hpp"
#include "help/InfoButton.hpp"
#include "selection/SelectionText.hpp"
#include "selectioncard/SelectionCardModel.hpp"
#include "selectioncard/SelectionServices.hpp"
#include "selectioncard/SelectionTargetPicker.hpp"
#include "ui/NamedChoiceBox.hpp"
#include "ui/SymbolDrawing.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>

#include <utility>

namespace dovra {

SelectionTargetRow::SelectionTargetRow(std::string current, std::shared_ptr<UserDefaults> defaults,
                                       std::shared_ptr<const Clock> clock, QWidget* parent)
    : QWidget(parent), defaults_(std::move(defaults)) {
    const QString title = QString::fromStdString(l10n::text("selection.setting", l10n::kAppTable));
    setObjectName(QStringLiteral("selection.setting"));
    setAccessibleName(title);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(SymbolDrawing::tintedLabel("text.viewfinder", this));
    auto* label = new QLabel(title, this);
    label->setTextFormat(Qt::PlainText);
    row->addWidget(label);
    row->addWidget(new InfoButton(InfoTopic::reading, std::move(clock), this));
    row->addStretch();

    const std::string& locale = l10n::preferredLanguages().front();
    // Named and sorted once per language of the program's texts, shared by every row.
    picker_ = new NamedChoiceBox(
        "selection.targets/" + locale,
        [&locale] {
            NamedChoiceBox::Choices choices;
            for (const std::string& code : SelectionTargetPicker::sorted(locale)) {
                choices.emplace_back(
                    code, QString::fromStdString(SelectionCardModel::languageName(code, locale)));
            }
            return choices;
        },
        this);
    picker_->setObjectName(QStringLiteral("selection.setting.picker"));
    picker_->setAccessibleName(title);
    label->setBuddy(picker_);
    // A code missing from the list gives index -1, which leaves the box with no choice and makes
    // current() return an empty string.
    picker_->setCurrentIndex(picker_->findData(QString::fromStdString(current)));
    row->addWidget(picker_);
    // activated fires for the user's picks only, so setting the starting index above stores
    // nothing.
    connect(picker_, &QComboBox::activated, this, &SelectionTargetRow::choose);
}

std::string SelectionTargetRow::current() const {
    return picker_->currentData().toString().toStdString();
}

void SelectionTargetRow::choose(int index) {
    const std::string code = picker_->itemData(index).toString().toStdString();
    // The check stands before the write because the defaults take a plain string; a refused code
    // leaves the stored target as it was.
    if (ReadingTarget::isValid(code)) defaults_->set(SelectionServices::targetKey, code);
}

}  // namespace dovra
