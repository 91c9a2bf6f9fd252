// A walk through every screen of the program as a user takes it, in the light look and in the
// dark one, each chosen the way the appearance setting chooses it: each section of the main
// window, each page the settings lead to, the shortcuts, the usage screen with uses, a
// recording's detail, the how-to guide, the settings window and the sign-in form. Each screen
// shows its title, and every control showing on it has a name for a screen reader. One
// screenshot of each, "<screen>-<light|dark>.png" in "tour-shots", to look at, never compared.

#include "MainWindowFixture.hpp"

#include "account/SignInView.hpp"
#include "foundation/Localization.hpp"
#include "history/HistoryScreen.hpp"
#include "meetings/RecordingStore.hpp"
#include "recordings/RecordingDetailModel.hpp"
#include "recordings/RecordingDetailView.hpp"
#include "recordings/RecordingsView.hpp"
#include "shell/AppearanceController.hpp"
#include "stores/AppearancePreference.hpp"
#include "usagestats/UsageScreenModel.hpp"
#include "usagestats/UsageScreenView.hpp"

#include <QAccessible>
#include <QLabel>
#include <QListView>
#include <QScrollArea>

#include <functional>
#include <string>
#include <vector>

namespace dovra::test {
namespace {

std::string veltan(const char* key) { return l10n::text(key, l10n::kAppTable); }
std::string appText(const char* key) { return l10n::text(key, l10n::kAppDefaultTable); }

// What a user reaches and works: these a screen reader must be able to name.
bool interactive(QAccessible::Role role) {
    switch (role) {
        case QAccessible::PushButton:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::EditableText:
        case QAccessible::ListItem:
        case QAccessible::PageTab:
        case QAccessible::Slider:
        case QAccessible::SpinBox:
        case QAccessible::MenuItem:
        case QAccessible::ButtonMenu:
        case QAccessible::ButtonDropDown:
        case QAccessible::Link:
            return true;
        default:
            return false;
    }
}

// Where a nameless element sits: its role and the object names of the widgets around it.
std::string whereIs(QAccessibleInterface* element) {
    std::string where = "role " + std::to_string(static_cast<int>(element->role()));
    for (QObject* at = element->object(); at; at = at->parent()) {
        if (!at->objectName().isEmpty()) {
            where += " in " + at->objectName().toStdString();
            break;
        }
        where += " in " + std::string(at->metaObject()->className());
    }
    return where;
}

// Every showing interactive element under `element` that has no name; answers how many
// showing interactive elements there are.
int collectNameless(QAccessibleInterface* element, std::vector<std::string>& nameless,
                    int depth = 0) {
    if (element == nullptr || !element->isValid() || depth > 64) return 0;
    if (element->state().invisible) return 0;
    int found = 0;
    if (interactive(element->role())) {
        ++found;
        if (element->text(QAccessible::Name).trimmed().isEmpty()) {
            nameless.push_back(whereIs(element));
        }
    }
    for (int i = 0; i < element->childCount(); ++i) {
        found += collectNameless(element->child(i), nameless, depth + 1);
    }
    return found;
}

class ScreenTourTest : public MainWindowFixture,
                       public ::testing::WithParamInterface<AppearancePreference> {
protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        if (IsSkipped()) return;
        appearance_ = std::make_shared<AppearanceController>(defaults, queue);
    }

    void TearDown() override {
        appearance_.reset();
        MainWindowFixture::TearDown();
    }

    // The program's own screens, as it gathers them, on a context with a private folder for
    // the recordings' players.
    SectionScreens sectionScreens() override {
        SectionScreens screens = MainWindowFixture::sectionScreens();
        screens.signInForm = SignInView::maker();
        screens.recordings = RecordingsView::maker();
        screens.history = historyListScreen();
        return screens;
    }
    ScreenContext screenContext() override {
        ScreenContext context = MainWindowFixture::screenContext();
        context.temporaryFolder = temp;
        return context;
    }

    // The user's look, chosen as the settings choose it.
    void choose(AppearancePreference look) {
        saveAppearancePreference(*defaults, look);
        appearance_->apply();
        settle();
        const bool dark = QApplication::palette().color(QPalette::Window).lightness() < 128;
        ASSERT_EQ(dark, look == AppearancePreference::dark);
    }

    // The screen showing in `window` is named and kept as "<screen>-<look>.png".
    void visit(const std::string& screen, QWidget* window) {
        settle();
        ASSERT_NE(window, nullptr) << screen;
        EXPECT_TRUE(window->isVisible()) << screen;
        std::vector<std::string> nameless;
        const int controls =
            collectNameless(QAccessible::queryAccessibleInterface(window), nameless);
        // A walk that reached nothing would prove nothing; the guide is text and drawings only.
        if (screen != "how-to") {
            EXPECT_GT(controls, 2) << screen;
        }
        for (const std::string& where : nameless) {
            ADD_FAILURE() << screen << ": a nameless control, " << where;
        }
        keepScreenshot("tour-shots", screen + "-" + look_);
    }

    // A page of the main window's stack: shown, with its title in the bar.
    void visitPage(const std::string& screen, const std::string& title) {
        EXPECT_EQ(detail()->title().toStdString(), title) << screen;
        visit(screen, main());
    }

    // Scrolled into view within every scroll area that holds it, as a user scrolls to it.
    void reveal(QWidget* widget) {
        ASSERT_NE(widget, nullptr);
        for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
            if (auto* scroll = qobject_cast<QScrollArea*>(up)) scroll->ensureWidgetVisible(widget);
        }
        settle();
    }

