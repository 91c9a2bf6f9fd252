// The sign-in form on a real X server against a stand-in child: the field rules, one operation
// at a time, each outcome as the session gives it, and the browser sign-in through the
// desktop's web-page opener.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/SignInView.hpp"
#include "auth/DovraSession.hpp"
#include "auth/SignedInUser.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/Localization.hpp"
#include "foundation/ThreadPool.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraConfig.hpp"
#include "shell/QtMainQueue.hpp"
#include "tests/auth/TestBrowser.hpp"
#include "tests/kit/auth/AuthTestDoubles.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/StandinProcess.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"
#include "ui/ScreenPalette.hpp"

#include <QAccessible>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra::test {

// Plays the user's browser for the desktop's web-page opener: remembers each page and then
// does with the sign-in page what the test asked, on a later turn, as a browser would.
class PretendBrowser : public QObject {
    Q_OBJECT

public:
    // What the deferred turn of openUrl does with the page. With nothing the sign-in is left
    // waiting and has to end some other way; signIn posts the completed data as it came;
    // postNoToken posts the same data with an empty refresh token.
    enum class Then { nothing, signIn, postNoToken };

    // Zero until SetUp fills in the child's port; completeSignInPage needs the real one to finish
    // a page.
    int standinPort = 0;
    Then then = Then::nothing;
    std::string email = "browser.user@example.com";
    // Pages in the order they were opened, in fully encoded form. The object lasts for a whole
    // test, so a test that loops over cases clears this list between them and then reads index 0.
    std::vector<std::string> opened;

public Q_SLOTS:
    // QDesktopServices calls this slot by its name. The page is recorded before the slot returns,
    // so a test can wait for the list to fill, while the answer follows later.
    void openUrl(const QUrl& url) {
        opened.push_back(url.toString(QUrl::FullyEncoded).toStdString());
        const std::string page = opened.back();
        // The zero timer lets the opener return before the callback is posted. The page is
        // captured by value because the list may be cleared or grow in between; the choice and the
        // email are read when the timer fires. With this object as the timer's context, a pending
        // answer is dropped if the object is destroyed.
        QTimer::singleShot(0, this, [this, page] {
            if (then == Then::nothing) return;
            nlohmann::json completed = completeSignInPage(standinPort, page, email);
            // The other fields stay as completeSignInPage returned them, so this post differs from
            // a finished sign-in in the token alone.
            if (then == Then::postNoToken) completed["refresh_token"] = "";
            postSignInCallback(completed);
        });
    }
};

