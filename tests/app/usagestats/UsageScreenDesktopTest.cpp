// The usage screen as a user reaches it: from the home's row in the main window, over the real
// account at the stand-in with its recorded uses. Clicks go through the X server; the chart's
// bars and their increase action are reached over the accessibility bus, as a screen reader
// reaches them. Screenshots, light and dark, go to "main-window-shots".

#include "tests/app/shell/MainWindowFixture.hpp"

#include "foundation/Localization.hpp"
#include "home/HomeView.hpp"
#include "tests/support/desktop/DesktopDriving.hpp"
#include "usagestats/UsageChartView.hpp"
#include "usagestats/UsageScreenModel.hpp"
#include "usagestats/UsageScreenView.hpp"

#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include <unistd.h>
#include <future>

namespace dovra::test {
namespace {

std::string veltan(const char* key) { return l10n::text(key, l10n::kAppTable); }

class UsageScreenDesktopTest : public MainWindowFixture {
protected:
    void SetUp() override {
        // The accessibility bus is on before the program's first window, as a desktop with a
        // screen reader has it.
        ASSERT_TRUE(switchAccessibilityOn());
        MainWindowFixture::SetUp();
    }

    HomeView* home() const { return dynamic_cast<HomeView*>(detail()->root()); }
    UsageScreenView* usage() const { return dynamic_cast<UsageScreenView*>(detail()->top()); }

    bool loaded() const {
        return usage() && usage()->screen()->currentData() != nullptr &&
               !usage()->screen()->isBusy();
    }

    // Qt's own loop, not GLib's: the accessibility calls run their own connection on another
    // thread, and no loop here may take their answers.
    ScopedEnv noGlib_{"QT_NO_GLIB", "1"};
    ScopedEnv accessibility_{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"};
};

TEST_F(UsageScreenDesktopTest, TheWeekItsBarsAndARowThatOpensTheHistory) {
    recordUses();
    const HistoryEntry kept = account->history().add("the notes for the review", "dictation",
                                                     Date{clock->date().secondsSince2001 - 120});
    shot("home");

    clickButton(control("usage.open", home()), [&] { return usage() != nullptr; });
    ASSERT_TRUE(settleUntil([&] { return loaded(); }));
    shot("usage-first");

    // The week segment, then back a week and forward again.
    clickButton(control("usage.period.week", usage()),
                [&] { return usage()->screen()->period() == UsageView::week && loaded(); });
    UsageScreenModel& screen = *usage()->screen();
    const UsageScreenModel::Chart chart = screen.chart();
    ASSERT_TRUE(chart.current.has_value());
    const std::int64_t today = *chart.current;
    EXPECT_EQ(chart.slots[static_cast<std::size_t>(today)].value, 420);
    // The total as a screen reader reads it: the painted totals have an element per figure.
    const std::string total = veltan("usage.chars") + " 420";
    EXPECT_TRUE(overAccessibility([&] {
        return static_cast<bool>(showingControl(getpid(), total));
    })) << "nothing reads "
        << total;
    const std::string week = screen.periodKey();
    clickButton(control<QToolButton>("usage.prev", usage()),
                [&] { return screen.periodKey() != week && loaded(); });
    EXPECT_EQ(screen.currentData()->totalChars, 80) << "last week's use";
    clickButton(control<QToolButton>("usage.next", usage()),
                [&] { return screen.periodKey() == week && loaded(); });

    // The bars, by their names, as a screen reader lists them.
    const std::string current = screen.slotLabel(today);
    const bool found =
        overAccessibility([&] { return static_cast<bool>(showingControl(getpid(), current)); });
    EXPECT_TRUE(found) << "no bar named " << current;

    // Today's bar: its caption and the dictation kept on this device.
    UsageChartView* bars = usage()->chart();
    pointer_->click(bars->mapToGlobal(bars->barRect(today).center().toPoint()));
    ASSERT_TRUE(settleUntil([&] { return screen.local().has_value(); }));
    EXPECT_EQ(screen.selected(), today);
    const std::string caption = screen.selectionCaption();
    EXPECT_TRUE(overAccessibility([&] {
        return static_cast<bool>(showingControl(getpid(), caption));
    })) << "nothing reads the caption "
        << caption;
    auto* row = control<QPushButton>(("usage.local.row." + kept.id).c_str(), usage());
    ASSERT_NE(row, nullptr);
    shot("usage-week-light");

    // A dark desktop draws the same screen in its colours.
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Button, QColor(0x33, 0x33, 0x33));
    dark.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
    QApplication::setPalette(dark);
    const QString rowName = QString::fromStdString("usage.local.row." + kept.id);
    const auto rowShown = [&] {
        row = usage()->findChild<QPushButton*>(rowName);
        return row && row->isVisible();
    };
    // The palette change rebuilds the sections below the chart.
    ASSERT_TRUE(settleUntil(rowShown));
    EXPECT_TRUE(usage()->isDark());
    shot("usage-week-dark");
    QApplication::setPalette(light);
    settle();

