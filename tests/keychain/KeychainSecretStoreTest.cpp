/*
 * Exercises KeychainSecretStore against a gnome-keyring daemon on a private session bus. Fixture
 * tests write, read and remove through the store while the sandbox counts the stored items by its
 * own search, so duplicates and leftovers show even when a read looks right. failureOf reduces an
 * exception to its KeychainError kind, which keeps a missing value (an empty optional from read)
 * apart from a call that failed. The last two tests take away the provider, then the bus, and
 * expect one and the same kind from the store's operations and from SecureBox::load.
 */
#include "platform/KeychainSecretStore.hpp"

#include "platform/KeychainError.hpp"
#include "storage/SecureBox.hpp"
#include "tests/keychain/SecretServiceSandbox.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <thread>
#include <vector>

namespace dovra {

// Failure messages show the code rather than the enum's bytes.
static void PrintTo(KeychainError::Kind kind, std::ostream* out) {
    *out << "KeychainError " << static_cast<int>(kind);
}

namespace {

using test::SecretServiceSandbox;
using Kind = KeychainError::Kind;

constexpr const char* kService = "com.ostrel.voice";

// Holds 0 to 255 once each, so a store that stopped at a zero byte or treated the value as text
// would fail the round trip.
Bytes everyByteValue() {
    Bytes bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

// The kind of KeychainError the call throws; fails the test when it returns instead.
std::optional<Kind> failureOf(const std::function<void()>& call) {
    // Only KeychainError is translated; another exception type leaves this function and fails the
    // test through gtest.
    try {
        call();
    } catch (const KeychainError& error) {
        return error.kind();
    }
    // Nothing is reported here. The empty optional equals no Kind, so the caller's EXPECT_EQ is
    // what fails.
    return std::nullopt;
}

class KeychainSecretStoreTest : public ::testing::Test {
protected:
    // Must stay declared before store_: members are built in order and destroyed in reverse, so
    // the bus and keyring are up before the store exists and outlive it.
    SecretServiceSandbox sandbox_{SecretServiceSandbox::Provider::keyring};
    KeychainSecretStore store_{kService};
};

TEST_F(KeychainSecretStoreTest, WriteCreatesOneItemAndWritingAgainReplacesIt) {
    store_.write(everyByteValue(), "storage-key");
    EXPECT_EQ(store_.read("storage-key"), everyByteValue());
    EXPECT_EQ(sandbox_.countItems(kService, "storage-key"), 1);

    // 12 bytes over the earlier 256, so a tail left from the old value would show in the read.
    store_.write(bytesOf(R"({"uid":"u1"})"), "storage-key");
    EXPECT_EQ(store_.read("storage-key"), bytesOf(R"({"uid":"u1"})"));
    EXPECT_EQ(sandbox_.countItems(kService, "storage-key"), 1);

    // A second store object for the same service finds the same item.
    KeychainSecretStore again(kService);
    // Written through one object and read through the other, so a value cached inside store_ would
    // come back stale.
    again.write(Bytes(), "storage-key");
    EXPECT_EQ(store_.read("storage-key"), Bytes());  // stored and empty, not absent
    EXPECT_EQ(sandbox_.countItems(kService, "storage-key"), 1);
}

TEST_F(KeychainSecretStoreTest, NothingStoredReadsAbsentAndRemovesQuietly) {
    EXPECT_EQ(store_.read("session"), std::nullopt);
    EXPECT_NO_THROW(store_.remove("session"));

    store_.write(bytesOf("s"), "session");
    // The second key is the control: removing "session" must match the account too, not just the
    // service.
    store_.write(bytesOf("k"), "storage-key");
    store_.remove("session");
    EXPECT_EQ(store_.read("session"), std::nullopt);
    EXPECT_EQ(sandbox_.countItems(kService, "session"), 0);
    EXPECT_EQ(store_.read("storage-key"), bytesOf("k"));
    EXPECT_NO_THROW(store_.remove("session"));
}

TEST_F(KeychainSecretStoreTest, StoresOfDifferentServicesDoNotSeeEachOther) {
    // This name begins with the whole of kService, so matching services by prefix would mix the
    // two stores.
    KeychainSecretStore other("com.ostrel.voice.action");
    store_.write(bytesOf("main"), "session");
    EXPECT_EQ(other.read("session"), std::nullopt);

    other.write(bytesOf("action"), "session");
    EXPECT_EQ(store_.read("session"), bytesOf("main"));
    EXPECT_EQ(other.read("session"), bytesOf("action"));

    // Both items share the account "session"; a removal that ignored the service would take the
    // main one as well.
    other.remove("session");
    EXPECT_EQ(store_.read("session"), bytesOf("main"));
}

TEST_F(KeychainSecretStoreTest, AccessGroupsAreKeptApartBothWays) {
    KeychainSecretStore groupA(kService, "group.a");
    KeychainSecretStore groupB(kService, "group.b");

    // An item without a group is invisible to grouped stores ...
    store_.write(bytesOf("no group"), "shared");
    EXPECT_EQ(groupA.read("shared"), std::nullopt);
    EXPECT_NO_THROW(groupA.remove("shared"));
    EXPECT_EQ(store_.read("shared"), bytesOf("no group"));

    // ... and a grouped item to the ungrouped store and to other groups.
    groupA.write(bytesOf("a"), "only-a");
    EXPECT_EQ(store_.read("only-a"), std::nullopt);
    EXPECT_EQ(groupB.read("only-a"), std::nullopt);
    // The ungrouped remove must find nothing to delete; the read on the next line proves that
    // group.a's item survived.
    store_.remove("only-a");
    EXPECT_EQ(groupA.read("only-a"), bytesOf("a"));

    // Writes under the same key stay separate items.
    groupA.write(bytesOf("a"), "shared");
    groupB.write(bytesOf("b"), "shared");
    EXPECT_EQ(store_.read("shared"), bytesOf("no group"));
    EXPECT_EQ(groupA.read("shared"), bytesOf("a"));
    EXPECT_EQ(groupB.read("shared"), bytesOf("b"));
    // The count filters on service and account alone, so it sees all of them: one ungrouped, one
    // in group.a, one in group.b.
    EXPECT_EQ(sandbox_.countItems(kService, "shared"), 3);

    groupB.remove("shared");
    EXPECT_EQ(store_.read("shared"), bytesOf("no group"));
    EXPECT_EQ(groupA.read("shared"), bytesOf("a"));
    EXPECT_EQ(groupB.read("shared"), std::nullopt);
}

TEST_F(KeychainSecretStoreTest, ALockedKeyringIsAnErrorNeverAbsent) {
    const Bytes key = everyByteValue();
    // Stored before the lock, because a write to a locked keyring is itself one of the failing
    // cases below.
    store_.write(Bytes(key.begin(), key.begin() + 32), "storage-key");
    sandbox_.lockDefaultCollection();

    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"read of a stored key", [&] { store_.read("storage-key"); }},
        {"read of a key never written", [&] { store_.read("session"); }},
        {"replacing write", [&] { store_.write(bytesOf("new"), "storage-key"); }},
        {"creating write", [&] { store_.write(bytesOf("new"), "session"); }},
        {"remove of a stored key", [&] { store_.remove("storage-key"); }},
        {"remove of a key never written", [&] { store_.remove("session"); }},
        // The sealing key must not be replaced because it could not be read.
        {"loading the sealing key", [&] { SecureBox::load(store_, "storage-key"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.call), Kind::locked);
    }
    // The failed calls must have changed nothing: the refused replace and remove leave one item,
    // the refused create leaves none. The search also sees locked items, so no unlock is needed.
    EXPECT_EQ(sandbox_.countItems(kService, "storage-key"), 1);
    EXPECT_EQ(sandbox_.countItems(kService, "session"), 0);
}

TEST_F(KeychainSecretStoreTest, ServesCallsFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // One slot per thread, allocated before the first thread starts, so no two threads touch the
    // same element and the vector never moves.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, &good, t] {
            const std::string key = "key-" + std::to_string(t);
            for (int i = 0; i < 10; ++i) {
                store_.write(bytesOf(key + "/" + std::to_string(i)), key);
                // Ten matching rounds add 10 and the absent read after the removal adds 1, which
                // gives the 11 expected of each slot.
                good[t] += store_.read(key) == bytesOf(key + "/" + std::to_string(i));
            }
            store_.remove(key);
            good[t] += store_.read(key) == std::nullopt;
        });
    }
    // The joins must come before good is read, and a thread destroyed while still joinable would
    // end the process.
    for (auto& thread : threads) thread.join();
    EXPECT_THAT(good, ::testing::Each(11));
}

void expectEveryCallUnavailable() {
    // Built outside failureOf, so construction must succeed with no service present; the error
    // belongs to the calls.
    KeychainSecretStore store(kService);
    const std::function<void()> calls[] = {
        [&] { store.read("storage-key"); },
        [&] { store.write(bytesOf("x"), "storage-key"); },
        [&] { store.remove("storage-key"); },
        [&] { SecureBox::load(store, "storage-key"); },
    };
    for (const auto& call : calls) EXPECT_EQ(failureOf(call), Kind::serviceUnavailable);
}

TEST(KeychainWithoutProviderTest, ABusWithNoSecretServiceIsAnError) {
    SecretServiceSandbox sandbox(SecretServiceSandbox::Provider::none);
    expectEveryCallUnavailable();
}

TEST(KeychainWithoutProviderTest, NoSessionBusIsAnError) {
    test::ScratchFolder scratch;
    // Nothing listens at this path in the new scratch folder, so the address is well formed but
    // connecting to it fails.
    const std::string address = "unix:path=" + (scratch / "no-bus").string();
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    test::ScopedEnv display("DISPLAY", nullptr);  // no autolaunch
    expectEveryCallUnavailable();
}

}  // namespace
}  // namespace dovra