namespace {

using namespace std::chrono_literals;
// Used both to create accounts and to fill the form, so the two match unless a test types another
// password.
constexpr const char* kPassword = "correct horse";
constexpr const char* kSignInPath = "/identitytoolkit/v1/accounts:signInWithPassword";
constexpr const char* kSignUpPath = "/identitytoolkit/v1/accounts:signUp";

// Expected texts come from two tables: the form's own signin.* texts from this one, and the auth.*
// refusals from the kit's table below.
std::string appText(const char* key) { return l10n::text(key, l10n::kAppDefaultTable); }
std::string kitText(const char* key) { return l10n::text(key, l10n::kKitTable); }

class SignInViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // QApplication keeps references to argc and argv for its whole life, so they are static
        // and outlast this function.
        static int argc = 1;
        static char name[] = "test_app_screens";
        static char* argv[] = {name, nullptr};
        // Qt reads the platform name and the display while the application is constructed. The
        // ScopedEnv members have set both by now, and no widget may be made before this line.
        app_ = std::make_unique<QApplication>(argc, argv);
        queue_ = std::make_shared<QtMainQueue>();
        browser_.standinPort = standin_.port();
        // Both web schemes go to the pretend browser, so no real browser starts. Other schemes,
        // such as file, have no handler here. The registration holds a plain pointer to browser_,
        // which is why TearDown removes it.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser_, "openUrl");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser_, "openUrl");
        session_ = makeSession();
    }

    // Takes things down in dependency order: URL handlers, form, session, queue, application.
    // Waiting for the session needs a running event loop, and the form is a widget, so both have
    // to be finished while the application still exists.
    void TearDown() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        form_.reset();
        // Flows keep the session alive; every one of them ends before the queue goes.
        std::weak_ptr<DovraSession> last = session_;
        session_.reset();
        // The weak pointer expires once the last flow lets go of the session. A timeout is
        // recorded as a failure without leaving the function, so the queue and the application are
        // still released.
        EXPECT_TRUE(pumpUntil([&] { return last.expired(); }));
        queue_.reset();
        app_.reset();
    }

    std::shared_ptr<DovraSession> makeSession(std::optional<std::string> signInPage = std::nullopt,
                                              std::shared_ptr<const Clock> clock = nullptr) {
        DovraSession::Settings settings;
        const std::string base = standin_.baseUrl();
        settings.endpoints = standin_.endpoints();
        settings.transport = std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
        settings.secrets = secrets_;
        settings.root = root_.path();
        settings.defaults = std::make_shared<InMemoryUserDefaults>();
        settings.temporaryDirectory = temporary_.path();
        settings.clock = std::move(clock);
        settings.signInPage = signInPage ? signInPage : BrowserSignIn::signInPage(base);
        return DovraSession::create(std::move(settings), queue_, pool_);
    }

    // Makes and shows a new form, replacing an earlier one. The host callback stores what the
    // password field holds at the moment of the call, so the list tells both how often the host
    // was told and whether the field was already empty. It reaches the field through form_, which
    // must hold the form when the callback runs.
    void showForm() {
        form_ = std::make_unique<SignInView>(session_, queue_, [this] {
            signedInCalls_.push_back(control<QLineEdit>("signin.password")->text().toStdString());
        });
        form_->show();
    }

    // The form's control whose object name is `key`.
    template <typename T>
    T* control(const char* key) const {
        // The search goes through the whole widget tree by object name. A miss is recorded with
        // the name and gives null, so the log says which control was wanted.
        T* found = form_->findChild<T*>(QLatin1String(key));
        if (!found) ADD_FAILURE() << "no control named " << key;
        return found;
    }
    QPushButton* button(const char* key) const { return control<QPushButton>(key); }
    QLabel* messageLine() const { return form_->findChild<QLabel*>("signin.message"); }
    QLabel* waitingLine() const { return form_->findChild<QLabel*>("signin.browser.waiting"); }

    // Replaces the field's content. The text arrives as key events, so the form reacts as it does
    // to a user; an empty text just clears the field.
    void type(const char* key, const std::string& text) {
        QLineEdit* field = control<QLineEdit>(key);
        field->clear();
        QTest::keyClicks(field, QString::fromStdString(text));
    }

    // Sends a real press and release, so a disabled button does not react, unlike a direct call to
    // the form's submit.
    void click(const char* key) { QTest::mouseClick(button(key), Qt::LeftButton); }

    // Runs this thread's event loop while it checks the condition, which lets timers, network
    // replies and main-queue work proceed. It gives false when the limit passes; the default
    // becomes 60000 for Qt's millisecond argument.
    static bool pumpUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = 60s) {
        return QTest::qWaitFor(condition, static_cast<int>(limit.count()));
    }
    // True at once if the form is idle, so it also passes when no operation ever started. The
    // checks after it have to show that the expected outcome came.
    bool settled() {
        return pumpUntil([&] { return !form_->isBusy(); });
    }
    // The operation's flow runs on this thread: the event loop runs while the stand-in holds.
    bool awaitHeld(const char* path) {
        return pumpUntil([&] { return standin_.held(path) == 1; });
    }

    // Runs one of the session's own flows to its end.
    void run(Task<void> task) {
        // A failure inside the flow is thrown again here, so a failed preparation stops the test
        // instead of letting it go on without its account. The error is read after the flow is
        // done.
        auto flow = spawnMain(*queue_, std::move(task));
        ASSERT_TRUE(pumpUntil([&] { return flow.isDone(); }));
        if (std::exception_ptr error = flow.error()) std::rethrow_exception(error);
    }
    void createAccount(const std::string& email, bool verified) {
        // Set before the sign-up so that the new account takes it: with true it can sign in at
        // once, with false its first sign-in is refused as unconfirmed.
        standin_.setStateDocument("identity", {{"verifyEmailOnSignUp", verified}});
        run(session_->signUp(email, kPassword));
    }

    // What the user sees of the outcome line.
    struct Shown {
        // Visibility, text and colour are compared as one value, so a right text in the wrong
        // colour, or on a hidden line, still fails.
        bool visible = false;
        std::string text;
        bool red = false;
        bool operator==(const Shown&) const = default;
    };
    Shown shown() const {
        QLabel* line = messageLine();
        // The expected red is worked out from the line's own palette, so the comparison follows
        // the current colours rather than a fixed value. The text is read even when the line is
        // hidden; tests that expect no message therefore look at visible alone.
        return {line->isVisible(), line->text().toStdString(),
                line->palette().color(QPalette::WindowText) ==
                    screenpalette::tone(screenpalette::Tone::destructive, line->palette())};
    }

    // Every button of the form is disabled and the progress indicator turns.
    bool showsRunning() const {
        // Hidden buttons are passed over, and so are checkable ones such as the mode switch, which
        // may stay enabled during an operation. One visible, enabled, plain button is enough for
        // false.
        for (QPushButton* each : form_->findChildren<QPushButton*>()) {
            if (each->isEnabled() && each->isVisible() && !each->isCheckable()) return false;
        }
        return form_->findChild<QProgressBar*>()->isVisible();
    }

    // Declaration order matters from here on: the X server starts first because DISPLAY takes its
    // name, and both variables are set before SetUp makes the application. Destruction runs the
    // other way, so the environment is restored before the server stops.
    PrivateDesktop desktop_{{.screen = "640x480x24"}};
    ScopedEnv display_{"DISPLAY", desktop_.displayName().c_str()};
    ScopedEnv platform_{"QT_QPA_PLATFORM", "xcb"};
    StandinProcess standin_;
    ScratchFolder root_;
    ScratchFolder temporary_;
    // Held by its concrete type so that a test can switch failWrites on and off under a live
    // session.
    std::shared_ptr<TestSecretStore> secrets_ = std::make_shared<TestSecretStore>();
    std::shared_ptr<ThreadPool> pool_ = std::make_shared<ThreadPool>();
    std::unique_ptr<QApplication> app_;
    std::shared_ptr<QtMainQueue> queue_;
    PretendBrowser browser_;
    std::shared_ptr<DovraSession> session_;
    std::unique_ptr<SignInView> form_;
    std::vector<std::string> signedInCalls_;  // the password field at each call
};

