/*
 * Makes a label that shows the recording's id, belonging to the given parent and findable by its
 * object name rec.detail.
 */
#include "RecordingsScreenDetail.hpp"

#include "RecordingsModel.hpp"

#include <QLabel>

namespace dovra {

QWidget* makeRecordingDetail(const std::shared_ptr<RecordingsModel>&, const std::string& id,
                             const ScreenContext&, QWidget* parent) {
    auto* detail = new QLabel(QString::fromStdString(id), parent);
    detail->setObjectName(QStringLiteral("rec.detail"));
    return detail;
}

}  // namespace dovra
