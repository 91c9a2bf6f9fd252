// A small window with a line edit, a text edit and a password field, driven line by line on
// standard input so the insertion tests can focus fields, own the clipboard and read back
// what a paste did. Every answer is one line on standard output. With "hold on" it plays a
// slow application: Ctrl+V is kept back, and the clipboard is fetched only at "release".

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

namespace {

void answer(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Keeps Ctrl+V back while on; the field it was meant for pastes later, when told.
class PasteHold : public QObject {
public:
    bool enabled = false;
    QWidget* held = nullptr;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!enabled || event->type() != QEvent::KeyPress) return false;
        if (!static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste)) return false;
        held = qobject_cast<QWidget*>(watched);
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("fields"));
    auto* layout = new QVBoxLayout(&window);
    auto* line = new QLineEdit;
    line->setObjectName(QStringLiteral("line"));
    line->setAccessibleName(QStringLiteral("line"));
    auto* other = new QLineEdit;
    other->setAccessibleName(QStringLiteral("other"));
    auto* text = new QTextEdit;
    text->setAcceptRichText(false);
    text->setAccessibleName(QStringLiteral("text"));
    auto* secret = new QLineEdit;
    secret->setEchoMode(QLineEdit::Password);
    secret->setAccessibleName(QStringLiteral("secret"));
    layout->addWidget(line);
    layout->addWidget(other);
    layout->addWidget(text);
    layout->addWidget(secret);
    PasteHold hold;
    for (QWidget* field :
         {static_cast<QWidget*>(line), static_cast<QWidget*>(other), static_cast<QWidget*>(text)})
        field->installEventFilter(&hold);
    window.resize(400, 300);
    window.show();

    auto fieldNamed = [&](const QByteArray& name) -> QWidget* {
        if (name == "line") return line;
        if (name == "other") return other;
        if (name == "text") return text;
        if (name == "secret") return secret;
        return nullptr;
    };

    std::string pending;
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const QByteArray command = QByteArray::fromStdString(pending.substr(0, end));
            pending.erase(0, end + 1);
            const QList<QByteArray> parts = command.split(' ');
            const QByteArray& verb = parts.value(0);
            QWidget* field = fieldNamed(parts.value(1));
            if (verb == "focus" && field != nullptr) {
                window.activateWindow();
                window.raise();
                field->setFocus(Qt::OtherFocusReason);
                answer("ok");
            } else if (verb == "focused") {
                // Whether the window is active and the named field has the keyboard focus.
                answer(window.isActiveWindow() && field != nullptr && field->hasFocus() ? "yes"
                                                                                        : "no");
            } else if (verb == "get" && field != nullptr) {
                // Hex of the UTF-8 text, then caret and selection in UTF-16 units.
                if (auto* edit = qobject_cast<QLineEdit*>(field)) {
                    const int start =
                        edit->hasSelectedText() ? edit->selectionStart() : edit->cursorPosition();
                    const int length =
                        edit->hasSelectedText() ? int(edit->selectedText().size()) : 0;
                    answer(edit->text().toUtf8().toHex() + ' ' +
                           QByteArray::number(edit->cursorPosition()) + ' ' +
                           QByteArray::number(start) + ' ' + QByteArray::number(length));
                } else {
                    const QTextCursor cursor = text->textCursor();
                    answer(text->toPlainText().toUtf8().toHex() + ' ' +
                           QByteArray::number(cursor.position()) + ' ' +
                           QByteArray::number(cursor.selectionStart()) + ' ' +
                           QByteArray::number(cursor.selectionEnd() - cursor.selectionStart()));
                }
            } else if (verb == "set" && field != nullptr) {
                const QString value = QString::fromUtf8(QByteArray::fromHex(parts.value(2)));
                if (auto* edit = qobject_cast<QLineEdit*>(field)) {
                    edit->setText(value);
                } else {
                    text->setPlainText(value);
                    text->moveCursor(QTextCursor::End);
                }
                answer("ok");
            } else if (verb == "select" && field != nullptr) {
                // Selects a range of a line field: start and length in UTF-16 units.
                if (auto* edit = qobject_cast<QLineEdit*>(field)) {
                    edit->setSelection(parts.value(2).toInt(), parts.value(3).toInt());
                    // As a selection by mouse or keys does on X11.
                    QGuiApplication::clipboard()->setText(edit->selectedText(),
                                                          QClipboard::Selection);
                    answer("ok");
                } else {
                    answer("no");
                }
            } else if (verb == "clip") {
                // Owns the clipboard with the formats given as pairs of format and hex data.
                auto* data = new QMimeData;
                for (qsizetype i = 1; i + 1 < parts.size(); i += 2) {
                    data->setData(QString::fromUtf8(parts[i]), QByteArray::fromHex(parts[i + 1]));
                }
                QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
                answer("ok");
            } else if (verb == "hold") {
                hold.enabled = parts.value(1) == "on";
                answer("ok");
            } else if (verb == "held") {
                answer(hold.held != nullptr ? "yes" : "no");
            } else if (verb == "release") {
                // The late fetch: the clipboard is read only now.
                if (auto* edit = qobject_cast<QLineEdit*>(hold.held)) edit->paste();
                if (auto* edit = qobject_cast<QTextEdit*>(hold.held)) edit->paste();
                hold.held = nullptr;
                answer("ok");
            } else if (verb == "quit") {
                answer("ok");
                QCoreApplication::quit();
            } else {
                answer("?");
            }
        }
    });
    answer("ready");
    return QApplication::exec();
}