    // A settings row that leads to a page: clicked, the page visited, and back.
    void visitSettingsPage(const char* row, const std::string& screen, const std::string& title,
                           const std::function<void()>& check = {}) {
        QWidget* button = control(row, detail()->root());
        ASSERT_NE(button, nullptr) << row;
        reveal(button);
        clickButton(button, [&] { return detail()->depth() == 2; });
        visitPage(screen, title);
        if (check) check();
        if (screen == "more-settings") {
            // The personalization part lies below the page's first screenful.
            reveal(detail()->top()->findChild<QWidget*>(QStringLiteral("personal.section")));
            visitPage("personalization", title);
        }
        detail()->pop();
        ASSERT_TRUE(settleUntil([&] { return detail()->depth() == 1; }));
    }

    // A separate window of the program, opened as the menu opens it, then closed.
    void visitWindow(const std::string& id, const std::string& screen, const std::string& title) {
        windows_->open(id);
        QWidget* window = windows_->window(id);
        ASSERT_NE(window, nullptr) << id;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window)) << id;
        EXPECT_EQ(window->windowTitle().toStdString(), title) << screen;
        visit(screen, window);
        window->close();
        settle();
    }

    // The whole walk in the look chosen now.
    void tour() {
        clickRow(MainSection::home);
        visitPage("home", veltan("mac.home"));

        auto* home = detail()->root();
        clickButton(control("mac.shortcuts.title", home), [&] { return detail()->depth() == 2; });
        visitPage("shortcuts", veltan("mac.shortcuts.title"));
        detail()->pop();
        ASSERT_TRUE(settleUntil([&] { return detail()->depth() == 1; }));

        clickButton(control("usage.open", home), [&] {
            auto* usage = dynamic_cast<UsageScreenView*>(detail()->top());
            return usage && usage->screen()->currentData() && !usage->screen()->isBusy();
        });
        visitPage("usage", veltan("usage.title"));
        detail()->pop();
        ASSERT_TRUE(settleUntil([&] { return detail()->depth() == 1; }));

        clickRow(MainSection::recordings);
        auto* recordings = dynamic_cast<RecordingsView*>(detail()->root());
        ASSERT_NE(recordings, nullptr);
        ASSERT_TRUE(settleUntil([&] { return !recordings->rowRect(recording_).isEmpty(); }));
        visitPage("recordings", veltan("rec.title"));
        pointer_->click(
            recordings->list()->viewport()->mapToGlobal(recordings->rowRect(recording_).center()));
        ASSERT_TRUE(settleUntil([&] {
            auto* shown = dynamic_cast<RecordingDetailView*>(detail()->top());
            return shown && shown->isVisible() && shown->detail().isLoaded();
        }));
        visitPage("recording-detail", kRecordingTitle);

        clickRow(MainSection::history);
        visitPage("history", appText("window.history"));

        clickRow(MainSection::dictionary);
        visitPage("dictionary", appText("settings.dictionary"));

        clickRow(MainSection::settings);
        visitPage("settings", appText("window.settings"));
        visitSettingsPage("settings.more", "more-settings", veltan("settings.more"));
        visitSettingsPage("profile.title", "writing-profile", veltan("profile.title"));
        visitSettingsPage("settings.language", "languages", veltan("lang.title"), [&] {
            // Its heading on one line, with room to spare beside it.
            auto* heading = control<QLabel>("lang.heading", detail()->top());
            ASSERT_NE(heading, nullptr);
            EXPECT_LT(heading->height(), 2 * heading->fontMetrics().lineSpacing());
        });
        visitSettingsPage("settings.personal_dictionary", "settings-dictionary",
                          appText("settings.dictionary"));
        visitSettingsPage("text.title", "text-tools", veltan("text.title"));
        visitSettingsPage("sync.title", "sync-privacy", veltan("sync.title"));

        visitWindow("howto", "how-to", appText("help.howto"));
        visitWindow("settings", "settings-window", appText("window.settings"));
        visitWindow("signin", "sign-in", appText("window.signin"));
    }

    static constexpr const char* kRecordingTitle = "Planning review";
    std::shared_ptr<AppearanceController> appearance_;
    std::string look_;
    std::string recording_;
};

TEST_P(ScreenTourTest, EveryScreenShowsItsTitleAndNamesEveryControl) {
    // Something on the screens that show an account's data.
    recordUses();
    account->history().add("the notes for the review, sent to the whole team before noon",
                           "dictation", Date{clock->date().secondsSince2001 - 120});
    RecordingStore& store = *account->recordings();
    const Recording made = store.create(kRecordingTitle, RecordingSource::recording, std::nullopt,
                                        RecordingState::ready);
    store.update(made.id, [](Recording& r) {
        r.original = "we went through the plan and agreed on the dates";
        r.transcript = "We went through the plan and agreed on the dates.";
    });
    recording_ = made.id;

    look_ = std::string(toString(GetParam()));
    choose(GetParam());
    tour();
}

INSTANTIATE_TEST_SUITE_P(Looks, ScreenTourTest,
                         ::testing::Values(AppearancePreference::light, AppearancePreference::dark),
                         [](const ::testing::TestParamInfo<AppearancePreference>& info) {
                             return std::string(toString(info.param));
                         });

}  // namespace
}  // namespace dovra::test
