/*
 * Builds the card's widgets over a model whose phase the test sets by hand, then finds the
 * controls by object name and checks which exist and what they do. The model is never started, so
 * no request runs and the services merely record what a click asks for. The phase is set before
 * the view is created, so each check sees the controls built for that phase. The target picker is
 * tested by itself, without a model.
 */
#include "foundation/Localization.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/ThreadPool.hpp"
#include "selectioncard/SelectionCardView.hpp"
#include "selectioncard/SelectionTargetPicker.hpp"
#include "tests/support/desktop/GuiTest.hpp"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra {
namespace {

using Phase = SelectionCardModel::Phase;

QString veltan(const char* key) { return QString::fromStdString(l10n::text(key, l10n::kAppTable)); }

// The card's view over a model that makes no request: phases are set by the test.
class SelectionCardViewTest : public dovra::testing::GuiTest {
protected:
    std::shared_ptr<SelectionCardModel> card(SelectionMode mode, std::string text) {
        SelectionCardModel::Services services;
        // A null client is enough because nothing here starts the model.
        services.api = [] { return nullptr; };
        services.polishOptions = [] { return VoiceOptions{}; };
        services.saveTarget = [this](const std::string& code) { saved_.push_back(code); };
        services.copy = [this](const std::string& copied) { copied_.push_back(copied); };
        services.close = [this] { ++closes_; };
        return SelectionCardModel::create(mode, std::move(text), "de", std::move(services), queue_,
                                          pool_, SystemClock::shared());
    }

    // No test in this file runs this queue, so what they check has to happen while the view is
    // built or during the click itself.
    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ThreadPool> pool_ = std::make_shared<ThreadPool>();
    std::vector<std::string> saved_;
    std::vector<std::string> copied_;
    int closes_ = 0;
};

// One row of expectations per phase. chipEnabled counts only when chip is true, since a missing
// chip has no state to check.
struct Case {
    const char* name;
    SelectionMode mode;
    const char* text;
    Phase phase;
    bool chip;
    bool chipEnabled;
    const char* primary;  // nullptr: no primary button
    bool closeRow;
    bool cancel;
};

// The chip belongs to translate mode, and a blank selection keeps it but disables it. Among the
// failures, only the one with the retry flag gets a primary button. Close and cancel exclude each
// other in these rows: Working has cancel, the rest have close.
TEST_F(SelectionCardViewTest, EachPhaseShowsItsControls) {
    const std::vector<Case> cases = {
        {"polish result", SelectionMode::polish, "hello", SelectionCardModel::Polished{"Hello."},
         false, false, "selection.copy", true, false},
        {"translate working", SelectionMode::translate, "hello", SelectionCardModel::Working{},
         true, true, nullptr, false, true},
        {"translate failed retry", SelectionMode::translate, "hello",
         SelectionCardModel::Failed{"Failed.", true}, true, true, "selection.retry", true, false},
        {"translate failed", SelectionMode::translate, "hello",
         SelectionCardModel::Failed{"Failed.", false}, true, true, nullptr, true, false},
        {"blank selection", SelectionMode::translate, "  \n",
         SelectionCardModel::Failed{"Empty.", false}, true, false, nullptr, true, false},
        {"signed out", SelectionMode::translate, "hello", SelectionCardModel::SignedOut{}, true,
         true, nullptr, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto model = card(c.mode, c.text);
        model->setPhase(c.phase);
        SelectionCardView view(model, true);
        view.resize(440, 300);
        // findChild returns null when no such button exists, so presence is compared first and the
        // details are read only from a button that was found. A missing one is then reported as a
        // failure and not dereferenced.
        const auto* chip = view.findChild<QPushButton*>("selection-target-chip");
        EXPECT_EQ(chip != nullptr, c.chip);
        if (chip != nullptr) {
            EXPECT_EQ(chip->isEnabled(), c.chipEnabled);
            // Only the start is fixed, as the target's name follows the colon and is not checked
            // here.
            EXPECT_TRUE(chip->accessibleName().startsWith(veltan("selection.target") + ": "));
        }
        const auto* primary = view.findChild<QPushButton*>("selection-primary");
        EXPECT_EQ(primary != nullptr, c.primary != nullptr);
        if (primary != nullptr && c.primary != nullptr) {
            EXPECT_EQ(primary->text(), veltan(c.primary));
        }
        EXPECT_EQ(view.findChild<QPushButton*>("selection-close") != nullptr, c.closeRow);
        EXPECT_EQ(view.findChild<QPushButton*>("selection-cancel") != nullptr, c.cancel);
    }
}

// The model holds the translation with its two language codes, and just the text may reach the
// copy service. The single click has to do both, copy and close, without the queue being run.
TEST_F(SelectionCardViewTest, CopyHandsTheTranslationToTheClipboardAndCloses) {
    const auto model = card(SelectionMode::translate, "Hallo");
    model->setPhase(SelectionCardModel::Translated{{"Hello", "de", "en"}});
    SelectionCardView view(model, false);
    auto* copy = view.findChild<QPushButton*>("selection-primary");
    ASSERT_NE(copy, nullptr);
    copy->click();
    EXPECT_EQ(copied_, (std::vector<std::string>{"Hello"}));
    EXPECT_EQ(closes_, 1);
}

// The mark goes by the exact code. "zh-CN" marks nothing, although languageName gives it the same
// name as "zh-Hans", which does have a row.
TEST_F(SelectionCardViewTest, PickerRowsMarkTheCurrentCodeOnly) {
    for (const auto& [current, marked] :
         std::vector<std::pair<std::string, int>>{{"de", 1}, {"zh-CN", 0}, {"zh-Hans", 1}}) {
        std::optional<std::string> chosen;
        SelectionTargetPicker picker(
            current, "en", [&](const std::string& code) { chosen = code; }, [] {}, nullptr);
        const auto* list = picker.findChild<QListWidget*>("selection-target-list");
        ASSERT_NE(list, nullptr);
        // The exact row count has to be updated whenever the picker's list of targets grows or
        // shrinks.
        ASSERT_EQ(list->count(), 148);
        int marks = 0;
        for (int i = 0; i < list->count(); ++i) {
            // The mark is stored as a flag under a custom item role, so it is read from the item's
            // data and not from its text. Counting over all rows also catches a second mark, which
            // checking just the expected row would miss.
            if (list->item(i)->data(Qt::UserRole + 1).toBool()) ++marks;
        }
        EXPECT_EQ(marks, marked) << current;
    }
}

}  // namespace
}  // namespace dovra
