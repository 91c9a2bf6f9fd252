/*
 * Builds the message box, opens it without blocking and reports the answer when the box finishes.
 * The choices become buttons in their given order, and the finished handler turns the clicked
 * button back into an index by that same order. The box deletes itself after closing, so a caller
 * that keeps the returned pointer must expect it to go stale.
 */
#include "ui/Confirmation.hpp"

#include "ui/LocalizedText.hpp"
#include "ui/ScreenSymbol.hpp"

#include <QLabel>
#include <QPushButton>

namespace dovra {

Confirmation::Choice Confirmation::cancelChoice() {
    return {"action.cancel", defaultText("action.cancel"), false};
}

QMessageBox* openConfirmation(QWidget* parent, const Confirmation& confirmation,
                              std::function<void(int picked)> answered) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(QString::fromStdString(confirmation.name));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(confirmation.icon);
    box->setWindowTitle(confirmation.title);
    box->setAccessibleName(confirmation.title);
    if (confirmation.boldTitle) {
        box->setTextFormat(Qt::RichText);
        // The title is escaped before it goes between the bold tags, so a "<" in it is shown as a
        // character and not read as markup.
        box->setText(QStringLiteral("<b>%1</b>").arg(confirmation.title.toHtmlEscaped()));
    } else {
        box->setTextFormat(Qt::PlainText);
        box->setText(confirmation.title);
    }
    if (!confirmation.detail.isEmpty()) {
        box->setInformativeText(confirmation.detail);
        // The label exists only once the informative text is set, and it is reached by the object
        // name Qt gives it. Its format is set apart from the box's own, which may be rich text for
        // the bold title.
        if (auto* detail = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
            detail->setTextFormat(Qt::PlainText);
        }
    }
    std::vector<QPushButton*> buttons;
    for (const Confirmation::Choice& choice : confirmation.choices) {
        QPushButton* button =
            box->addButton(choice.text, choice.destructive ? QMessageBox::DestructiveRole
                                                           : QMessageBox::AcceptRole);
        ScreenSymbol::name(button, choice.key, choice.text);
        buttons.push_back(button);
    }
    QPushButton* cancel = box->addButton(confirmation.cancel.text, QMessageBox::RejectRole);
    ScreenSymbol::name(cancel, confirmation.cancel.key, confirmation.cancel.text);
    box->setEscapeButton(cancel);
    // Return never confirms a destructive choice by itself.
    box->setDefaultButton(confirmation.firstChoiceByDefault && !buttons.empty() ? buttons.front()
                                                                                : cancel);
    box->setWindowModality(Qt::WindowModal);
    // The handler keeps its own copy of the buttons, since the local vector is gone by the time
    // the user answers.
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, buttons, answered = std::move(answered)](int) {
                         // With two choices, a click on the second gives 1; the cancel button is
                         // not in the list, so it leaves -1.
                         int picked = -1;
                         for (std::size_t i = 0; i < buttons.size(); ++i) {
                             if (box->clickedButton() == buttons[i]) picked = static_cast<int>(i);
                         }
                         answered(picked);
                     });
    // open returns at once, so the caller holds the pointer before the user can answer.
    box->open();
    return box;
}

}  // namespace dovra