    // The row opens the history section at the entry.
    // Rebuilt again; the row is scrolled into view.
    ASSERT_TRUE(settleUntil(rowShown));
    ASSERT_NE(row, nullptr);
    for (QWidget* up = row->parentWidget(); up; up = up->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(up)) scroll->ensureWidgetVisible(row);
    }
    settle();
    const std::size_t before = historyJumps->size();
    clickButton(row, [&] { return windows_->section() == MainSection::history; });
    ASSERT_TRUE(settleUntil([&] { return historyJumps->size() > before; }));
    ASSERT_TRUE(historyJumps->back().jump.has_value());
    EXPECT_EQ(historyJumps->back().jump->entryID, kept.id);
}

TEST_F(UsageScreenDesktopTest, TheIncreaseActionMovesTheSelectionOverAccessibility) {
    recordUses();
    clickButton(control("usage.open", home()), [&] { return usage() != nullptr; });
    ASSERT_TRUE(settleUntil([&] { return loaded(); }));
    clickButton(control("usage.period.week", usage()),
                [&] { return usage()->screen()->period() == UsageView::week && loaded(); });
    UsageScreenModel& screen = *usage()->screen();
    const std::int64_t from =
        screen.chart().current.value_or(1) > 0 ? screen.chart().current.value_or(1) - 1 : 0;
    screen.tapSlot(from);
    settle();

    const std::string chartName = veltan("usage.title");
    const std::string acted = overAccessibility([&]() -> std::string {
        Accessible application = applicationOf(getpid());
        if (!application) return "the program is not on the accessibility bus";
        Accessible chart;
        walk(application.get(), [&](AtspiAccessible* node) {
            GError* error = nullptr;
            const gint children = atspi_accessible_get_child_count(node, &error);
            g_clear_error(&error);
            // The chart, not the screen's heading of the same name: the one with bars.
            if (nameOf(node) != chartName || children < 7) return false;
            chart.reset(node);
            return true;
        });
        if (!chart) return "no chart";
        AtspiAction* actions = atspi_accessible_get_action_iface(chart.get());
        if (actions == nullptr) return "the chart offers no actions";
        GError* error = nullptr;
        const gint count = atspi_action_get_n_actions(actions, &error);
        g_clear_error(&error);
        std::string names;
        for (gint i = 0; i < count; ++i) {
            gchar* name = atspi_action_get_action_name(actions, i, &error);
            g_clear_error(&error);
            const std::string action = name != nullptr ? name : "";
            g_free(name);
            names += action + " ";
            if (QString::fromStdString(action).compare(QStringLiteral("increase"),
                                                       Qt::CaseInsensitive) == 0) {
                const bool done = atspi_action_do_action(actions, i, &error) != FALSE;
                g_clear_error(&error);
                g_object_unref(actions);
                return done ? "" : "the increase action failed";
            }
        }
        g_object_unref(actions);
        return "no increase action among: " + names;
    });
    EXPECT_EQ(acted, "");
    ASSERT_TRUE(settleUntil([&] { return screen.selected() == from + 1; }));
    shot("increased");
}

}  // namespace
}  // namespace dovra::test
