#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "foundation/Bytes.hpp"

namespace dovra {

// A key-value store of small secrets (the sealing key, the saved session). Synchronous; any
// thread. Reading a key that holds nothing gives nullopt; every other failure throws.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual std::optional<Bytes> read(const std::string& key) = 0;
    // Stores the bytes under the key, replacing an earlier value.
    virtual void write(const Bytes& value, const std::string& key) = 0;
    // Removing a key that holds nothing is no error.
    virtual void remove(const std::string& key) = 0;
};

}  // namespace dovra
