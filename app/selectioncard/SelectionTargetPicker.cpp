/*
 * Offers the target languages sorted by name in one locale and narrows the list while the user
 * types. The constructor sorts once into sorted_; after that filter() works with indices into it:
 * matching() gives the rows wanted, shown_ remembers the rows present, and only the difference is
 * applied to the list widget. Choosing or cancelling just calls the callback handed in, and the
 * dialog does not close itself. The static functions give the same order and matching as plain
 * codes, without a dialog.
 */
#include "selectioncard/SelectionTargetPicker.hpp"

#include "foundation/Localization.hpp"
#include "foundation/Text.hpp"
#include "selectioncard/SelectionCardModel.hpp"
#include "stores/TranslationChoices.hpp"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace dovra {
namespace {

// The ordering of names people expect in file lists: "2" before "10", case ignored, accents
// kept apart.
std::unique_ptr<icu::Collator> nameCollator(const std::string& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(
        icu::Collator::createInstance(icu::Locale(locale.c_str()), status));
    if (U_FAILURE(status) || !collator) {
        // ICU calls return at once when handed a failed status, so it must be cleared before the
        // root locale is tried.
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    // With no collator at all, sortedByName() falls back to comparing the names as plain strings.
    if (!collator) return nullptr;
    // Case is a third-level difference in collation, so stopping at the second level makes "a" and
    // "A" equal while "a" and "á" still differ.
    collator->setStrength(icu::Collator::SECONDARY);
    status = U_ZERO_ERROR;
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    return collator;
}

// The (code, name) pairs in name order; a code without a name is named by itself.
std::vector<std::pair<std::string, std::string>> sortedByName(const std::string& locale) {
    std::vector<std::pair<std::string, std::string>> named;
    named.reserve(TranslationChoices::all().size());
    for (const std::string& code : TranslationChoices::all()) {
        std::string name = SelectionCardModel::languageName(code, locale);
        named.emplace_back(code, name.empty() ? code : std::move(name));
    }
    const std::unique_ptr<icu::Collator> collator = nameCollator(locale);
    if (!collator) {
        // Compares bytes, so every ASCII capital sorts before the small letters: "Zulu" comes
        // before "arabic".
        std::stable_sort(named.begin(), named.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
        return named;
    }
    // Converted once here rather than in every comparison. keys[k] belongs to named[k], which is
    // why the sort below moves indices and leaves both vectors in place.
    std::vector<icu::UnicodeString> keys;
    keys.reserve(named.size());
    for (const auto& entry : named) keys.push_back(icu::UnicodeString::fromUTF8(entry.second));
    std::vector<std::size_t> order(named.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable, so names the collator finds equal keep the order of TranslationChoices::all(). Names
    // B, a, C give the order 1, 0, 2.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        UErrorCode status = U_ZERO_ERROR;
        return collator->compare(keys[a], keys[b], status) == UCOL_LESS;
    });
    std::vector<std::pair<std::string, std::string>> sorted;
    sorted.reserve(named.size());
    // Each index occurs once in the order, so no pair is moved from twice.
    for (std::size_t index : order) sorted.push_back(std::move(named[index]));
    return sorted;
}

}  // namespace

SelectionTargetPicker::SelectionTargetPicker(std::string current, std::string locale,
                                             std::function<void(const std::string&)> choose,
                                             std::function<void()> cancel, QWidget* parent)
    : QDialog(parent),
      current_(std::move(current)),
      locale_(std::move(locale)),
      choose_(std::move(choose)),
      cancel_(std::move(cancel)) {
    setObjectName(QStringLiteral("selection-target-picker"));
    const QString title = QString::fromStdString(l10n::text("selection.target", l10n::kAppTable));
    setWindowTitle(title);
    setAccessibleName(title);
    setWindowModality(Qt::WindowModal);
    setMinimumSize(340, 460);
    auto* column = new QVBoxLayout(this);
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("selection-target-search"));
    search_->setAccessibleName(title);
    search_->setClearButtonEnabled(true);
    column->addWidget(search_);
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("selection-target-list"));
    list_->setAccessibleName(title);
    list_->setUniformItemSizes(true);
    column->addWidget(list_, 1);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* cancelButton = buttons->addButton(
        QString::fromStdString(l10n::text("action.cancel", l10n::kAppDefaultTable)),
        QDialogButtonBox::RejectRole);
    cancelButton->setAccessibleName(cancelButton->text());
    column->addWidget(buttons);
    // Leads to the override below, so the Cancel button and Escape share one path to cancel_.
    connect(buttons, &QDialogButtonBox::rejected, this, &SelectionTargetPicker::reject);
    connect(search_, &QLineEdit::textChanged, this, [this] { filter(); });
    // A click anywhere on a row chooses it.
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        if (item != nullptr && choose_) choose_(item->data(Qt::UserRole).toString().toStdString());
    });
    // Brings keyboard choices, such as Enter on the current row, to the same callback.
    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        if (item != nullptr && choose_) choose_(item->data(Qt::UserRole).toString().toStdString());
    });
    // Must come before filter(), which reads sorted_. shown_ is still empty then, so the first
    // pass inserts every row.
    sorted_ = sortedTargets(locale_);
    filter();
}

