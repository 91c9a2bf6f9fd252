/*
 * Shows a sign-in form and runs its session operations as coroutines. What the form knows sits in
 * one shared state: input and outcomes change the state, and a single render pass copies it onto
 * the widgets. An action that starts an operation first checks that none is running, marks the
 * state busy and spawns a flow, which awaits the work and turns its result or exception into a
 * message. The form owns the state and waiting flows refer to it weakly, so a flow that ends after
 * the form has closed finds nothing to update.
 */
#include "account/SignInView.hpp"

#include "ui/ScreenPalette.hpp"

#include "ui/SegmentedPicker.hpp"

#include "auth/AuthError.hpp"
#include "auth/BrowserSignIn.hpp"
#include "auth/DovraSession.hpp"
#include "desktop/WebPage.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/Task.hpp"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <exception>
#include <utility>

namespace dovra {
namespace {

// The key of the message a successful operation shows; none for a sign-in.
using Outcome = std::optional<std::string>;

constexpr const char* kEmailNotVerified = "email_not_verified";
constexpr int kRowSpacing = 14;
constexpr int kInset = 24;
// Sizes of the text styles, relative to the body text.
constexpr double kLargeTitleScale = 2.0;
constexpr double kCalloutScale = 0.92;
constexpr double kFootnoteScale = 0.77;

QString text(std::string_view key) {
    return QString::fromStdString(l10n::text(key, l10n::kAppDefaultTable));
}

// A control's key is its object name, for tests and tools; screen readers read its text.
QString name(std::string_view key) { return QString::fromUtf8(key.data(), key.size()); }

// Scales the font the widget has now, so a second call multiplies again: 10 pt at 2.0 becomes 20
// pt, then 40 pt. Leaving out `bold` sets the text to non-bold.
void scaleFont(QWidget* widget, double scale, bool bold = false) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(bold);
    widget->setFont(font);
}

QPushButton* button(std::string_view key, QWidget* parent) {
    auto* made = new QPushButton(text(key), parent);
    made->setObjectName(name(key));
    // Return belongs to the password field alone.
    made->setAutoDefault(false);
    // A QDialog clicks its default button on Return, which would come on top of the password
    // field's own returnPressed.
    made->setDefault(false);
    return made;
}

}  // namespace

// The form's data, kept apart from the widget so that a flow can find out whether the form still
// exists. The form holds the lasting shared_ptr; a flow locks its weak_ptr only for the steps
// after an await. It has no mutex and belongs to the main thread.
struct SignInView::State {
    std::shared_ptr<DovraSession> session;
    std::shared_ptr<MainQueue> queue;
    std::function<void()> onSignedIn;
    SignInView* view = nullptr;  // none once the form is gone

    Mode mode = Mode::signIn;
    std::string email;
    std::string password;
    bool busy = false;
    std::optional<std::string> message;
    bool isError = false;
    // Changes only when the session refuses with an AuthError, so the resend button stays through
    // a resend and its success message.
    bool offerResend = false;
    bool waitingForBrowser = false;
};

// The operations' main-thread flows. They hold the state, never the widget: a form closed
// while its operation runs is left alone when the operation ends.
class SignInView::Flows {
public:
    // Awaits one operation and puts its outcome into the state. The parameters are values because
    // they must live in the coroutine frame across the suspension, when a caller's reference could
    // already dangle. An empty key after a success leaves the message line as SignInView::run
    // cleared it.
    static Task<void> run(std::weak_ptr<State> weak, std::string operation, Task<Outcome> work) {
        Outcome key;
        std::optional<AuthError> refusal;
        bool unexpected = false;
        try {
            key = co_await std::move(work);
        } catch (const AuthError& error) {
            refusal = error;
        } catch (...) {
            // The user sees a general text; the log keeps what it was.
            log::warn("sign-in form: {} failed: {}", operation, log::currentFailure());
            unexpected = true;
        }
        // Locked only after the await, so a waiting flow does not prolong the state's life. The
        // test for a null view covers a form destroyed while something else still held the state.
        const auto state = weak.lock();
        if (!state || state->view == nullptr) co_return;
        if (refusal) {
            state->message = refusal->message;
            state->isError = true;
            state->offerResend = refusal->code == kEmailNotVerified;
        } else if (unexpected) {
            state->message = l10n::text("signin.error.generic", l10n::kAppDefaultTable);
            state->isError = true;
        } else if (key) {
            state->message = l10n::text(*key, l10n::kAppDefaultTable);
            state->isError = false;
        }
        state->busy = false;
        state->view->render();
    }

