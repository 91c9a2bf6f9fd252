#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace dovra {

// The question every screen asks before an act: a window-modal box, its choices named for the
// tests and for accessibility (object name the choice's key, accessible name its text), a
// cancel that Escape and closing the box also pick, and Return on the cancel unless the asking
// screen says its first choice is safe. The detail is shown as plain text, since it may carry
// a user's or another device's words. Main thread only.
struct Confirmation {
    struct Choice {
        std::string key;
        QString text;
        bool destructive = false;
    };

    std::string name;  // the box's object name
    // The window's title; with `boldTitle` also the box's bold first line, since a window
    // manager may not show the title.
    QString title;
    bool boldTitle = true;
    QString detail;
    std::vector<Choice> choices;  // in order
    Choice cancel;
    QMessageBox::Icon icon = QMessageBox::Warning;
    bool firstChoiceByDefault = false;

    // The usual cancel: "action.cancel" of the default table.
    static Choice cancelChoice();
};

// Opens the box over `parent` (its child, deleted once closed) and returns it; `answered` gets
// the index of the picked choice, or -1 for the cancel.
QMessageBox* openConfirmation(QWidget* parent, const Confirmation& confirmation,
                              std::function<void(int picked)> answered);

}  // namespace dovra
