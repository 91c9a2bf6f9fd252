/*
 * Drives the row that picks the selection card's target language, over an in-memory defaults
 * store. The tests build a row from a current code and that store, then compare its combo box, its
 * own code and the stored key. Building a row must write nothing. A pick goes through the combo
 * box's activated signal and must reach the store, where SelectionServices reads it back.
 */
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/Localization.hpp"
#include "selectioncard/SelectionServices.hpp"
#include "selectioncard/SelectionTargetPicker.hpp"
#include "selectioncard/SelectionTargetRow.hpp"
#include "tests/support/desktop/GuiTest.hpp"

#include <QComboBox>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace dovra {
namespace {

class SelectionTargetRowTest : public dovra::testing::GuiTest {
protected:
    std::shared_ptr<InMemoryUserDefaults> defaults_ = std::make_shared<InMemoryUserDefaults>();
};

TEST_F(SelectionTargetRowTest, ListsEveryTargetByNameAndStartsAtTheCurrentOne) {
    SelectionTargetRow row("de", defaults_);
    QComboBox* picker = row.picker();
    const std::vector<std::string> sorted =
        SelectionTargetPicker::sorted(l10n::preferredLanguages().front());
    ASSERT_EQ(picker->count(), static_cast<int>(sorted.size()));
    // Compared index by index, so the order has to match the sorted list as well as the content.
    for (int i = 0; i < picker->count(); ++i) {
        EXPECT_EQ(picker->itemData(i).toString().toStdString(), sorted[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(row.current(), "de");
    EXPECT_FALSE(picker->accessibleName().isEmpty());
    EXPECT_FALSE(defaults_->stringValue(SelectionServices::targetKey).has_value());
}

TEST_F(SelectionTargetRowTest, AChoiceIsStoredForTheNextCard) {
    SelectionTargetRow row("de", defaults_);
    const int french = row.picker()->findData(QStringLiteral("fr"));
    // findData gives -1 for a code that is not listed; the test stops here instead of picking
    // "nothing".
    ASSERT_GE(french, 0);
    row.picker()->setCurrentIndex(french);
    // Qt sends activated only for a user's own pick, so setCurrentIndex alone would leave the
    // store untouched.
    Q_EMIT row.picker()->activated(french);
    EXPECT_EQ(defaults_->stringValue(SelectionServices::targetKey), "fr");
    EXPECT_EQ(SelectionServices::readingTargetIn(*defaults_), "fr");
}

TEST_F(SelectionTargetRowTest, RowsSharingTheirNamesKeepTheirOwnChoice) {
    SelectionTargetRow first("de", defaults_);
    SelectionTargetRow second("fr", defaults_);
    const int japanese = first.picker()->findData(QStringLiteral("ja"));
    ASSERT_GE(japanese, 0);
    first.picker()->setCurrentIndex(japanese);
    Q_EMIT first.picker()->activated(japanese);
    // Both rows write the same store, yet a pick in the first must not move the second.
    EXPECT_EQ(first.current(), "ja");
    EXPECT_EQ(second.current(), "fr");
    EXPECT_EQ(second.picker()->count(), first.picker()->count());
    // A row made later starts at its own code, not at another row's choice.
    SelectionTargetRow third("de", defaults_);
    EXPECT_EQ(third.current(), "de");
}

TEST_F(SelectionTargetRowTest, AnUnsupportedCurrentCodeSelectsNothingAndStoresNothing) {
    SelectionTargetRow row("zh-CN", defaults_);
    EXPECT_EQ(row.picker()->currentIndex(), -1);
    EXPECT_EQ(row.current(), "");
    EXPECT_FALSE(defaults_->stringValue(SelectionServices::targetKey).has_value());
}

}  // namespace
}  // namespace dovra
