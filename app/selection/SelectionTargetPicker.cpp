/*
 * Lists the translation targets by localized name and filters them as the user types. The
 * constructor names and sorts all targets once; fill() then rebuilds the rows from matching(),
 * which returns pointers into that sorted list. A chosen row passes its code to one callback, and
 * cancelling calls the other, so the owner decides when the dialog ends. The static functions give
 * the same order and filter without a dialog.
 */
#include "selection/SelectionTargetPicker.hpp"

#include "foundation/Localization.hpp"
#include "foundation/Text.hpp"
#include "selection/SelectionCardModel.hpp"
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

using Named = std::pair<std::string, std::string>;

// Keeps the order of TranslationChoices::all(), which later decides between names that compare
// equal.
std::vector<Named> namedTargets(const std::string& locale) {
    std::vector<Named> named;
    named.reserve(TranslationChoices::all().size());
    for (const std::string& code : TranslationChoices::all()) {
        std::string name = SelectionCardModel::languageName(code, locale);
        // A code without a name is named, sorted and searched by itself.
        named.emplace_back(code, name.empty() ? code : std::move(name));
    }
    return named;
}

// The ordering of names people expect in file lists: "2" before "10", case ignored, accents
// kept apart.
std::unique_ptr<icu::Collator> nameCollator(const std::string& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(
        icu::Collator::createInstance(icu::Locale(locale.c_str()), status));
    // The root collator stands in when the locale's own cannot be made. The status is cleared
    // first because ICU functions return at once when handed a failed one.
    if (U_FAILURE(status) || !collator) {
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (!collator) return nullptr;
    // Secondary strength compares letters and accents but not case: "a" equals "A", while "e" and
    // "é" differ.
    collator->setStrength(icu::Collator::SECONDARY);
    status = U_ZERO_ERROR;
    // The result is not checked: if this fails the collator is still usable, only without ordering
    // digits by value.
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    return collator;
}

void sortByName(std::vector<Named>& named, const std::string& locale) {
    const std::unique_ptr<icu::Collator> collator = nameCollator(locale);
    // Without ICU data the names are compared byte by byte, so upper case comes before lower case.
    if (!collator) {
        std::stable_sort(named.begin(), named.end(),
                         [](const Named& a, const Named& b) { return a.second < b.second; });
        return;
    }
    // Each name is converted to UTF-16 once and not at every comparison. Indices are sorted
    // instead of the pairs, so `keys` still fits: names "b", "A" start as order 0, 1 and end as 1,
    // 0.
    std::vector<icu::UnicodeString> keys;
    keys.reserve(named.size());
    for (const Named& entry : named) keys.push_back(icu::UnicodeString::fromUTF8(entry.second));
    std::vector<std::size_t> order(named.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The indices start ascending and the sort is stable, so equal names stay in their incoming
    // order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        UErrorCode status = U_ZERO_ERROR;
        return collator->compare(keys[a], keys[b], status) == UCOL_LESS;
    });
    std::vector<Named> sorted;
    sorted.reserve(named.size());
    // Each index occurs once, so no entry is moved from twice. The emptied source is replaced
    // right after.
    for (std::size_t index : order) sorted.push_back(std::move(named[index]));
    named = std::move(sorted);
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
    // All rows have the same height, which spares the view from measuring each one.
    list_->setUniformItemSizes(true);
    column->addWidget(list_, 1);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* cancelButton = buttons->addButton(
        QString::fromStdString(l10n::text("action.cancel", l10n::kAppDefaultTable)),
        QDialogButtonBox::RejectRole);
    cancelButton->setAccessibleName(cancelButton->text());
    column->addWidget(buttons);
    // The Cancel button takes the same way as Escape, through the reject() override.
    connect(buttons, &QDialogButtonBox::rejected, this, &SelectionTargetPicker::reject);
    connect(search_, &QLineEdit::textChanged, this, [this] { fill(); });
    // A click anywhere on a row chooses it.
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        if (item != nullptr && choose_) choose_(item->data(Qt::UserRole).toString().toStdString());
    });
    // Activation is how the keyboard chooses a row, usually with Enter.
    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        if (item != nullptr && choose_) choose_(item->data(Qt::UserRole).toString().toStdString());
    });
    // Must come before the first fill(), which only reads this list.
    sorted_ = sortedNamed(locale_);
    fill();
}

// Runs at every change of the search text and starts from an empty list. The pointers it walks
// stay valid because sorted_ is not changed after the constructor.
void SelectionTargetPicker::fill() {
    list_->clear();
    const QString check = QString::fromUtf8("  \u2713");
    for (const Named* entry : matching(sorted_, search_->text().toStdString(), locale_)) {
        const std::string& code = entry->first;
        const QString name = QString::fromStdString(entry->second);
        auto* item = new QListWidgetItem(code == current_ ? name + check : name, list_);
        // The code travels with the row, since the visible text may carry the check mark and could
        // not be mapped back.
        item->setData(Qt::UserRole, QString::fromStdString(code));
        // Screen readers get the bare name, without the mark.
        item->setData(Qt::AccessibleTextRole, name);
        if (code == current_) {
            // Marks the row of the current target in a second role, apart from its text.
            item->setData(Qt::UserRole + 1, true);
            item->setForeground(palette().color(QPalette::WindowText));
        }
    }
}

// The base class's reject() is not called, so the dialog stays open until its owner ends it.
// Without a callback nothing happens.
void SelectionTargetPicker::reject() {
    // Escape and Cancel: the card ends the picker by its own state.
    if (cancel_) cancel_();
}

std::vector<std::string> SelectionTargetPicker::sorted(const std::string& locale) {
    // An empty query matches every entry, so this is the complete sorted list.
    return choices(std::string(), locale);
}

std::vector<std::string> SelectionTargetPicker::choices(const std::string& query,
                                                        const std::string& locale) {
    // Kept in a local variable because matching() returns pointers into it; the codes are copied
    // out before it goes.
    const std::vector<Named> sorted = sortedNamed(locale);
    std::vector<std::string> codes;
    for (const Named* entry : matching(sorted, query, locale)) codes.push_back(entry->first);
    return codes;
}

std::vector<SelectionTargetPicker::Named> SelectionTargetPicker::sortedNamed(
    const std::string& locale) {
    std::vector<Named> named = namedTargets(locale);
    sortByName(named, locale);
    return named;
}

// Keeps the order of `sorted` and copies nothing, so the result is valid only while that vector
// lives unchanged. Code and name are both searched: "de" finds an entry with the code "de" even if
// its name has no such letters.
std::vector<const SelectionTargetPicker::Named*> SelectionTargetPicker::matching(
    const std::vector<Named>& sorted, const std::string& query, const std::string& locale) {
    // Spaces around the query do not count, so a query of blanks alone lists everything.
    const std::string needle = trimWhitespacesAndNewlines(query);
    std::vector<const Named*> kept;
    kept.reserve(sorted.size());
    for (const Named& entry : sorted) {
        if (needle.empty() || containsCaseInsensitive(entry.second, needle, locale) ||
            containsCaseInsensitive(entry.first, needle, locale)) {
            kept.push_back(&entry);
        }
    }
    return kept;
}

}  // namespace dovra
