#pragma once

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>

#include <cstddef>

namespace dovra::bench {

// Every format of the clipboard read from its owner, as plainly as Qt reads it: what any paste
// that keeps the user's clipboard has to wait for.
inline std::size_t readWholeClipboard() {
    std::size_t bytes = 0;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (data == nullptr) return bytes;
    for (const QString& format : data->formats())
        bytes += static_cast<std::size_t>(data->data(format).size());
    return bytes;
}

}  // namespace dovra::bench
