#include "foundation/InMemoryUserDefaults.hpp"

namespace dovra {

std::optional<DefaultsValue> InMemoryUserDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void InMemoryUserDefaults::set(std::string_view key, DefaultsValue value) {
    std::string name(key);
    {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        if (it != values_.end()) {
            if (it->second == value) {
                return;
            }
            it->second = std::move(value);
        } else {
            values_.emplace(name, std::move(value));
        }
    }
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
    std::vector<std::string> names;
    names.reserve(values_.size());
    for (const auto& [name, value] : values_) {
        names.push_back(name);
    }
    return names;
}

}  // namespace dovra