// "Empty" is no characters at all; spaces fill a field.
TEST_F(SignInViewTest, TheFieldsDecideWhichButtonsWork) {
    showForm();
    // primary is the sign-in button, reset the password reset. The reset needs just an address, so
    // "a" with no password gives false and true, while "p" with no address gives false for both.
    struct Case {
        const char* email;
        const char* password;
        bool primary;
        bool reset;
    };
    const Case cases[] = {
        {"", "", false, false},
        {"a", "", false, true},
        {"", "p", false, false},
        {"  ", "  ", true, true},
        {"ada@example.com", kPassword, true, true},
    };
    // The rows share one form, and type clears a field first, so nothing is left over from the row
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.email + "' / '" + c.password + "'");
        type("signin.email", c.email);
        type("signin.password", c.password);
        EXPECT_EQ(button("signin.button.signin")->isEnabled(), c.primary);
        EXPECT_EQ(button("signin.reset")->isEnabled(), c.reset);
        // The browser sign-ins take nothing from the fields, so they stay enabled even in the row
        // where both are empty.
        EXPECT_TRUE(button("signin.apple.browser")->isEnabled());
        EXPECT_TRUE(button("signin.google")->isEnabled());
    }

    // Every control shows its table's text, never its key, and a screen reader reads that text.
    auto readName = [](QWidget* widget) {
        return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
    };
    for (QPushButton* each : form_->findChildren<QPushButton*>()) {
        SCOPED_TRACE(each->objectName().toStdString());
        EXPECT_TRUE(each->objectName().startsWith(QLatin1String("signin.")));
        EXPECT_NE(each->text(), each->objectName());
        EXPECT_EQ(readName(each), each->text());
    }
    for (QLineEdit* each : form_->findChildren<QLineEdit*>()) {
        SCOPED_TRACE(each->objectName().toStdString());
        EXPECT_NE(each->placeholderText(), each->objectName());
        EXPECT_EQ(readName(each), each->placeholderText());
    }
    // The waiting line is not showing yet, but its text must already be the translated one.
    EXPECT_NE(waitingLine()->text(), QStringLiteral("signin.browser.waiting"));

    // Return acts in the password field only, and only with both fields filled.
    type("signin.email", "");
    type("signin.password", "");
    // Two presses that must do nothing: here the right field with nothing filled in, and below the
    // address field with both filled. The checks after them cover both.
    QTest::keyClick(control<QLineEdit>("signin.password"), Qt::Key_Return);
    type("signin.email", "ada@example.com");
    type("signin.password", kPassword);
    QTest::keyClick(control<QLineEdit>("signin.email"), Qt::Key_Return);
    EXPECT_FALSE(form_->isBusy());
    EXPECT_TRUE(standin_.requests(kSignInPath).empty());
    EXPECT_FALSE(shown().visible);
}

