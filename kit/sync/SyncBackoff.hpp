#pragma once

#include <cstdint>

namespace dovra {

// Seconds the account sync loop waits before its next pass: 300 after a success or with sync
// off; 600 after a sign-in failure (401, 403); otherwise min(5 · 2^min(failures, 20), 600)
// times `jitter` (which the loop draws from 0.7 … 1.3).
double syncBackoffDelay(int failures, std::int64_t status, double jitter);

}  // namespace dovra
