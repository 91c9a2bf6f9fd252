/*
 * Keeps defaults in a map guarded by one mutex; a write that leaves the map as it was returns
 * before notifyChanged.
 */
#include "foundation/InMemoryUserDefaults.hpp"

namespace dovra {

std::optional<DefaultsValue> InMemoryUserDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return lookUp(values_, key);
}

void InMemoryUserDefaults::set(std::string_view key, DefaultsValue value) {
    std::string name(key);
    {
        std::lock_guard lock(mutex_);
        if (!store(values_, key, std::move(value))) {
            return;
        }
    }
    // Called after the lock's scope ends: the mutex is not recursive, so a listener reading a
    // value back under it would deadlock.
    notifyChanged(name);
}

void InMemoryUserDefaults::remove(std::string_view key) {
    std::string name(key);
    {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end()) {
            return;
        }
        values_.erase(it);
    }
    notifyChanged(name);
}

std::vector<std::string> InMemoryUserDefaults::keys() const {
    std::lock_guard lock(mutex_);
    return keysOf(values_);
}

}  // namespace dovra
