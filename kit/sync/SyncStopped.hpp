#pragma once

#include <stdexcept>

namespace dovra {

// The account a sync run serves is no longer the open one: the account sync loop ends on it.
class SyncStopped : public std::runtime_error {
public:
    SyncStopped() : std::runtime_error("the account sync stopped") {}
};

}  // namespace dovra
