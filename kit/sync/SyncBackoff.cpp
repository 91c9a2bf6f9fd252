/*
 * Computes a capped exponential wait.
 */
#include "sync/SyncBackoff.hpp"

#include <algorithm>
#include <cmath>

namespace dovra {

double syncBackoffDelay(int failures, std::int64_t status, double jitter) {
    if (failures <= 0) return 300;
    if (status == 401 || status == 403) return 600;
    // Before the jitter, 3 failures give 5 · 8 = 40, and 7 give 640, held at 600.
    double base = std::min(5.0 * std::ldexp(1.0, std::min(failures, 20)), 600.0);
    return base * jitter;
}

}  // namespace dovra