TEST_F(SignInViewTest, ASignUpRunsAloneThenReturnsToSignInWithTheFieldsKept) {
    // With confirmation outstanding the sign-up ends in a "sent" message rather than in a
    // signed-in user.
    standin_.setStateDocument("identity", {{"verifyEmailOnSignUp", false}});
    showForm();
    click("signin.mode.signup");
    EXPECT_EQ(form_->mode(), SignInView::Mode::signUp);
    EXPECT_FALSE(button("signin.reset")->isVisible()) << "no reset while creating an account";
    // In this mode the main button goes by another object name, so finding it is itself the check.
    EXPECT_TRUE(button("signin.button.signup"));

    type("signin.email", "new@example.com");
    type("signin.password", kPassword);
    standin_.script({{"path", kSignUpPath}, {"hold", true}, {"then", "serve"}});
    click("signin.button.signup");
    ASSERT_TRUE(awaitHeld(kSignUpPath));
    EXPECT_TRUE(form_->isBusy());
    EXPECT_TRUE(showsRunning());
    EXPECT_FALSE(waitingLine()->isVisible());
    // A second press finds the form busy: one operation at a time.
    form_->submit();
    // The direct submit above goes past the disabled button and this one uses the keyboard. Were
    // either accepted, the request count below would be 2.
    QTest::keyClick(control<QLineEdit>("signin.password"), Qt::Key_Return);
    standin_.release(kSignUpPath);
    ASSERT_TRUE(settled());

    EXPECT_EQ(standin_.requests(kSignUpPath).size(), 1u);
    EXPECT_EQ(shown(), (Shown{true, appText("signin.signup.sent"), false}));
    EXPECT_EQ(form_->mode(), SignInView::Mode::signIn);
    EXPECT_TRUE(button("signin.mode.signin")->isChecked());
    EXPECT_TRUE(button("signin.button.signin")->isEnabled());
    EXPECT_TRUE(button("signin.reset")->isVisible());
    // The password stays because nobody was signed in; a successful sign-in empties it.
    EXPECT_EQ(control<QLineEdit>("signin.password")->text().toStdString(), kPassword);
    EXPECT_TRUE(signedInCalls_.empty());
    EXPECT_FALSE(session_->user().value());
}

