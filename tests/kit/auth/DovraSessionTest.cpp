// When an account deletion may let the installation's sealing key go, and the session's
// flows outliving the caller's last reference.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/AuthError.hpp"
#include "auth/DovraSession.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "platform/APIError.hpp"
#include "tests/kit/auth/AuthTestDoubles.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

namespace fs = std::filesystem;
using test::ScratchFolder;

// One layout of the application folder and the answer expected for it; prepare receives an
// existing scratch root.
struct FolderCase {
    std::string name;
    std::function<void(const fs::path& root)> prepare;
    bool keyMayGo;
};

TEST(AccountFolderListing, TheKeyGoesOnlyWhenAListingFoundNoAccountFolder) {
    // Only a directory inside accounts counts as an account folder, so notes.txt does not hold the
    // key back. A missing accounts folder means there are none. When accounts is itself a plain
    // file the listing fails, and the answer must be false, because a failed listing proves
    // nothing about what is there.
    const std::vector<FolderCase> cases = {
        {"no accounts folder yet", [](const fs::path&) {}, true},
        {"empty accounts folder",
         [](const fs::path& root) { fs::create_directories(root / "accounts"); }, true},
        {"only a stray file",
         [](const fs::path& root) {
             fs::create_directories(root / "accounts");
             ScratchFolder::write(root / "accounts" / "notes.txt", "x");
         },
         true},
        {"another account's folder",
         [](const fs::path& root) {
             fs::create_directories(root / "accounts" / "0123456789abcdef");
         },
         false},
        {"accounts cannot be listed",
         [](const fs::path& root) { ScratchFolder::write(root / "accounts", "not a folder"); },
         false},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, so folders made by one do not leak into the next.
        ScratchFolder root;
        c.prepare(root.path());
        EXPECT_EQ(DovraSession::hasNoAccountFolder(root.path()), c.keyMayGo);
    }
}

// The code of the error a flow ended with; empty when it ended without one.
std::string errorCode(std::exception_ptr error) {
    if (!error) return "";
    try {
        // Rethrowing is how the type behind an exception_ptr is found. The two specific handlers
        // stand before the general one, so their code is returned and not their message.
        std::rethrow_exception(error);
    } catch (const AuthError& e) {
        return e.code;
    } catch (const APIError& e) {
        return e.code;
    } catch (const std::exception& e) {
        // Other exceptions give their message, so an unexpected failure shows its cause in the
        // mismatch.
        return e.what();
    }
}

// How far the sign-in has come before the flow starts: no record at all, a record in the secret
// store only, or a record that restore() has already turned into an account.
enum class Before { nothing, savedSignIn, restoredSignIn };

struct ReleasedSessionCase {
    std::string name;
    Before before;
    // Takes a reference, so the call itself adds no owner; whatever keeps the session alive must
    // come from the flow.
    std::function<Task<void>(DovraSession&)> flow;
    // Compared with errorCode(), so an empty string stands for a flow that ended without an error.
    std::string error;
    bool sessionRecordAfter;  // the saved sign-in is still there when the flow has ended
};

// The program lets go of the session in the same turn it starts one of the session's flows
// (a window that closes as it signs out): every flow still runs to its end.
TEST(DovraSessionFlows, RunToTheirEndWhenTheSessionIsReleasedInTheTurnThatStartedThem) {
    // The false in the last column has two causes: signOut removes the record, while the two cases
    // that start from nothing never had one. Those two also show that a flow which fails still
    // ends and reports its error after the release.
    const std::vector<ReleasedSessionCase> cases = {
        {"restore", Before::savedSignIn, [](DovraSession& s) { return s.restore(); }, "", true},
        {"syncAccount", Before::restoredSignIn, [](DovraSession& s) { return s.syncAccount(); }, "",
         true},
        {"signOut", Before::restoredSignIn, [](DovraSession& s) { return s.signOut(); }, "", false},
        {"deleteAccount", Before::nothing, [](DovraSession& s) { return s.deleteAccount(); },
         "login_required", false},
        {"signInWithGoogle", Before::nothing,
         [](DovraSession& s) {
             return s.signInWithGoogle([](const std::string&) { return true; });
         },
         "google_unavailable", false},
    };
    for (const ReleasedSessionCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto sharedQueue = std::make_shared<ManualMainQueue>();
        ManualMainQueue& queue = *sharedQueue;
        auto pool = std::make_shared<ThreadPool>();
        auto secrets = std::make_shared<test::TestSecretStore>();
        ScratchFolder root;
        ScratchFolder temporary;
        // Stored before the session is created, so restore() finds it.
        if (c.before != Before::nothing) {
            secrets->put("session", nlohmann::json{{"uid", "uid-a"},
                                                   {"email", "ann@example.com"},
                                                   {"refreshToken", "refresh-1"}}
                                        .dump());
        }
        DovraSession::Settings settings;
        settings.endpoints = {"https://api.test", "https://identity.test", "https://token.test"};
        settings.transport = std::make_shared<test::RoutedTransport>();
        settings.secrets = secrets;
        settings.root = root.path();
        settings.defaults = std::make_shared<InMemoryUserDefaults>();
        settings.temporaryDirectory = temporary.path();
        settings.clock = std::make_shared<FakeClock>();
        auto session = DovraSession::create(std::move(settings), sharedQueue, pool);
        // This first restore runs to completion while the session is still held, so the flow under
        // test starts from a live account.
        if (c.before == Before::restoredSignIn) {
            auto restored = spawnMain(queue, session->restore());
            ASSERT_TRUE(queue.runUntil([&] { return restored.isDone(); }));
            ASSERT_EQ(restored.error(), nullptr);
            ASSERT_TRUE(session->account().value());
        }

        // A weak reference observes the session's lifetime without prolonging it.
        std::weak_ptr<DovraSession> watch = session;
        auto flow = spawnMain(queue, c.flow(*session));
        // Drops the test's only strong reference before the queue is run again, so the rest of the
        // flow has to keep the session alive by itself.
        session.reset();
        ASSERT_TRUE(queue.runUntil([&] { return flow.isDone(); }));
        EXPECT_EQ(errorCode(flow.error()), c.error);
        EXPECT_EQ(secrets->text("session").has_value(), c.sessionRecordAfter);
        // The opposite check: once the flow has ended, nothing may hold the session any longer, or
        // it would leak.
        EXPECT_TRUE(queue.runUntil([&] { return watch.expired(); }));
        // Drains what is still queued while the objects of this case exist.
        queue.runUntilIdle();
    }
}

}  // namespace
}  // namespace dovra
