/*
 * Checks authenticated sealing with AES-256-GCM and the way its 32-byte key is fetched from, or
 * first put into, a secret store. A sealed envelope is a 12-byte nonce, the ciphertext and a
 * 16-byte tag, so the tests can build, cut and flip envelopes by position. Loading tests compare
 * the box's key with the content of an in-memory store, and turn to a mock where the store has to
 * fail.
 */
#include "storage/SecureBox.hpp"

#include "foundation/Hex.hpp"
#include "platform/InMemorySecretStore.hpp"
#include "platform/KeychainError.hpp"
#include "storage/SecureBoxError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace dovra {
namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::Throw;

Bytes hex(std::string_view text) { return hexDecode(text).value(); }

// Gives the kind of error with which open refused the bytes. If open succeeds, the recorded
// failure fails the test, and the returned cryptoLibraryFailure matches no row of the refusal
// table either. Exceptions of other types are not caught here.
SecureBoxError::Kind openFailure(const SecureBox& box, const Bytes& sealed) {
    try {
        box.open(sealed);
    } catch (const SecureBoxError& error) {
        return error.kind;
    }
    ADD_FAILURE() << "opened " << sealed.size() << " bytes that should not open";
    return SecureBoxError::Kind::cryptoLibraryFailure;
}

class MockSecretStore : public SecretStore {
public:
    MOCK_METHOD(std::optional<Bytes>, read, (const std::string& key), (override));
    MOCK_METHOD(void, write, (const Bytes& value, const std::string& key), (override));
    MOCK_METHOD(void, remove, (const std::string& key), (override));
};

// Known answers pin the envelope layout, because a round trip would still pass if seal and open
// agreed on another order. The envelopes are put together by hand, as seal picks its own nonce.
TEST(SecureBoxTest, OpensPublishedGcmVectorsInNonceCiphertextTagOrder) {
    // AES-256-GCM, zero key and zero 96-bit nonce, no additional data.
    SecureBox box(Bytes(32, 0));
    const Bytes nonce(12, 0);
    struct Case {
        Bytes plaintext;
        Bytes ciphertextAndTag;
    };
    const Case cases[] = {
        {{}, hex("530f8afbc74536b9a963b4f1c4cb738b")},
        {Bytes(16, 0), hex("cea7403d4d606b6e074ec5d3baf39d18"
                           "d0d1c8a799996bf0265b98b5d48ab919")},
    };
    for (const Case& c : cases) {
        Bytes sealed = nonce;
        sealed.insert(sealed.end(), c.ciphertextAndTag.begin(), c.ciphertextAndTag.end());
        EXPECT_EQ(box.open(sealed), c.plaintext) << sealed.size();
    }
}

TEST(SecureBoxTest, SealsAndOpensEverySize) {
    SecureBox box(randomBytes(32));
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 4096u, 1u << 20}) {
        Bytes plaintext = randomBytes(size);
        Bytes sealed = box.seal(plaintext);
        // The 28 extra bytes are 12 of nonce and 16 of tag; there is no padding, so 17 bytes seal
        // to 45.
        ASSERT_EQ(sealed.size(), size + 28);
        EXPECT_EQ(box.open(sealed), plaintext) << size;
    }
}

TEST(SecureBoxTest, SealingTwiceUsesFreshNonces) {
    SecureBox box(randomBytes(32));
    Bytes plaintext = bytesOf(R"({"entries":[]})");
    Bytes first = box.seal(plaintext);
    Bytes second = box.seal(plaintext);
    // Key and plaintext are the same for both, so the nonce has to differ. Reusing a GCM nonce
    // under one key exposes how the two plaintexts differ.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
    EXPECT_NE(first, second);
    EXPECT_EQ(box.open(first), plaintext);
    EXPECT_EQ(box.open(second), plaintext);
}

TEST(SecureBoxTest, RefusesChangedShortAndForeignEnvelopes) {
    SecureBox box(randomBytes(32));
    // 13 bytes: nonce 0-11, ciphertext 12-24, tag 25-40.
    const Bytes plaintext = bytesOf("history entry");
    const Bytes sealed = box.seal(plaintext);
    ASSERT_EQ(sealed.size(), 41u);

    struct Case {
        const char* name;
        std::function<Bytes()> make;
        SecureBoxError::Kind expected;
    };
    auto flipped = [&](std::size_t index) {
        Bytes changed = sealed;
        changed[index] ^= 0x01;
        return changed;
    };
    constexpr auto authentication = SecureBoxError::Kind::authenticationFailure;
    constexpr auto size = SecureBoxError::Kind::incorrectParameterSize;
    // A cut or lengthened envelope here still has at least 28 bytes, so it gets as far as the tag
    // check: 40 bytes are read as 12 + 12 + 16, and the tag no longer fits. Below 28 there is no
    // room for nonce and tag, hence the size error at 27 and 0.
    const Case cases[] = {
        {"nonce byte changed", [&] { return flipped(0); }, authentication},
        {"last nonce byte changed", [&] { return flipped(11); }, authentication},
        {"ciphertext byte changed", [&] { return flipped(18); }, authentication},
        {"tag byte changed", [&] { return flipped(40); }, authentication},
        {"one byte cut off", [&] { return Bytes(sealed.begin(), sealed.end() - 1); },
         authentication},
        {"byte appended",
         [&] {
             Bytes b = sealed;
             b.push_back(0);
             return b;
         },
         authentication},
        {"sealed under another key", [&] { return SecureBox(randomBytes(32)).seal(plaintext); },
         authentication},
        {"28 zero bytes", [] { return Bytes(28, 0); }, authentication},
        {"27 bytes", [&] { return Bytes(sealed.begin(), sealed.begin() + 27); }, size},
        {"empty", [] { return Bytes(); }, size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openFailure(box, c.make()), c.expected);
    }
}

