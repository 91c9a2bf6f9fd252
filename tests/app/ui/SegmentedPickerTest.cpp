/*
 * Checks that a row of three segments shows its choice clearly and reports it once, however it is
 * made. The fixture builds the picker with a callback that appends each reported index to a list,
 * then sets the first segment from code. One test renders the picker in both palettes and measures
 * the contrast between segment fills; the others choose a segment by mouse, key or accessibility
 * action and read back the index, the checked states and the list. Each case empties that list
 * first, since it is shared.
 */
#include "tests/support/desktop/GuiTest.hpp"

#include "ui/ScreenPalette.hpp"
#include "ui/SegmentedPicker.hpp"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <vector>

namespace dovra {
namespace {

using testing::GuiTest;

// Relative luminance, from 0 for black to 1 for white. Each channel is made linear before
// weighting, because the stored values are not proportional to light.
double luminance(QColor c) {
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The lighter colour always goes on top, so the order of the arguments does not matter and the
// result is at least 1. Black and white give 1.05 / 0.05 = 21.
double contrast(QColor a, QColor b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour most pixels of `area` have: a segment's fill, whatever its label covers.
QColor fillOf(const QImage& image, QRect area) {
    // Counts each exact colour. The area needs at least one pixel, because the largest entry is
    // read without a check for an empty map.
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
    }
    return QColor(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                      return a.second < b.second;
                  })->first);
}

class SegmentedPickerTest : public GuiTest {
public:
    void SetUp() override {
        GuiTest::SetUp();
        picker_ = std::make_unique<SegmentedPicker>();
        for (const char* name : {"Day", "Week", "Month"}) {
            picker_->addSegment(QString("period.") + name, name, true);
        }
        picker_->onChosen([this](int index) { chosen_.push_back(index); });
        picker_->setCurrent(0);
        picker_->resize(360, 28);
        picker_->show();
    }
    void TearDown() override {
        // Released here rather than with the fixture, so the widget is gone before the base
        // fixture is taken down.
        picker_.reset();
        GuiTest::TearDown();
    }

    std::unique_ptr<SegmentedPicker> picker_;
    std::vector<int> chosen_;
};

TEST_F(SegmentedPickerTest, TheChosenSegmentStandsOutInLightAndDark) {
    const std::filesystem::path shots = std::filesystem::current_path() / "picker-shots";
    std::filesystem::create_directories(shots);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        picker_->setPalette(dark ? screenpalette::dark() : screenpalette::light());
        picker_->setCurrent(1);
        const QImage image = picker_->grab().toImage();
        image.save(QString::fromStdString((shots / (dark ? "dark.png" : "light.png")).string()));
        // Two pixels are trimmed from each side, so borders and the seams between segments do not
        // count towards the fill.
        const QRect chosen = picker_->segment(1)->geometry().adjusted(2, 2, -2, -2);
        const QRect other = picker_->segment(2)->geometry().adjusted(2, 2, -2, -2);
        const QColor chosenFill = fillOf(image, chosen);
        const QColor otherFill = fillOf(image, other);
        EXPECT_GE(contrast(chosenFill, otherFill), 3.0)
            << chosenFill.name().toStdString() << " against " << otherFill.name().toStdString();
        // Contrast alone would also pass with the two fills swapped; this ties the highlight to
        // the chosen segment.
        EXPECT_EQ(chosenFill, picker_->palette().color(QPalette::Highlight));
    }
    EXPECT_TRUE(chosen_.empty()) << "setting from the model reports nothing";
}

// A click, Space and assistive technology's action all choose alike; choosing the chosen
// segment again changes nothing.
TEST_F(SegmentedPickerTest, EveryWayOfChoosingDoesWhatAClickDoes) {
    struct Case {
        const char* name;
        std::function<void(QPushButton*)> choose;
    };
    const std::vector<Case> cases = {
        {"click", [](QPushButton* s) { QTest::mouseClick(s, Qt::LeftButton); }},
        {"space",
         [](QPushButton* s) {
             s->setFocus();
             QTest::keyClick(s, Qt::Key_Space);
         }},
        {"accessibility action",
         [](QPushButton* s) {
             QAccessibleInterface* face = QAccessible::queryAccessibleInterface(s);
             // A failed ASSERT leaves only this lambda; the checks in the test body still run and
             // fail in turn.
             ASSERT_NE(face, nullptr);
             ASSERT_NE(face->actionInterface(), nullptr);
             const QStringList actions = face->actionInterface()->actionNames();
             ASSERT_FALSE(actions.isEmpty());
             // Every action the segment offers is run, and together they may report just one
             // choice.
             for (const QString& action : actions) face->actionInterface()->doAction(action);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from the first segment, so that choosing the third is a real change.
        picker_->setCurrent(0);
        chosen_.clear();
        c.choose(picker_->segment(2));
        EXPECT_EQ(picker_->current(), 2);
        EXPECT_EQ(chosen_, std::vector<int>{2});
        for (int i = 0; i < picker_->count(); ++i) {
            EXPECT_EQ(picker_->segment(i)->isChecked(), i == 2);
        }
        c.choose(picker_->segment(2));
        EXPECT_EQ(picker_->current(), 2);
        EXPECT_TRUE(picker_->segment(2)->isChecked()) << "the chosen one stays chosen";
        // Still one entry: a second report would make the list {2, 2}.
        EXPECT_EQ(chosen_, std::vector<int>{2});
    }
}

TEST_F(SegmentedPickerTest, EachSegmentIsNamedForAssistiveTechnology) {
    for (int i = 0; i < picker_->count(); ++i) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(picker_->segment(i));
        ASSERT_NE(face, nullptr);
        // The spoken name has to be the visible text, not the object name such as "period.Day".
        EXPECT_EQ(face->text(QAccessible::Name), picker_->segment(i)->text());
        EXPECT_TRUE(face->state().checkable);
    }
}

}  // namespace
}  // namespace dovra
