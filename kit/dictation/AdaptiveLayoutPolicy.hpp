#pragma once

namespace dovra {

enum class NavigationStyle { split, compact };

// The navigation layout for the width at hand: split from 700 points on, when allowed.
struct AdaptiveLayoutPolicy {
    AdaptiveLayoutPolicy() = delete;

    static constexpr double leastSplitWidth = 700.0;

    // A width that is not a number gives compact.
    static NavigationStyle style(double width, bool allowsSplit);
};

}  // namespace dovra