TEST(SecureBoxTest, EmptyPlaintextMakesTheShortestEnvelope) {
    SecureBox box(randomBytes(32));
    Bytes sealed = box.seal(Bytes());
    ASSERT_EQ(sealed.size(), 28u);
    EXPECT_EQ(box.open(sealed), Bytes());
}

TEST(SecureBoxTest, RefusesKeysThatAreNot256Bits) {
    // 16 bytes would be a valid AES-128 key but are refused too; 31 and 33 are the neighbours of
    // the accepted 32.
    for (std::size_t size : {0u, 16u, 31u, 33u}) {
        EXPECT_THROW(SecureBox box(Bytes(size, 7)), SecureBoxError) << size;
    }
}

TEST(SecureBoxTest, OneBoxServesManyThreads) {
    auto box = std::make_shared<const SecureBox>(randomBytes(32));
    std::vector<std::thread> threads;
    // One int per thread, written by that thread alone, so no lock is needed. A vector<bool> would
    // pack neighbours into shared bytes and make the writes race.
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([box, &good, t] {
            for (int i = 0; i < 200; ++i) {
                Bytes plaintext = randomBytes(static_cast<std::size_t>(i));
                // Adds 1 for each round trip that matches, so a thread without failures ends at
                // 200; the plaintext sizes run from 0 to 199.
                good[t] += box->open(box->seal(plaintext)) == plaintext;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_THAT(good, ::testing::Each(200));
}

// ---- Loading the installation's key.

TEST(SecureBoxLoadTest, FirstLoadCreatesAKeyThatLaterLoadsReturn) {
    InMemorySecretStore store;
    auto first = SecureBox::load(store, "storage-key");
    // Reading the store itself shows that the new key was written, not just held by the box.
    ASSERT_EQ(store.read("storage-key"), first->key());
    EXPECT_EQ(first->key().size(), 32u);

    auto second = SecureBox::load(store, "storage-key");
    EXPECT_EQ(second->key(), first->key());
    EXPECT_EQ(second->open(first->seal(bytesOf("x"))), bytesOf("x"));
}

TEST(SecureBoxLoadTest, StoredValueOfAnotherLengthIsReplacedByANewKey) {
    for (std::size_t size : {0u, 1u, 31u, 33u, 64u}) {
        SCOPED_TRACE(size);
        InMemorySecretStore store;
        const Bytes damaged(size, 0xAB);
        store.write(damaged, "storage-key");

        auto box = SecureBox::load(store, "storage-key");
        EXPECT_EQ(box->key().size(), 32u);
        EXPECT_EQ(store.read("storage-key"), box->key());
        EXPECT_EQ(SecureBox::load(store, "storage-key")->key(), box->key());
    }
}

TEST(SecureBoxLoadTest, AStored32ByteKeyIsUsedAsItIs) {
    InMemorySecretStore store;
    const Bytes key = randomBytes(32);
    store.write(key, "storage-key");
    EXPECT_EQ(SecureBox::load(store, "storage-key")->key(), key);
    EXPECT_EQ(store.read("storage-key"), key);
}

TEST(SecureBoxLoadTest, AFailedReadIsPassedOnAndNothingIsWritten) {
    MockSecretStore store;
    EXPECT_CALL(store, read("storage-key"))
        .WillOnce(Throw(KeychainError(KeychainError::Kind::locked)));
    // A write here would replace a key that may still exist behind the lock, and what was sealed
    // with it could no longer be opened.
    EXPECT_CALL(store, write(_, _)).Times(0);
    try {
        SecureBox::load(store, "storage-key");
        FAIL() << "loaded a key from a store that could not be read";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error, KeychainError(KeychainError::Kind::locked));
    }
}

TEST(SecureBoxLoadTest, AKeyThatCouldNotBeStoredIsNotUsed) {
    MockSecretStore store;
    EXPECT_CALL(store, read("storage-key")).WillOnce(Return(std::nullopt));
    // A box with an unsaved key would seal data that no later load could open, so load has to
    // throw instead of returning it.
    EXPECT_CALL(store, write(_, "storage-key"))
        .WillOnce(Throw(KeychainError(KeychainError::Kind::accessDenied)));
    EXPECT_THROW(SecureBox::load(store, "storage-key"), KeychainError);
}

}  // namespace
}  // namespace dovra
