#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/SectionScreens.hpp"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace dovra {

class SegmentedPicker;

class DovraSession;
class MainQueue;

// The screen with which a signed-out user gets in: sign in with e-mail and password, create an
// account, ask for a password-reset or the verification mail again, or sign in through the
// web browser. It talks only to the session, runs one operation at a time and shows its
// outcome; a failure text that comes from the session is shown as it came. Its texts are keys
// of the default table ("Localizable"), and every control's accessible name is its key
// ("signin.email"). Main thread only.
class SignInView : public QWidget {
public:
    enum class Mode { signIn, signUp };

    // `onSignedIn` runs once after a successful e-mail or browser sign-in; it may close and
    // destroy the form. An operation still under way when the form goes runs on in the session;
    // its outcome is not shown and `onSignedIn` is not called.
    SignInView(std::shared_ptr<DovraSession> session, std::shared_ptr<MainQueue> queue,
               std::function<void()> onSignedIn, QWidget* parent = nullptr);
    ~SignInView() override;
    SignInView(const SignInView&) = delete;

    // The sign-in form's maker: the form of the session, on the context's queue.
    static SectionScreens::SignInFormMaker maker();
    SignInView& operator=(const SignInView&) = delete;

    // The primary button and Return in the password field: signs in or creates the account.
    void submit();
    void sendReset();
    void sendVerificationAgain();
    // The browser sign-in with Apple (true) or Google (false) on the hosted sign-in page,
    // opened through the desktop's web-page opener.
    void browserSignIn(bool apple);

    // The view state, as shown.
    Mode mode() const;
    void setMode(Mode mode);
    bool isBusy() const;
    bool isWaitingForBrowser() const;
    // The outcome line (display text) and whether it reports a failure.
    std::optional<std::string> message() const;
    bool isError() const;
    bool offersResend() const;

private:
    struct State;
    class Flows;
    void build();
    void render();
    // Starts one operation: busy and no message now, then the work's flow.
    template <typename Work>
    void run(std::string_view operation, Work work);

    std::shared_ptr<State> state_;

    SegmentedPicker* modes_ = nullptr;
    QAbstractButton* signInMode_ = nullptr;
    QAbstractButton* signUpMode_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* primary_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* reset_ = nullptr;
    QPushButton* resend_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* apple_ = nullptr;
    QPushButton* google_ = nullptr;
    QLabel* waiting_ = nullptr;
};

// "signIn", "signUp".
std::string_view toString(SignInView::Mode mode);

}  // namespace dovra
