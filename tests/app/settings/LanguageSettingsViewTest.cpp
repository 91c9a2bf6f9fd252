// The language list's rows as a screen reader and the keyboard reach them: each row one item
// named by its text, checked and selected while chosen, through a search; Space, Return and
// Enter on the current row toggle its language, other keys only move.
#include "foundation/ManualMainQueue.hpp"
#include "settings/LanguageSettingsModel.hpp"
#include "settings/LanguageSettingsView.hpp"
#include "tests/support/desktop/GuiTest.hpp"

#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace dovra {
namespace {

class LanguageSettingsViewTest : public dovra::testing::GuiTest {
protected:
    // The functions capture the fixture, so the view edits record_ itself and a test can read the
    // outcome there directly. The views are locals of the tests and end before record_ does.
    PreferencesBinding binding() {
        PreferencesBinding bound;
        bound.get = [this] { return record_; };
        bound.set = [this](const VoicePreferences& edited) { record_ = edited; };
        return bound;
    }

    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    VoicePreferences record_;
};

TEST_F(LanguageSettingsViewTest, RowsAreNamedAndShownChosenThroughASearch) {
    record_.languages = {"de-DE"};
    LanguageSettingsView view(binding(), queue_);
    QListView* rows = view.rowList();
    const QModelIndex german = view.row("de-DE");
    ASSERT_TRUE(german.isValid());
    EXPECT_EQ(german.data(Qt::DisplayRole).toString().toStdString(), view.list().rowText("de-DE"));
    // Qt hands the accessible text role to screen readers; it must say the same as the visible
    // text.
    EXPECT_EQ(german.data(Qt::AccessibleTextRole), german.data(Qt::DisplayRole));
    EXPECT_EQ(german.data(Qt::CheckStateRole).toInt(), Qt::Checked);
    // Being chosen shows in two places, the check mark and the list's selection, and they have to
    // agree.
    EXPECT_TRUE(rows->selectionModel()->isSelected(german));
    EXPECT_EQ(view.row("ja-JP").data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_FALSE(rows->selectionModel()->isSelected(view.row("ja-JP")));
    EXPECT_FALSE(view.row("xx-YY").isValid());

    view.search()->setText(QStringLiteral("Germ"));
    EXPECT_EQ(rows->model()->rowCount(), static_cast<int>(view.list().rows().size()));
    EXPECT_FALSE(view.row("ja-JP").isValid()) << "hidden by the search";
    // Looked up again because the search made the rows anew: a plain QModelIndex such as german
    // does not follow its row through such a change.
    ASSERT_TRUE(view.row("de-DE").isValid());
    EXPECT_TRUE(rows->selectionModel()->isSelected(view.row("de-DE")))
        << "still chosen after the rows were made again";
    view.search()->clear();
    EXPECT_EQ(rows->model()->rowCount(), static_cast<int>(view.list().rows().size()));
    queue_->runUntilIdle();
}

TEST_F(LanguageSettingsViewTest, KeysOnTheCurrentRowToggleItsLanguage) {
    struct Case {
        const char* what;
        Qt::Key key;
        std::vector<std::string> after;
    };
    const std::vector<Case> cases = {
        {"space", Qt::Key_Space, {"ja-JP", "en-US"}},
        {"return", Qt::Key_Return, {"ja-JP", "en-US"}},
        {"enter", Qt::Key_Enter, {"ja-JP", "en-US"}},
        {"down only moves", Qt::Key_Down, {"ja-JP"}},
        {"a letter does nothing", Qt::Key_A, {"ja-JP"}},
    };
    for (const Case& c : cases) {
        // Each case starts over with only ja-JP chosen and a new view, so an earlier key's toggle
        // cannot carry over.
        record_.languages = {"ja-JP"};
        LanguageSettingsView view(binding(), queue_);
        // Making en-US the current row must not choose it. The Key_Down and Key_A cases would show
        // that, since they expect the record to keep ja-JP alone.
        view.rowList()->setCurrentIndex(view.row("en-US"));
        QTest::keyClick(view.rowList(), c.key);
        EXPECT_EQ(record_.languages, c.after) << c.what;
        queue_->runUntilIdle();
    }
}

}  // namespace
}  // namespace dovra
