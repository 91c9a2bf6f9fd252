#pragma once

// An editor sheet that follows a model's open draft: one sheet per opening (the draft's id),
// refreshed while that draft stays open and closed when it ends. The sheet's own closing ends
// its draft, unless another opening has taken its place meanwhile.

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>

namespace dovra {

template <typename Sheet>
void followDraft(QPointer<Sheet>& sheet, const std::optional<std::string>& draftID,
                 QObject* context, const std::function<Sheet*()>& make,
                 const std::function<void(const std::string& draftID)>& closed) {
    if (draftID && (!sheet || sheet->draftID() != *draftID)) {
        if (sheet) sheet->deleteLater();
        sheet = make();
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(sheet, &QDialog::finished, context,
                         [closed, id = *draftID] { closed(id); });
        sheet->open();
    } else if (draftID && sheet) {
        sheet->refresh();
    } else if (!draftID && sheet) {
        sheet->close();
    }
}

}  // namespace dovra