// The resend button follows the last refusal: shown for an unconfirmed address, kept by its
// own success and by an unexpected failure, hidden by any other refusal.
TEST_F(SignInViewTest, TheResendOfferFollowsTheLastRefusal) {
    createAccount("ada@example.com", false);
    showForm();
    type("signin.email", "ada@example.com");
    type("signin.password", kPassword);

    // One step and what must be seen after it. The steps run on the same form and build on each
    // other, so their order is part of the test.
    struct Step {
        const char* what;
        std::function<void()> act;
        Shown expected;
        bool resend;
    };
    const std::vector<Step> steps = {
        {"sign in unconfirmed",
         [&] { click("signin.button.signin"); },
         {true, kitText("auth.email_not_verified"), true},
         true},
        {"mail again",
         [&] { click("signin.resend"); },
         {true, appText("signin.resend.sent"), false},
         true},
        {"an unexpected failure",
         [&] {
             // Marks the stored accounts as confirmed, so the sign-in gets past the earlier
             // refusal and fails at the secret store instead. That error has no text of its own
             // and shows the generic one.
             auto accounts = standin_.stateDocument("identityAccounts").value();
             for (auto& account : accounts) account["emailVerified"] = true;
             standin_.setStateDocument("identityAccounts", accounts);
             secrets_->failWrites = true;
             click("signin.button.signin");
         },
         {true, appText("signin.error.generic"), true},
         true},
        {"a wrong password",
         [&] {
             // Writes work again, so the wrong password is the one reason left for this step to
             // fail.
             secrets_->failWrites = false;
             type("signin.password", "not the password");
             QTest::keyClick(control<QLineEdit>("signin.password"), Qt::Key_Return);
         },
         {true, kitText("auth.wrong_credentials"), true},
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        ASSERT_TRUE(settled());
        EXPECT_EQ(shown(), step.expected);
        // Over the four steps this reads true, true, true, false: the generic failure leaves the
        // offer from the first step standing, and the wrong password takes it away.
        EXPECT_EQ(button("signin.resend")->isVisible(), step.resend);
        // The form's own flag has to agree with the colour drawn.
        EXPECT_EQ(form_->isError(), step.expected.red);
        // After a failure the fields keep what the user typed and the buttons work again.
        EXPECT_EQ(control<QLineEdit>("signin.email")->text(), QStringLiteral("ada@example.com"));
        EXPECT_TRUE(button("signin.button.signin")->isEnabled());
    }
    EXPECT_TRUE(signedInCalls_.empty());
}

TEST_F(SignInViewTest, ASignInEmptiesThePasswordBeforeTheHostHearsOfIt) {
    createAccount("ada@example.com", true);
    showForm();
    // The session trims the address; the form passes it as typed.
    type("signin.email", "  ada@example.com ");
    type("signin.password", kPassword);
    QTest::keyClick(control<QLineEdit>("signin.password"), Qt::Key_Return);
    ASSERT_TRUE(settled());
    // One entry means the host was told once, and the empty string means the password field had
    // been cleared by then.
    EXPECT_EQ(signedInCalls_, std::vector<std::string>{""});
    ASSERT_TRUE(session_->user().value());
    EXPECT_EQ(session_->user().value()->email, "ada@example.com");
    EXPECT_FALSE(shown().visible);
    // The address was typed with spaces around it. The quotes in the pattern show that the trimmed
    // form went over the wire, not just into the user record.
    EXPECT_THAT(standin_.requests(kSignInPath).at(0).body,
                ::testing::HasSubstr("\"email\":\"ada@example.com\""));
}

TEST_F(SignInViewTest, APasswordResetIsAskedForTheAddressTyped) {
    createAccount("ada@example.com", true);
    showForm();
    type("signin.email", "ada@example.com");
    click("signin.reset");
    ASSERT_TRUE(settled());
    EXPECT_EQ(shown(), (Shown{true, appText("signin.reset.sent"), false}));
    // The newest mail is checked, since creating the account may have left one before it. A
    // missing key reads as an empty string and fails the comparison rather than throwing.
    const auto mails = standin_.stateDocument("identityMail");
    ASSERT_TRUE(mails && !mails->empty());
    EXPECT_EQ(mails->back().value("requestType", ""), "PASSWORD_RESET");
    EXPECT_EQ(mails->back().value("email", ""), "ada@example.com");
}

// The browser sign-in: the waiting line while the browser has the user, then the outcome;
// a page that cannot be opened fails at once.
TEST_F(SignInViewTest, TheBrowserSignInWaitsThenShowsItsOutcome) {
    struct Case {
        const char* what;
        bool apple;
        PretendBrowser::Then then;
        bool openable = true;
        bool timesOut = false;
        std::optional<Shown> failure;  // none: signed in
    };
    const std::vector<Case> cases = {
        {"Apple, finished in the browser", true, PretendBrowser::Then::signIn, true, false,
         std::nullopt},
        {"Google, the page sends no token", false, PretendBrowser::Then::postNoToken, true, false,
         Shown{true, kitText("auth.browser_failed"), true}},
        {"nobody finishes before the wait runs out", true, PretendBrowser::Then::nothing, true,
         true, Shown{true, kitText("auth.browser_timeout"), true}},
        {"the page cannot be opened", false, PretendBrowser::Then::nothing, false, false,
         Shown{true, kitText("auth.browser_failed"), true}},
    };
    // Each case makes its own session with its own page and clock, so the one from SetUp is
    // dropped first.
    session_.reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The clock starts at the present and then moves when told to, so the timeout case does
        // not have to wait in real time.
        auto clock =
            std::make_shared<FakeClock>(Date::fromSystem(std::chrono::system_clock::now()));
        session_ = makeSession(
            c.openable ? std::nullopt : std::optional<std::string>("file:///page"), clock);
        signedInCalls_.clear();
        browser_.opened.clear();
        browser_.then = c.then;
        showForm();

        click(c.apple ? "signin.apple.browser" : "signin.google");
        // Checked straight after the click, before the test runs the event loop. It holds for the
        // page that cannot be opened too, whose failure is shown later.
        EXPECT_TRUE(form_->isWaitingForBrowser());
        if (c.openable) {
            ASSERT_TRUE(pumpUntil([&] { return !browser_.opened.empty(); }));
            EXPECT_EQ(queryValue(browser_.opened[0], "provider"), c.apple ? "apple" : "google");
            // The pretend browser may already have answered while the loop above was running. The
            // waiting state is therefore checked just in the runs where the form is still busy.
            if (form_->isBusy()) {
                EXPECT_TRUE(waitingLine()->isVisible());
                EXPECT_TRUE(showsRunning());
            }
        }
        if (c.timesOut) {
            // The timeout has to be waiting on the clock before the clock moves; a wait begun
            // after the jump would count from the new time and not run out.
            ASSERT_TRUE(clock->waitForWaiters(1));
            clock->advance(std::chrono::seconds(301));
        }
        ASSERT_TRUE(settled());

        EXPECT_FALSE(waitingLine()->isVisible());
        EXPECT_FALSE(form_->isWaitingForBrowser());
        EXPECT_TRUE(button("signin.apple.browser")->isEnabled());
        if (c.failure) {
            EXPECT_EQ(shown(), *c.failure);
            EXPECT_TRUE(signedInCalls_.empty());
            EXPECT_FALSE(session_->user().value());
        } else {
            EXPECT_FALSE(shown().visible);
            EXPECT_EQ(signedInCalls_.size(), 1u);
            ASSERT_TRUE(session_->user().value());
            EXPECT_EQ(session_->user().value()->email, browser_.email);
        }
        // The file address has no handler, so nothing may have reached the pretend browser.
        if (!c.openable) {
            EXPECT_TRUE(browser_.opened.empty());
        }
        // The session's flows end before the next case makes another.
        form_.reset();
        std::weak_ptr<DovraSession> last = session_;
        session_.reset();
        ASSERT_TRUE(pumpUntil([&] { return last.expired(); }));
    }
}

// A form closed while its operation runs is left alone when the operation ends.
TEST_F(SignInViewTest, AFormClosedWhileItWaitsIsLeftAlone) {
    createAccount("ada@example.com", true);
    showForm();
    type("signin.email", "ada@example.com");
    type("signin.password", kPassword);
    standin_.script({{"path", kSignInPath}, {"hold", true}, {"then", "serve"}});
    click("signin.button.signin");
    ASSERT_TRUE(awaitHeld(kSignInPath));
    // The request is still held here, so the form goes while its operation is in the middle of its
    // work.
    form_.reset();
    standin_.release(kSignInPath);
    // The sign-in belongs to the session and completes without the form. Waiting for the user
    // shows that the flow really got past the point where it could have told the host.
    ASSERT_TRUE(pumpUntil([&] { return session_->user().value().has_value(); }));
    EXPECT_TRUE(signedInCalls_.empty());
}

}  // namespace
}  // namespace dovra::test

#include "SignInViewTest.moc"