    // Needs no view check, as it changes only the state; run() renders the new mode together with
    // the message.
    static Task<Outcome> signUp(std::weak_ptr<State> weak, std::shared_ptr<DovraSession> session,
                                std::string email, std::string password) {
        co_await session->signUp(email, password);
        // The fields keep what was typed, so the user can sign in once the address is confirmed.
        if (const auto state = weak.lock()) state->mode = Mode::signIn;
        co_return "signin.signup.sent";
    }

    static Task<Outcome> signIn(std::weak_ptr<State> weak, std::shared_ptr<DovraSession> session,
                                std::string email, std::string password) {
        co_await session->signIn(email, password);
        // This reference lasts to the end of the function: the callback may destroy the form, and
        // with it the form's own reference to the state.
        const auto state = weak.lock();
        if (state && state->view != nullptr) {
            state->password.clear();
            state->view->render();  // the field is empty before the host hears of it
            signedIn(*state);
        }
        co_return std::nullopt;
    }

    static Task<Outcome> sendReset(std::shared_ptr<DovraSession> session, std::string email) {
        co_await session->sendPasswordReset(email);
        co_return "signin.reset.sent";
    }

    static Task<Outcome> resend(std::shared_ptr<DovraSession> session, std::string email,
                                std::string password) {
        co_await session->resendVerification(email, password);
        co_return "signin.resend.sent";
    }

    static Task<Outcome> browser(std::weak_ptr<State> weak, std::shared_ptr<DovraSession> session,
                                 BrowserSignIn::Provider provider) {
        try {
            co_await session->signInWithBrowser(provider, &openWebPage);
        } catch (...) {
            // The waiting flag is cleared on both ways out. After a failure the exception goes on
            // to run(), which sets the message and renders, so no render() is needed here.
            if (const auto state = weak.lock()) state->waitingForBrowser = false;
            throw;
        }
        const auto state = weak.lock();
        if (state && state->view != nullptr) {
            // The browser had the front; the program takes it back.
            QWidget* window = state->view->window();
            window->raise();
            window->activateWindow();
            signedIn(*state);
            // Written to the state, which `state` keeps alive, and not to the form, which the
            // callback may just have destroyed.
            state->waitingForBrowser = false;
        }
        co_return std::nullopt;
    }

private:
    // The host may close and destroy the form from the callback.
    static void signedIn(const State& state) {
        if (auto callback = state.onSignedIn) callback();
    }
};

std::string_view toString(SignInView::Mode mode) {
    return mode == SignInView::Mode::signIn ? "signIn" : "signUp";
}

SignInView::SignInView(std::shared_ptr<DovraSession> session, std::shared_ptr<MainQueue> queue,
                       std::function<void()> onSignedIn, QWidget* parent)
    : QWidget(parent), state_(std::make_shared<State>()) {
    state_->session = std::move(session);
    state_->queue = std::move(queue);
    state_->onSignedIn = std::move(onSignedIn);
    // Set before any flow can start, since flows take a null view for a closed form.
    state_->view = this;
    // build() comes first: render() uses the widgets it creates without checking for null.
    build();
    render();
}

// Tells a flow that holds the state at this moment, such as one inside onSignedIn, not to touch
// the widget again.
SignInView::~SignInView() { state_->view = nullptr; }

SectionScreens::SignInFormMaker SignInView::maker() {
    return [](QWidget* parent, const std::shared_ptr<DovraSession>& session,
              const ScreenContext& context, std::function<void()> onSignedIn) -> QWidget* {
        return new SignInView(session, context.queue, std::move(onSignedIn), parent);
    };
}

