#pragma once

#include <functional>

namespace dovra {

// Tests only: `hook` runs in every atomic write just before the new content is flushed, on the
// writing thread, so a test can play a slow disk (a hook that sleeps) or see which thread
// flushes. An empty function removes it. Never set by the program.
void setAtomicWriteFlushHookForTesting(std::function<void()> hook);

}  // namespace dovra
