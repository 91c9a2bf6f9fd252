/*
 * Builds a plain Qt window with an explanation, a hidden problem line and a quit button in one
 * column. The constructor makes the widgets and wires the button to the caller's callback;
 * showProblem later fills and reveals the hidden line. The layout hands the labels and the button
 * to the window as children, so window_ frees them and problem_ is a borrowed pointer.
 */
#include "shell/FallbackWindow.hpp"

#include "foundation/Localization.hpp"
#include "shell/MenuBarIcon.hpp"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

namespace dovra {

namespace {

QString localized(const char* key, std::string_view table) {
    return QString::fromStdString(l10n::text(key, table));
}

}  // namespace

FallbackWindow::FallbackWindow(std::function<void()> onQuit)
    : window_(std::make_unique<QWidget>()) {
    QWidget& window = *window_;
    window.setWindowTitle(localized("window.main", l10n::kAppTable));
    window.setWindowIcon(MenuBarIcon::icon("waveform"));
    window.setMinimumWidth(380);

    auto* layout = new QVBoxLayout(&window);
    auto* explanation = new QLabel(localized("app.no_tray", l10n::kAppTable));
    explanation->setWordWrap(true);
    explanation->setTextFormat(Qt::PlainText);
    layout->addWidget(explanation);

    problem_ = new QLabel;
    problem_->setWordWrap(true);
    problem_->setTextFormat(Qt::PlainText);
    problem_->hide();
    layout->addWidget(problem_);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* quit = new QPushButton(localized("menu.quit", l10n::kAppDefaultTable));
    buttons->addWidget(quit);
    layout->addLayout(buttons);
    // The button is also the connection's context, so the callback is dropped with it. With an
    // empty callback a click does nothing.
    QObject::connect(quit, &QPushButton::clicked, quit, [onQuit = std::move(onQuit)] {
        if (onQuit) {
            onQuit();
        }
    });
}

// Defined here because the header just forward-declares QWidget, and unique_ptr needs the complete
// type to delete it.
FallbackWindow::~FallbackWindow() = default;

QWidget& FallbackWindow::widget() { return *window_; }

void FallbackWindow::showProblem(const std::string& text) {
    problem_->setText(QString::fromStdString(text));
    problem_->show();
    // Grow to the new text rather than clipping it.
    window_->adjustSize();
}

}  // namespace dovra
