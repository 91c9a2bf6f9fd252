/*
 * Checks the in-memory secret store and the error type used with it. The store has to return exact
 * bytes, tell an empty value from an absent one and stand use from several threads at once. Errors
 * compare by status, with kind derived from it.
 */
#include "platform/InMemorySecretStore.hpp"
#include "platform/KeychainError.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace dovra {
namespace {

TEST(InMemorySecretStoreTest, KeepsExactBytesPerKeyUntilRemoved) {
    InMemorySecretStore store;
    // Holds each byte value once, zero included, so a store that took the value for text would
    // fail the comparison.
    Bytes every(256);
    for (int i = 0; i < 256; ++i) every[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);

    EXPECT_EQ(store.read("session"), std::nullopt);
    EXPECT_NO_THROW(store.remove("session"));  // removing nothing is no error

    store.write(every, "storage-key");
    store.write(bytesOf("first"), "session");
    store.write(bytesOf("second"), "session");
    store.write(Bytes(), "empty");
    EXPECT_EQ(store.read("storage-key"), every);
    EXPECT_EQ(store.read("session"), bytesOf("second"));
    EXPECT_EQ(store.read("empty"), Bytes());  // stored and empty is not absent

    store.remove("session");
    EXPECT_EQ(store.read("session"), std::nullopt);
    EXPECT_EQ(store.read("storage-key"), every);
}

TEST(InMemorySecretStoreTest, ServesConcurrentWritersAndReaders) {
    InMemorySecretStore store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&store, t] {
            const std::string key = "key-" + std::to_string(t);
            for (int i = 0; i < 500; ++i) {
                store.write(bytesOf(std::to_string(i)), key);
                // Thread 7 wraps round to key-0. The result is ignored, because the neighbour may
                // have written or removed its key at any moment.
                store.read("key-" + std::to_string((t + 1) % 8));
                // The last removal is at i = 497, so the writes of 498 and 499 follow it and "499"
                // remains.
                if (i % 7 == 0) store.remove(key);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(store.read("key-" + std::to_string(t)), bytesOf("499"));
}

TEST(KeychainErrorTest, EqualByStatusAlone) {
    using Kind = KeychainError::Kind;
    EXPECT_EQ(KeychainError(Kind::locked, "prompt dismissed"), KeychainError(-2, "other words"));
    EXPECT_NE(KeychainError(Kind::locked), KeychainError(Kind::serviceUnavailable));
    EXPECT_EQ(KeychainError(-2).kind(), Kind::locked);
    // A status with no kind of its own reads as failure but keeps its number.
    EXPECT_EQ(KeychainError(-25308).kind(), Kind::failure);
    EXPECT_EQ(KeychainError(-25308).status, -25308);
}

}  // namespace
}  // namespace dovra
