#pragma once

#include "usage/HistoryJump.hpp"

#include <functional>
#include <optional>

namespace dovra {

// A section root that can be opened at a jump (the history list, the recordings screen). The
// window hands the pending jump again after every rebuild until the target calls `jumped`,
// which clears it.
class HistoryJumpTarget {
public:
    virtual ~HistoryJumpTarget() = default;
    virtual void setJump(std::optional<HistoryJump> jump, std::function<void()> jumped) = 0;
};

}  // namespace dovra
