#include "dictation/AdaptiveLayoutPolicy.hpp"

namespace dovra {

NavigationStyle AdaptiveLayoutPolicy::style(double width, bool allowsSplit) {
    // Written so that NaN, which compares false, falls to compact.
    if (allowsSplit && width >= leastSplitWidth) return NavigationStyle::split;
    return NavigationStyle::compact;
}

}  // namespace dovra
