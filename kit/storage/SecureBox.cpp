/*
 * Encrypts and authenticates byte strings with AES-256-GCM under one key held for the life of the
 * box. Sealed data is laid out as nonce, ciphertext, tag; seal writes that order and open takes it
 * apart, so the two must change together. The key comes from the secret store through load, which
 * makes and stores a new one when no usable key is found.
 */
#include "storage/SecureBox.hpp"

#include "platform/SecretStore.hpp"
#include "storage/SecureBoxError.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace dovra {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

[[noreturn]] void libraryFailure() {
    throw SecureBoxError(SecureBoxError::Kind::cryptoLibraryFailure);
}

CipherContext newContext() {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) libraryFailure();
    return context;
}

// EVP takes int lengths; audio records can be large, so feed the cipher in pieces.
constexpr std::size_t maxPiece = std::size_t{1} << 30;

using Update = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

bool runCipher(EVP_CIPHER_CTX* context, Update update, const std::uint8_t* in, std::size_t size,
               std::uint8_t* out) {
    std::size_t done = 0;
    // Empty input skips the loop and succeeds, which lets an empty plaintext be sealed.
    while (done < size) {
        int piece = static_cast<int>(std::min(size - done, maxPiece));
        int written = 0;
        // GCM gives out as many bytes as it takes in. A different count would put the next piece
        // at the wrong offset, so it is a failure.
        if (update(context, out + done, &written, in + done, piece) != 1 || written != piece) {
            return false;
        }
        done += static_cast<std::size_t>(piece);
    }
    return true;
}

}  // namespace

const char* SecureBoxError::what() const noexcept {
    switch (kind) {
        case Kind::incorrectParameterSize:
            return "sealed data has an incorrect size";
        case Kind::authenticationFailure:
            return "sealed data failed authentication";
        case Kind::cryptoLibraryFailure:
            // Shares the text below with any value outside the enum.
            break;
    }
    return "the cipher could not run";
}

SecureBox::SecureBox(Bytes key) : key_(std::move(key)) {
    if (key_.size() != keySize) {
        // The destructor does not run when a constructor throws, so the rejected key is wiped
        // here.
        OPENSSL_cleanse(key_.data(), key_.size());
        throw SecureBoxError(SecureBoxError::Kind::incorrectParameterSize);
    }
}

SecureBox::~SecureBox() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::shared_ptr<SecureBox> SecureBox::load(SecretStore& store, const std::string& keyName) {
    std::optional<Bytes> stored = store.read(keyName);
    // A key of the wrong size counts as damaged and is handled like an absent one.
    if (stored && stored->size() == keySize) {
        return std::make_shared<SecureBox>(std::move(*stored));
    }
    // Absent or damaged: a new key takes the name's place. Only a read that really found
    // nothing gets here; a store that cannot answer has thrown above.
    Bytes fresh = randomBytes(keySize);
    // Stored before a box exists: if the write throws, nothing can be sealed with a key that would
    // then be lost. Data sealed with a replaced key no longer opens.
    store.write(fresh, keyName);
    return std::make_shared<SecureBox>(std::move(fresh));
}

Bytes SecureBox::seal(std::span<const std::uint8_t> plaintext) const {
    Bytes sealed(overhead + plaintext.size());
    // A fresh nonce for each call, because GCM loses its protection when a nonce repeats under the
    // same key. It is not secret and goes in front of the ciphertext, where open finds it.
    Bytes nonce = randomBytes(nonceSize);
    std::copy(nonce.begin(), nonce.end(), sealed.begin());

    CipherContext context = newContext();
    // The order matters: choose the cipher, set the nonce length, then give key and nonce, which
    // are read using that length.
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int{nonceSize}, nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key_.data(), nonce.data()) != 1) {
        libraryFailure();
    }
    std::uint8_t* cipher = sealed.data() + nonceSize;
    if (!runCipher(context.get(), &EVP_EncryptUpdate, plaintext.data(), plaintext.size(), cipher)) {
        libraryFailure();
    }
    std::uint8_t rest[tagSize];  // GCM is a stream mode: the final step writes nothing
    int finalLength = 0;
    // The tag can be fetched only after the final step. It goes right behind the ciphertext, into
    // the space that overhead reserved.
    if (EVP_EncryptFinal_ex(context.get(), rest, &finalLength) != 1 || finalLength != 0 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int{tagSize},
                            cipher + plaintext.size()) != 1) {
        libraryFailure();
    }
    return sealed;
}

Bytes SecureBox::open(std::span<const std::uint8_t> sealed) const {
    // Exactly overhead bytes is valid: that is a sealed empty plaintext. Checking first also keeps
    // the subtraction below from wrapping round.
    if (sealed.size() < overhead) {
        throw SecureBoxError(SecureBoxError::Kind::incorrectParameterSize);
    }
    const std::size_t length = sealed.size() - overhead;
    const std::uint8_t* nonce = sealed.data();
    const std::uint8_t* cipher = nonce + nonceSize;
    // The tag is handed to the cipher through a non-const pointer; give it a copy.
    Bytes tag(cipher + length, cipher + length + tagSize);

    CipherContext context = newContext();
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int{nonceSize}, nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key_.data(), nonce) != 1) {
        libraryFailure();
    }
    Bytes plaintext(length);
    // The expected tag must be set before the final step, which compares it. A failure up to this
    // point is the library's and says nothing about the data.
    if (!runCipher(context.get(), &EVP_DecryptUpdate, cipher, length, plaintext.data()) ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int{tagSize}, tag.data()) != 1) {
        libraryFailure();
    }
    // The final step is where the tag is checked; no byte of unverified plaintext leaves here.
    std::uint8_t rest[tagSize];
    int finalLength = 0;
    if (EVP_DecryptFinal_ex(context.get(), rest, &finalLength) != 1 || finalLength != 0) {
        // The buffer already holds decrypted bytes, so it is wiped before the throw. A wrong key,
        // changed ciphertext and a changed nonce or tag all end here and look alike to the caller.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        throw SecureBoxError(SecureBoxError::Kind::authenticationFailure);
    }
    return plaintext;
}

}  // namespace dovra