void SignInView::build() {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(kRowSpacing);
    column->setContentsMargins(kInset, kInset, kInset, kInset);

    auto* title = new QLabel(text("app.name"), this);
    scaleFont(title, kLargeTitleScale, true);
    column->addWidget(title);

    // The two modes as one segmented choice.
    modes_ = new SegmentedPicker(this);
    // The order of the two calls fixes the indices: 0 is sign-in and 1 is sign-up, both in the
    // callback below and in render().
    signInMode_ = modes_->addSegment(name("signin.mode.signin"), text("signin.mode.signin"), true);
    signUpMode_ = modes_->addSegment(name("signin.mode.signup"), text("signin.mode.signup"), true);
    modes_->onChosen([this](int index) { setMode(index == 0 ? Mode::signIn : Mode::signUp); });
    column->addWidget(modes_);

    email_ = new QLineEdit(this);
    email_->setPlaceholderText(text("signin.email"));
    email_->setObjectName(name("signin.email"));
    email_->setAccessibleName(text("signin.email"));
    // textChanged also fires for setText(), which is why render() blocks signals when it writes to
    // a field. Rendering on each change keeps the buttons' enabled state in step with the input.
    connect(email_, &QLineEdit::textChanged, this, [this](const QString& typed) {
        state_->email = typed.toStdString();
        render();
    });
    column->addWidget(email_);

    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(text("signin.password"));
    password_->setObjectName(name("signin.password"));
    password_->setAccessibleName(text("signin.password"));
    connect(password_, &QLineEdit::textChanged, this, [this](const QString& typed) {
        state_->password = typed.toStdString();
        render();
    });
    connect(password_, &QLineEdit::returnPressed, this, [this] { submit(); });
    column->addWidget(password_);

    auto* primaryRow = new QHBoxLayout();
    primary_ = button("signin.button.signin", this);
    primary_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(primary_, &QPushButton::clicked, this, [this] { submit(); });
    primaryRow->addWidget(primary_);
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 0);  // turns without a measure
    progress_->setTextVisible(false);
    progress_->setMaximumWidth(kInset * 2);
    primaryRow->addWidget(progress_);
    column->addLayout(primaryRow);

    reset_ = button("signin.reset", this);
    reset_->setFlat(true);
    connect(reset_, &QPushButton::clicked, this, [this] { sendReset(); });
    column->addWidget(reset_, 0, Qt::AlignLeft);

    resend_ = button("signin.resend", this);
    resend_->setFlat(true);
    connect(resend_, &QPushButton::clicked, this, [this] { sendVerificationAgain(); });
    column->addWidget(resend_, 0, Qt::AlignLeft);

    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("signin.message"));
    message_->setWordWrap(true);
    scaleFont(message_, kCalloutScale);
    column->addWidget(message_);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    apple_ = button("signin.apple.browser", this);
    connect(apple_, &QPushButton::clicked, this, [this] { browserSignIn(true); });
    column->addWidget(apple_);

    google_ = button("signin.google", this);
    google_->setIcon(QIcon::fromTheme(QStringLiteral("applications-internet")));
    connect(google_, &QPushButton::clicked, this, [this] { browserSignIn(false); });
    column->addWidget(google_);

    waiting_ = new QLabel(text("signin.browser.waiting"), this);
    waiting_->setObjectName(QStringLiteral("signin.browser.waiting"));
    waiting_->setWordWrap(true);
    scaleFont(waiting_, kFootnoteScale);
    QPalette secondary = waiting_->palette();
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    waiting_->setPalette(secondary);
    column->addWidget(waiting_);
    column->addStretch(1);
}

