// The voice settings as a user reaches them on a private desktop, over the real app model and
// account at the stand-in child: the settings window and the main window's settings section
// show the form; each page row pushes its page and back returns; the link rows open the
// recorded addresses; a search typed through the X server; the limit alert; the on-device rows.
// Controls are found over the accessibility bus by the names a screen reader reads; clicks and
// keys go through XTest. Screenshots go to "main-window-shots".

#include "tests/app/shell/MainWindowFixture.hpp"

#include "foundation/Localization.hpp"
#include "settings/LanguageSettingsModel.hpp"
#include "settings/LanguageSettingsView.hpp"
#include "settings/OfflineInputModel.hpp"
#include "settings/OfflineInputView.hpp"
#include "settings/SettingsDrillRow.hpp"
#include "settings/SettingsLinks.hpp"
#include "settings/ShortcutSettingsView.hpp"
#include "settings/VoiceMoreSettingsModel.hpp"
#include "settings/VoiceMoreSettingsView.hpp"
#include "settings/VoiceSettingsModel.hpp"
#include "settings/VoiceSettingsView.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PreferencesStore.hpp"
#include "tests/support/RawHttp.hpp"
#include "tests/support/desktop/DesktopDriving.hpp"

#include <QCheckBox>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include <unistd.h>

#include <future>

namespace dovra::test {
namespace {

// The two helpers read the same kind of key from different string tables. A test has to pick the
// table the screen uses for that key, or it looks for a name that is not on show.
std::string veltan(const char* key) { return l10n::text(key, l10n::kAppTable); }
std::string local(const char* key) { return l10n::text(key, l10n::kAppDefaultTable); }

// Drives the settings screens by pointer and keyboard and checks the result in three places: the
// widgets, the accessibility bus and the account's stored preferences. A test opens a window,
// waits until it is exposed and settled, finds its controls by object name or type, and clicks
// with a condition to wait for. Pages are pushed on a navigation stack, whose depth tells when a
// push or a return has happened. The link rows end in the recorders set up by screenContext().
class VoiceSettingsDesktopTest : public MainWindowFixture {
protected:
    void SetUp() override {
        // Accessibility is switched on before the base fixture sets up its windows. When the base
        // skips the test, user_ stays null, and the reset in TearDown does nothing.
        ASSERT_TRUE(switchAccessibilityOn());
        MainWindowFixture::SetUp();
        if (IsSkipped()) return;
        user_ = std::make_unique<User>(desktop_.displayName());
    }
    void TearDown() override {
        // The user was made on the display of desktop_, so it is released before the base fixture
        // takes its own parts down.
        user_.reset();
        MainWindowFixture::TearDown();
    }

    ScreenContext screenContext() override {
        ScreenContext context = MainWindowFixture::screenContext();
        context.links =
            std::make_shared<const SettingsLinks>(SettingsLinks{baseUrl(), "help@dovra.example"});
        context.opener.openWebPage = [this](const std::string& url) {
            openedPages.push_back(url);
            return true;
        };
        context.opener.openMailAddress = [this](const std::string& address) {
            openedMail.push_back(address);
            return true;
        };
        return context;
    }

    // Window and stack are asked for at each call, so the helpers can be used as soon as the
    // window has been opened.
    QWidget* settingsWindow() const { return windows_->window("settings"); }
    NavigationStack* stack() const { return windows_->settingsStack(); }
    // By type: the screens carry no meta-object of their own.
    template <typename T>
    static T* findIn(QWidget* host) {
        // findChildren with a type of its own needs that type's meta-object, so the descendants
        // are listed as plain widgets and dynamic_cast picks the first that fits. The host itself
        // is not looked at, and null means no match.
        for (QWidget* each : host->findChildren<QWidget*>()) {
            if (auto* found = dynamic_cast<T*>(each)) return found;
        }
        return nullptr;
    }
    VoiceSettingsView* formIn(QWidget* host) const { return findIn<VoiceSettingsView>(host); }

    // Whether a control of that accessible name shows, as a screen reader finds it.
    bool showing(const std::string& name) {
        // The handle found on the bus is turned into a bool inside the callback, so no
        // accessibility object leaves it.
        return overAccessibility([&] { return static_cast<bool>(showingControl(getpid(), name)); });
    }

    // Scrolls the control into view, then clicks it through the X server.
    void clickShown(QWidget* control, const std::function<bool()>& done) {
        // A failed ASSERT in a helper returns from the helper alone. The test is marked as failed
        // but carries on with the line after the call.
        ASSERT_NE(control, nullptr);
        // Walks up through the parents so that nested scroll areas each bring the control into
        // view, the innermost first. Settling afterwards lets the layout finish before the click
        // is aimed.
        for (QWidget* up = control->parentWidget(); up; up = up->parentWidget()) {
            if (auto* scroll = qobject_cast<QScrollArea*>(up)) scroll->ensureWidgetVisible(control);
        }
        settle();
        clickButton(control, done);
    }

