#pragma once

#include "ui/SectionScreens.hpp"

namespace dovra {

// The history section's and the history window's screen: the account's history list, handed
// the account's history store, the model's engine and its history revision.
SectionScreens::HistoryScreenMaker historyListScreen();

}  // namespace dovra
