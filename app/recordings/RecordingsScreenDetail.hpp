#pragma once

#include "screens/ScreenContext.hpp"

#include <memory>
#include <string>

class QWidget;

namespace dovra {

class RecordingsModel;

// The detail screen of one recording that the list pushes, over the list's own model.
QWidget* makeRecordingDetail(const std::shared_ptr<RecordingsModel>& model, const std::string& id,
                             const ScreenContext& context, QWidget* parent);

}  // namespace dovra