    // Scrolls a language's row into view, then clicks it through the X server.
    void clickLanguage(LanguageSettingsView* list, const std::string& code,
                       const std::function<bool()>& done) {
        // A language filtered out by the search has no valid row, so a test must clear or match
        // the search before it clicks one.
        const QModelIndex row = list->row(code);
        ASSERT_TRUE(row.isValid()) << code;
        list->rowList()->scrollTo(row);
        settle();
        // Measured after scrolling and settling, because scrolling moves the row. The rectangle is
        // in the viewport's coordinates, hence the mapping from the viewport and not from the
        // list.
        const QRect area = list->rowList()->visualRect(row);
        pointer_->click(list->rowList()->viewport()->mapToGlobal(area.center()));
        ASSERT_TRUE(settleUntil(done)) << code;
    }
    static bool chosen(LanguageSettingsView* list, const std::string& code) {
        // A missing row gives an invalid index, whose data converts to 0, the value of
        // Qt::Unchecked. A filtered-out language therefore reads as not chosen, so check that the
        // row is valid where the difference matters.
        return list->row(code).data(Qt::CheckStateRole).toInt() == Qt::Checked;
    }

    // A row of the form pushes its page, titled `title`, onto `into`; back returns.
    void pushAndReturn(NavigationStack* into, const char* key, const std::string& title) {
        // The row is looked up on the stack's root page, so the stack should be showing that page
        // when this is called. Depth is compared with its value at the start, and the stack ends
        // where it began, which lets calls follow one another.
        auto* row = into->root()->findChild<SettingsDrillRow*>(QString::fromLatin1(key));
        ASSERT_NE(row, nullptr) << key;
        const int depth = into->depth();
        clickShown(row, [&] { return into->depth() == depth + 1; });
        EXPECT_EQ(into->title().toStdString(), title) << key;
        EXPECT_TRUE(showing(title)) << key << ": its title is not read out";
        shot(std::string("page-") + key);
        // Looked up after the push has been seen, when the stack is showing the page that the
        // button leaves.
        auto* back = into->findChild<QToolButton*>(QStringLiteral("action.back"));
        clickButton(back, [&] { return into->depth() == depth; });
    }

