#pragma once

#include "foundation/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace dovra {

class SecretStore;

// The installation's sealing key (one for every account) and the envelope every record file
// is written in: nonce (12) ‖ AES-256-GCM ciphertext (as long as the plaintext) ‖ tag (16), no
// additional authenticated data. Immutable: any thread may use one box at once.
class SecureBox {
public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;
    static constexpr std::size_t overhead = nonceSize + tagSize;  // the shortest valid envelope

    // Throws SecureBoxError(incorrectParameterSize) unless `key` is 32 bytes.
    explicit SecureBox(Bytes key);
    ~SecureBox();
    SecureBox(const SecureBox&) = delete;
    SecureBox& operator=(const SecureBox&) = delete;

    // The key stored under `keyName`; when nothing is stored there, or a value of any length
    // other than 32 bytes, a new random key is written in its place first. The store's errors
    // pass through unchanged, and a key that could not be written is never used.
    static std::shared_ptr<SecureBox> load(SecretStore& store, const std::string& keyName);

    // A fresh random nonce every time. Throws SecureBoxError(cryptoLibraryFailure) if the
    // cipher cannot run.
    Bytes seal(std::span<const std::uint8_t> plaintext) const;
    // Throws SecureBoxError: incorrectParameterSize below 28 bytes, authenticationFailure when
    // the tag does not verify.
    Bytes open(std::span<const std::uint8_t> sealed) const;

    const Bytes& key() const { return key_; }

private:
    Bytes key_;
};

}  // namespace dovra
