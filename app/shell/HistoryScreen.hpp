#pragma once

#include "shell/ShellWindows.hpp"

namespace dovra {

// The history section's and the history window's screen: the account's history list, handed
// the account's history store, the model's engine and its history revision.
ShellWindows::HistoryScreenMaker historyListScreen();

}  // namespace dovra
