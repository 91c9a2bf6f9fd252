#pragma once

#include "platform/SecretStore.hpp"

#include <map>
#include <optional>
#include <string>

namespace dovra {

// Secrets kept by the desktop's Secret Service (gnome-keyring, KWallet, KeePassXC) over the
// session bus: one item per key, found by the attributes "service", "account" (the key) and
// "accessGroup" (empty for a store without a group, so grouped and ungrouped items never
// match each other's queries). New items go into the default collection.
//
// Nothing stored under the key is the only "absent": a locked collection, a missing or silent
// provider, or a refusal throws KeychainError. There is deliberately no fallback to a plain
// file. Holds no state and no lock; any thread may call it. Calls block while the provider
// asks the user to unlock a collection.
class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(std::string service,
                                 std::optional<std::string> accessGroup = std::nullopt);
    KeychainSecretStore(const KeychainSecretStore&) = delete;
    KeychainSecretStore& operator=(const KeychainSecretStore&) = delete;

    const std::string& service() const { return service_; }
    const std::optional<std::string>& accessGroup() const { return accessGroup_; }

    // The attributes that identify the key's item; every operation matches on all of them.
    std::map<std::string, std::string> baseQuery(const std::string& key) const;

    std::optional<Bytes> read(const std::string& key) override;
    // Replaces the secret of the existing item, or creates one in the default collection.
    void write(const Bytes& value, const std::string& key) override;
    void remove(const std::string& key) override;

private:
    std::string service_;
    std::optional<std::string> accessGroup_;
};

}  // namespace dovra