// The returned item has no owner yet; the caller must put it in a list, which then owns it.
QListWidgetItem* SelectionTargetPicker::makeRow(const Target& target) const {
    const QString name = QString::fromStdString(target.name);
    const bool current = target.code == current_;
    // Filled before it joins the list, which then hears of it once.
    auto* item = new QListWidgetItem(current ? name + QString::fromUtf8("  \u2713") : name);
    // The row's code travels with the item, and the click and activation handlers read it back
    // from this role.
    item->setData(Qt::UserRole, QString::fromStdString(target.code));
    // Screen readers get the plain name, without the check mark that the visible text of the
    // current row carries.
    item->setData(Qt::AccessibleTextRole, name);
    if (current) {
        item->setData(Qt::UserRole + 1, true);
        item->setForeground(palette().color(QPalette::WindowText));
    }
    return item;
}

void SelectionTargetPicker::filter() {
    const std::vector<std::size_t> wanted =
        matching(sorted_, search_->text().toStdString(), locale_);
    // Both lists keep the sorted order: rows that stay are left alone, the others leave or
    // come in runs.
    int row = 0;
    // A merge of two ascending index lists, where `row` is the widget row at which shown_[i] now
    // stands. With shown 0, 1, 2, 3 and wanted 1, 3, 4: row 0 is removed, 1 stays, row 1 (index 2)
    // is removed, 3 stays, and 4 is inserted at row 2.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < shown_.size() || j < wanted.size()) {
        if (i < shown_.size() && j < wanted.size() && shown_[i] == wanted[j]) {
            ++i;
            ++j;
            ++row;
        } else if (i < shown_.size() && (j == wanted.size() || shown_[i] < wanted[j])) {
            const std::size_t first = i;
            while (i < shown_.size() && (j == wanted.size() || shown_[i] < wanted[j])) ++i;
            // `row` does not advance, because the rows after the removed run move up into its
            // place.
            list_->model()->removeRows(row, static_cast<int>(i - first));
        } else {
            list_->insertItem(row++, makeRow(sorted_[wanted[j++]]));
        }
    }
    // Has to match the widget's rows exactly, or the next pass would remove and insert at the
    // wrong places.
    shown_ = wanted;
}

// QDialog::reject() is not called, so the dialog stays open until its owner takes it away.
void SelectionTargetPicker::reject() {
    // Escape and Cancel: the card ends the picker by its own state.
    if (cancel_) cancel_();
}

std::vector<std::string> SelectionTargetPicker::sorted(const std::string& locale) {
    return choices(std::string(), locale);
}

std::vector<std::string> SelectionTargetPicker::choices(const std::string& query,
                                                        const std::string& locale) {
    // Sorts and folds all names anew on each call, which the dialog avoids by keeping sorted_.
    const std::vector<Target> sorted = sortedTargets(locale);
    std::vector<std::string> codes;
    for (const std::size_t index : matching(sorted, query, locale)) {
        codes.push_back(sorted[index].code);
    }
    return codes;
}

std::vector<SelectionTargetPicker::Target> SelectionTargetPicker::sortedTargets(
    const std::string& locale) {
    std::vector<Target> targets;
    for (auto& [code, name] : sortedByName(locale)) {
        // Both folded forms are made before the strings are moved into the Target; afterwards
        // `code` and `name` no longer hold their text.
        CaselessText foldedCode(code, locale);
        CaselessText foldedName(name, locale);
        targets.push_back(
            Target{std::move(code), std::move(name), std::move(foldedCode), std::move(foldedName)});
    }
    return targets;
}

// The indices come back ascending, and the merge in filter() relies on that.
std::vector<std::size_t> SelectionTargetPicker::matching(const std::vector<Target>& sorted,
                                                         const std::string& query,
                                                         const std::string& locale) {
    const std::string trimmed = trimWhitespacesAndNewlines(query);
    std::vector<std::size_t> kept;
    kept.reserve(sorted.size());
    // A query of nothing but whitespace counts as no query and keeps every target.
    if (trimmed.empty()) {
        for (std::size_t i = 0; i < sorted.size(); ++i) kept.push_back(i);
        return kept;
    }
    // Folded with the locale the targets were folded with, so both sides follow the same case
    // rules.
    const CaselessText needle(trimmed, locale);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Either field is enough, so typing a code finds its language even when the name is
        // written in another script.
        if (sorted[i].foldedName.contains(needle) || sorted[i].foldedCode.contains(needle)) {
            kept.push_back(i);
        }
    }
    return kept;
}

}  // namespace dovra