// Copies the state onto the widgets without changing it, so it can follow any change and be
// repeated freely.
void SignInView::render() {
    const State& s = *state_;
    const bool signingIn = s.mode == Mode::signIn;
    modes_->setCurrent(signingIn ? 0 : 1);
    // Only the state's own changes reach the fields here (a password cleared after a sign-in).
    if (password_->text().toStdString() != s.password) {
        // Without the blocker setText() would emit textChanged, whose handler calls render() again
        // from inside render().
        const QSignalBlocker block(password_);
        password_->setText(QString::fromStdString(s.password));
    }
    // Compared first because setText() moves the cursor to the end, which would disturb typing in
    // the middle of the text.
    if (email_->text().toStdString() != s.email) {
        const QSignalBlocker block(email_);
        email_->setText(QString::fromStdString(s.email));
    }

    const std::string_view primaryKey = signingIn ? "signin.button.signin" : "signin.button.signup";
    primary_->setText(text(primaryKey));
    // The object name follows the mode, so a lookup of "signin.button.signin" finds no button in
    // sign-up mode.
    primary_->setObjectName(name(primaryKey));
    primary_->setEnabled(!s.busy && !s.email.empty() && !s.password.empty());
    progress_->setVisible(s.busy);

    reset_->setVisible(signingIn);
    reset_->setEnabled(!s.busy && !s.email.empty());
    resend_->setVisible(s.offerResend);
    resend_->setEnabled(!s.busy);

    message_->setVisible(s.message.has_value());
    message_->setText(s.message ? QString::fromStdString(*s.message) : QString());
    // Starts from the form's palette each time, so the error colour of an earlier outcome does not
    // carry over.
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText,
                     s.isError ? screenpalette::tone(screenpalette::Tone::destructive, palette)
                               : screenpalette::secondaryText(palette));
    message_->setPalette(palette);

    apple_->setEnabled(!s.busy);
    google_->setEnabled(!s.busy);
    waiting_->setVisible(s.busy && s.waitingForBrowser);
}

// `state_` becomes a weak_ptr on its way into Flows::run, so the spawned task does not own it. As
// a template this can be declared in the header without naming the type of the work.
template <typename Work>
void SignInView::run(std::string_view operation, Work work) {
    // Set before the task is spawned, so a second click or Return is turned away by the busy
    // checks in the callers.
    state_->busy = true;
    state_->message.reset();
    render();
    spawnMain(*state_->queue, Flows::run(state_, std::string(operation), std::move(work)));
}

void SignInView::submit() {
    State& s = *state_;
    // Repeats the button's conditions because Return in the password field and direct callers do
    // not go through the button.
    if (s.busy || s.email.empty() || s.password.empty()) return;
    if (s.mode == Mode::signUp) {
        // The flow gets copies of the address and password, so typing on during the operation does
        // not alter the request.
        run("sign-up", Flows::signUp(state_, s.session, s.email, s.password));
    } else {
        run("sign-in", Flows::signIn(state_, s.session, s.email, s.password));
    }
}

void SignInView::sendReset() {
    State& s = *state_;
    if (s.busy || s.email.empty()) return;
    run("password reset", Flows::sendReset(s.session, s.email));
}

void SignInView::sendVerificationAgain() {
    State& s = *state_;
    if (s.busy) return;
    // Sends what the fields hold now, which may differ from what was refused.
    run("verification mail", Flows::resend(s.session, s.email, s.password));
}

void SignInView::browserSignIn(bool apple) {
    State& s = *state_;
    if (s.busy) return;
    // Set before run(), whose first render() then shows the waiting text.
    s.waitingForBrowser = true;
    run("browser sign-in",
        Flows::browser(state_, s.session,
                       apple ? BrowserSignIn::Provider::apple : BrowserSignIn::Provider::google));
}

SignInView::Mode SignInView::mode() const { return state_->mode; }

// Also works while an operation runs: its flow was chosen at the start, so a switch does not
// redirect it.
void SignInView::setMode(Mode mode) {
    state_->mode = mode;
    render();
}

bool SignInView::isBusy() const { return state_->busy; }
bool SignInView::isWaitingForBrowser() const { return state_->waitingForBrowser; }
std::optional<std::string> SignInView::message() const { return state_->message; }
bool SignInView::isError() const { return state_->isError; }
bool SignInView::offersResend() const { return state_->offerResend; }

}  // namespace dovra