    std::unique_ptr<User> user_;
    std::vector<std::string> openedPages;
    std::vector<std::string> openedMail;
};

TEST_F(VoiceSettingsDesktopTest, TheSettingsWindowShowsTheFormAndEveryPageRowReturns) {
    windows_->open("settings");
    settingsWindow()->resize(560, 700);
    // Clicks travel through the X server, so the window must be exposed and laid out before a
    // control's position can be used.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settingsWindow()));
    settle();
    VoiceSettingsView* form = formIn(settingsWindow());
    ASSERT_NE(form, nullptr);
    // Six sections without an account section; the form given one in the next test counts seven.
    EXPECT_EQ(form->sectionCount(), 6);
    EXPECT_TRUE(form->form()->loaded());
    EXPECT_EQ(stack()->identity(), account->user().uid);
    EXPECT_EQ(control<QLabel>("settings.email", settingsWindow())->text().toStdString(),
              account->user().email);
    for (const char* name : {"settings.realtime", "settings.more", "settings.style",
                             "settings.language", "settings.appearance", "settings.help_center"}) {
        // The comparison goes through std::string because two char pointers would be compared by
        // address. The help and more rows take their text from the app table, the other four from
        // the default table.
        const std::string text =
            name == std::string("settings.more") || name == std::string("settings.help_center")
                ? veltan(name)
                : local(name);
        EXPECT_TRUE(showing(text)) << name;
    }
    shot("settings-window");

    pushAndReturn(stack(), "settings.more", veltan("settings.more"));
    // A row's key and its page's title can differ: this row is "settings.language" while its page
    // is titled by "lang.title". The dictionary row below also takes its title from the other
    // table.
    pushAndReturn(stack(), "settings.language", veltan("lang.title"));
    pushAndReturn(stack(), "settings.personal_dictionary", local("settings.dictionary"));
    pushAndReturn(stack(), "text.title", veltan("text.title"));
    pushAndReturn(stack(), "profile.title", veltan("profile.title"));
    pushAndReturn(stack(), "sync.title", veltan("sync.title"));
}

TEST_F(VoiceSettingsDesktopTest, AFormWithAnAccountSectionShowsItLast) {
    auto* host = new QWidget;
    auto* section = new QLabel(QStringLiteral("account section"));
    section->setObjectName(QStringLiteral("test.account"));
    // The form is a child of host, so deleting host at the end deletes the form as well.
    auto* form = new VoiceSettingsView(account, screenContext(), section, host);
    EXPECT_EQ(form->sectionCount(), 7);
    EXPECT_NE(form->findChild<QLabel*>(QStringLiteral("settings.account.header")), nullptr);
    delete host;
}

TEST_F(VoiceSettingsDesktopTest, TheLinkRowsOpenTheHelpPageAndTheContactAddress) {
    windows_->open("settings");
    settingsWindow()->resize(560, 700);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settingsWindow()));
    settle();
    VoiceSettingsView* form = formIn(settingsWindow());
    ASSERT_NE(form, nullptr);
    // Each click waits for its recorder to fill. The size check below then shows that the help row
    // opened one page, not several.
    clickShown(form->findChild<SettingsDrillRow*>(QStringLiteral("settings.help_center")),
               [&] { return !openedPages.empty(); });
    clickShown(form->findChild<SettingsDrillRow*>(QStringLiteral("settings.contact")),
               [&] { return !openedMail.empty(); });
    ASSERT_EQ(openedPages.size(), 1u);
    // The base comes from screenContext() and the rest from the row, here the path with the "/en"
    // part.
    EXPECT_EQ(openedPages.front(), baseUrl() + "/en/help/mac");
    EXPECT_EQ(openedMail, std::vector<std::string>{"help@dovra.example"});
    // The page the row opens is there.
    const std::optional<std::string> page =
        exchangeRaw("127.0.0.1", standin().port(),
                    "GET /en/help/mac HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(page.has_value());
    // The space after 200 makes this match the whole status code. On failure the full reply is
    // printed.
    EXPECT_TRUE(page->starts_with("HTTP/1.1 200 ")) << *page;
    shot("links");
}

TEST_F(VoiceSettingsDesktopTest, TheMainWindowsSectionShowsTheInputSettingsThenTheForm) {
    clickRow(MainSection::settings);
    QWidget* root = detail()->root();
    ASSERT_NE(root, nullptr);
    auto* input = findIn<ShortcutSettingsView>(root);
    VoiceSettingsView* form = formIn(root);
    ASSERT_NE(input, nullptr);
    ASSERT_NE(form, nullptr);
    // A widget's own y() is relative to its parent, and the two views may have different parents.
    // Mapping both to root gives heights that can be compared.
    EXPECT_LT(input->mapTo(root, QPoint(0, 0)).y(), form->mapTo(root, QPoint(0, 0)).y());
    EXPECT_EQ(form->sectionCount(), 6);
    EXPECT_TRUE(showing(veltan("settings.more")));
    shot("section");
    pushAndReturn(detail(), "settings.more", veltan("settings.more"));
    pushAndReturn(detail(), "settings.language", veltan("lang.title"));
}

TEST_F(VoiceSettingsDesktopTest, ASearchTypedThroughTheKeyboardAndTheLimitAlert) {
    // Three languages fill the limit before the window opens, so the count label reads 3 of 3 and
    // the next one added must be refused.
    account->preferences().update([](VoicePreferences& p) {
        p.languages = {"ja-JP", "en-US", "de-DE"};
    });
    windows_->open("settings");
    settingsWindow()->resize(560, 700);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settingsWindow()));
    settle();
    auto* row = formIn(settingsWindow())->findChild<SettingsDrillRow*>("settings.language");
    clickShown(row, [&] { return stack()->depth() == 2; });
    auto* list = dynamic_cast<LanguageSettingsView*>(stack()->top());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(control<QLabel>("lang.count", list)->text().toStdString(),
              l10n::textFormat("lang.count", l10n::kAppTable, {3LL, 3LL}));
    EXPECT_TRUE(control<QLabel>("lang.multi_note", list)->isVisible());

    // Typed keys go to the widget that has the focus, so the test waits for it before typing.
    clickButton(list->search(), [&] { return list->search()->hasFocus(); });
    user_->type("Germ");
    ASSERT_TRUE(settleUntil([&] { return list->search()->text() == "Germ"; }));
    // "Germ" is part of the name shown for de-DE but not of the one for ja-JP, so one row stays
    // valid and the other goes. Filtering must leave the chosen mark alone.
    EXPECT_TRUE(list->row("de-DE").isValid());
    EXPECT_FALSE(list->row("ja-JP").isValid());
    EXPECT_TRUE(chosen(list, "de-DE"));
    // The row is one element a screen reader reads by its text, heard as chosen.
    const std::string german = list->list().rowText("de-DE");
    EXPECT_TRUE(overAccessibility([&] {
        Accessible row = showingControl(getpid(), german);
        // The handle is tested first, so the states are read just when the row has been found.
        return row && hasState(row.get(), ATSPI_STATE_CHECKED) &&
               hasState(row.get(), ATSPI_STATE_SELECTED);
    })) << german;
    shot("search");

    // A fourth language: the alert, nothing changed.
    user_->tap(XK_BackSpace);
    user_->tap(XK_BackSpace);
    user_->tap(XK_BackSpace);
    user_->tap(XK_BackSpace);
    // Four BackSpaces remove the four letters of "Germ". The search has to be empty again so that
    // the filtered rows return and clickLanguage can find the one for fr-FR.
    ASSERT_TRUE(settleUntil([&] { return list->search()->text().isEmpty(); }));
    clickLanguage(list, "fr-FR", [&] { return list->limitAlert() != nullptr; });
    EXPECT_TRUE(showing(veltan("lang.limit")));
    EXPECT_EQ(account->preferences().load().languages,
              (std::vector<std::string>{"ja-JP", "en-US", "de-DE"}));
    shot("limit");
    QMessageBox* alert = list->limitAlert();
    // Waits for the model's notice to clear, not just for the click, so the alert is out of the
    // way before the next row is clicked.
    clickButton(alert->findChild<QPushButton*>(QStringLiteral("OK")),
                [&] { return !list->list().limitNotice(); });

    // Removing one keeps the order; the form's row follows.
    clickLanguage(list, "en-US", [&] { return !chosen(list, "en-US"); });
    EXPECT_EQ(account->preferences().load().languages,
              (std::vector<std::string>{"ja-JP", "de-DE"}));
}

