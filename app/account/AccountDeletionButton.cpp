/*
 * Turns the account deletion state into a button, a busy bar, a caption and two dialogs. Clicks
 * and dialog answers go into an AccountDeletionModel, and its change notices run refresh(), which
 * reads the state back and updates the widgets. The dialogs open from that state and not straight
 * from a click. The callbacks into the model hold it weakly, and the destructor ends the
 * subscription before it removes any dialog still open.
 */
#include "account/AccountDeletionButton.hpp"

#include <QApplication>
#include "ui/ScreenPalette.hpp"

#include "account/AccountDeletionModel.hpp"
#include "ui/Confirmation.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/ScreenSymbol.hpp"
#include "ui/TextStyle.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace dovra {

namespace {

QColor destructiveColor() {
    return screenpalette::tone(screenpalette::Tone::destructive, QApplication::palette());
}

}  // namespace

AccountDeletionButton::AccountDeletionButton(std::shared_ptr<DovraSession> session,
                                             std::shared_ptr<MainQueue> queue,
                                             std::function<void()> prepare,
                                             std::function<void()> deleted, QWidget* parent)
    : QWidget(parent) {
    model_ = AccountDeletionModel::create(std::move(session), std::move(queue), std::move(prepare),
                                          std::move(deleted));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* line = new QHBoxLayout();
    line->setSpacing(6);
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("account.delete.progress"));
    progress_->setAccessibleName(defaultText("account.delete.progress"));
    // Equal bounds make QProgressBar show a moving busy indicator, as there is no measure of how
    // far a deletion has got.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(40, 8);
    progress_->hide();
    button_ = ScreenSymbol::button("account.delete", defaultText("account.delete"), {}, this);
    // Red while it can be pressed; disabled, it greys out as every button does.
    QPalette red = button_->palette();
    // Active covers the window in use and Inactive the same button while another window has the
    // focus, so both need the colour. The Disabled group is left as it was.
    red.setColor(QPalette::Active, QPalette::ButtonText, destructiveColor());
    red.setColor(QPalette::Inactive, QPalette::ButtonText, destructiveColor());
    button_->setPalette(red);
    line->addWidget(progress_);
    line->addWidget(button_);
    line->addStretch(1);
    column->addLayout(line);
    wait_ =
        textstyle::secondary(defaultText("account.delete.wait"), textstyle::kCaptionScale, this);
    ScreenSymbol::name(wait_, "account.delete.wait", wait_->text());
    wait_->setMinimumWidth(240);
    wait_->hide();
    column->addWidget(wait_);

    // model() hands out shared ownership, so the model's life is not tied to this widget. A weak
    // pointer keeps the connection from extending it.
    std::weak_ptr<AccountDeletionModel> weak = model_;
    connect(button_, &QPushButton::clicked, this, [weak] {
        if (auto model = weak.lock()) model->press();
    });
    // The raw this is valid because the destructor resets changes_ first. No first refresh() is
    // needed: a new model is neither busy nor deleting, which matches the enabled button and the
    // hidden bar and caption set up above.
    changes_ = model_->observeChanges([this] { refresh(); });
}

AccountDeletionButton::~AccountDeletionButton() {
    // Ended first so that no notice can run refresh() on a widget being torn down. A QPointer
    // reads null once its dialog is gone, so the deletes below touch only dialogs that still
    // exist.
    changes_.reset();
    // The dialogs belong to the window; without the button they would answer nobody.
    if (confirmation_) delete confirmation_.data();
    if (alert_) delete alert_.data();
}

void AccountDeletionButton::setBusy(bool busy) { model_->setBusy(busy); }

// A window-modal box whose title is also its bold first line, since a window manager may not
// show the title.
QMessageBox* AccountDeletionButton::makeBox(const QString& title, const QString& message,
                                            const char* name) {
    auto* box =
        new QMessageBox(QMessageBox::Warning, title, QString(), QMessageBox::NoButton, window());
    box->setTextFormat(Qt::RichText);
    // The text is parsed as rich text for the sake of the bold line, so the title is escaped; an
    // ampersand or angle bracket in a translation would otherwise be taken as markup.
    box->setText(QStringLiteral("<b>%1</b>").arg(title.toHtmlEscaped()));
    box->setInformativeText(message.toHtmlEscaped());
    box->setObjectName(QString::fromLatin1(name));
    box->setAccessibleName(title);
    box->setWindowModality(Qt::WindowModal);
    // Once the box destroys itself, alert_ reads null, and that lets refresh() open a new alert
    // for a later failure.
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

// Reads the whole state each time, so it does not matter how many changes one notice stands for. A
// dialog opens only when the state asks for it and its pointer is empty, so repeated notices leave
// an open dialog alone.
void AccountDeletionButton::refresh() {
    const bool deleting = model_->deleting();
    button_->setEnabled(model_->enabled());
    const QString label = defaultText(deleting ? "account.delete.progress" : "account.delete");
    button_->setText(label);
    button_->setAccessibleName(label);
    progress_->setVisible(deleting);
    // Busy and deleting both disable the button, but only busy shows this caption; a running
    // deletion shows the bar and the changed label instead.
    wait_->setVisible(model_->busy());

    std::weak_ptr<AccountDeletionModel> weak = model_;
    if (model_->confirming() && !confirmation_) {
        Confirmation question;
        question.name = "account.delete.title";
        question.title = defaultText("account.delete.title");
        question.detail = defaultText("account.delete.message");
        question.choices = {
            {"account.delete.confirm", defaultText("account.delete.confirm"), true}};
        question.cancel = Confirmation::cancelChoice();
        // picked is the index into choices, which holds one entry: 0 confirms, and any other value
        // counts as a cancel.
        confirmation_ = openConfirmation(window(), question, [weak](int picked) {
            auto model = weak.lock();
            if (!model) return;
            if (picked == 0) {
                model->confirm();
            } else {
                model->cancel();
            }
        });
    }

    const auto& failure = model_->failure();
    if (failure && !alert_) {
        const bool reauthenticate = *failure == AccountDeletionModel::Failure::reauthenticate;
        QMessageBox* box = makeBox(defaultText("account.delete.failed"),
                                   defaultText(AccountDeletionModel::messageKey(*failure)),
                                   "account.delete.failed");
        QPushButton* signOut = nullptr;
        if (reauthenticate) {
            signOut = box->addButton(defaultText("menu.signout"), QMessageBox::AcceptRole);
            ScreenSymbol::name(signOut, "menu.signout", signOut->text());
            box->setDefaultButton(signOut);
        }
        QPushButton* close = box->addButton(defaultText("action.clear"), QMessageBox::RejectRole);
        ScreenSymbol::name(close, "action.clear", close->text());
        box->setEscapeButton(close);
        if (!reauthenticate) box->setDefaultButton(close);
        // Both branches clear the failure, or the next refresh() would open the alert again.
        // signOut is tested first because it is null for other failures: clickedButton() can be
        // null too, and comparing the two alone would then take a plain close for a sign-out.
        connect(box, &QMessageBox::finished, this, [weak, box, signOut] {
            auto model = weak.lock();
            if (!model) return;
            if (signOut && box->clickedButton() == signOut) {
                model->signOut();
            } else {
                model->dismissFailure();
            }
        });
        alert_ = box;
        box->open();
    }
}

}  // namespace dovra
