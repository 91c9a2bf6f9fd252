#pragma once

#include <array>

namespace dovra {

// When automatic recovery looks at the pending jobs after an account opens: the wait in seconds
// before each of its passes, each counted from the end of the pass before it. With passes that
// take no time they start 0, 60, 180, 480, 1380, 3180 and 6780 s after the account opened.
struct RecoverySchedule {
    static constexpr std::array<double, 7> delays = {0, 60, 120, 300, 900, 1800, 3600};
};

}  // namespace dovra