TEST_F(VoiceSettingsDesktopTest, TheOnDeviceRowsFollowTheSwitchAndTheLanguage) {
    // The order matters: en-US comes first and so is the candidate the section starts with, and
    // ja-JP is left to be selected later.
    account->preferences().update([](VoicePreferences& p) { p.languages = {"en-US", "ja-JP"}; });
    windows_->open("settings");
    settingsWindow()->resize(560, 760);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settingsWindow()));
    settle();
    auto* row = formIn(settingsWindow())->findChild<SettingsDrillRow*>("settings.more");
    clickShown(row, [&] { return stack()->depth() == 2; });
    auto* more = dynamic_cast<VoiceMoreSettingsView*>(stack()->top());
    ASSERT_NE(more, nullptr);
    // Refers to the model behind the page, so it may be used while the page is on the stack. The
    // test reads states here and the visible result from the widgets.
    OfflineInputModel& section = *more->offline()->section();
    auto* picker = control<QWidget>("offline.language", more);
    EXPECT_FALSE(picker->isVisible()) << "off: nothing under the switch";
    shot("offline-off");

    clickShown(control<QCheckBox>("offline.enable", more), [&] { return section.enabled(); });
    EXPECT_TRUE(picker->isVisible());
    // The first candidate; its model comes with the program when it is installed here.
    ASSERT_TRUE(settleUntil([&] {
        // What the first candidate settles on depends on the machine. The wait therefore accepts
        // whatever state follows the check and rules out just two cases: no state yet and still
        // checking.
        return section.state().has_value() && section.state() != OfflineModelState::checking;
    }));
    shot("offline-first");

    // Chosen on the model and not through the picker. The note must follow the model's state,
    // whoever changed it.
    section.selectLanguage("ja-JP");
    ASSERT_TRUE(settleUntil([&] { return section.state() == OfflineModelState::unsupported; }));
    auto* note = control<QLabel>("offline.lang_unsupported", more);
    EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(showing(note->text().toStdString()));
    shot("offline-unsupported");

    // Switching off hides the note and also empties the state, so no old "unsupported" is left for
    // a section that is off.
    clickShown(control<QCheckBox>("offline.enable", more), [&] { return !section.enabled(); });
    EXPECT_FALSE(note->isVisible());
    EXPECT_FALSE(section.state().has_value());
    // The section folds up; the rows below move up once the window has laid them out again.
    QTest::qWait(300);
    settle();

    // The dictation audio switch makes the flag file.
    auto* keep = control<QCheckBox>("settings.dictation_audio", more);
    clickButton(keep, [&] { return more->page()->keepAudio(); });
    // Looks at the disk as well as at the page, since the page's own value would not show whether
    // the archive had been switched.
    EXPECT_TRUE(std::filesystem::exists(account->history().audio()->folder() / "enabled.flag"));
    clickShown(control<QPushButton>("settings.dictation_audio.delete", more),
               [&] { return more->confirmation() != nullptr; });
    EXPECT_TRUE(showing(veltan("settings.dictation_audio.confirm")));
    shot("audio-confirm");
    // Cancelling is seen in the page's model: deleteAudio() is true while the question is open and
    // false once it has been answered.
    clickButton(more->confirmation()->findChild<QPushButton*>(QStringLiteral("action.cancel")),
                [&] { return !more->page()->deleteAudio(); });
}

}  // namespace
}  // namespace dovra::test
