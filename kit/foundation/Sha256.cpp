/*
 * Computes SHA-256 through OpenSSL's one-shot EVP call; the public overloads all end in digest(),
 * which throws if the call fails.
 */
#include "foundation/Sha256.hpp"

#include "foundation/Hex.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace dovra {
namespace {

Bytes digest(const void* data, std::size_t size) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(data, size, out.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("EVP_Digest(SHA-256) failed");
    }
    // The buffer was sized for the longest digest OpenSSL has; only the 32 bytes written are kept.
    out.resize(length);
    return out;
}

}  // namespace

Bytes sha256(const Bytes& data) { return digest(data.data(), data.size()); }
Bytes sha256(std::string_view data) { return digest(data.data(), data.size()); }
std::string sha256Hex(const Bytes& data) { return hexEncode(sha256(data)); }
std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

}  // namespace dovra
