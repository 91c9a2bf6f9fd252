/*
 * Keeps secrets in a map behind one lock, held for the whole of each call.
 */
#include "platform/InMemorySecretStore.hpp"

namespace dovra {

std::optional<Bytes> InMemorySecretStore::read(const std::string& key) {
    std::lock_guard guard(lock_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    // Copied out while the lock is held, so a later write cannot change it.
    return found->second;
}

void InMemorySecretStore::write(const Bytes& value, const std::string& key) {
    std::lock_guard guard(lock_);
    values_.insert_or_assign(key, value);
}

void InMemorySecretStore::remove(const std::string& key) {
    std::lock_guard guard(lock_);
    values_.erase(key);
}

}  // namespace dovra
