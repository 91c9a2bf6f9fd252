#pragma once

#include "platform/SecretStore.hpp"

#include <map>
#include <mutex>

namespace dovra {

// Secrets kept in memory only: for tests and for transient copies of a saved session. One
// instance may be shared by any number of threads. Never throws.
class InMemorySecretStore final : public SecretStore {
public:
    InMemorySecretStore() = default;
    InMemorySecretStore(const InMemorySecretStore&) = delete;
    InMemorySecretStore& operator=(const InMemorySecretStore&) = delete;

    std::optional<Bytes> read(const std::string& key) override;
    void write(const Bytes& value, const std::string& key) override;
    void remove(const std::string& key) override;

private:
    std::mutex lock_;
    std::map<std::string, Bytes> values_;
};

}  // namespace dovra
