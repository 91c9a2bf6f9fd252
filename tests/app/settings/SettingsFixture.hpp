#pragma once

// One account opened over a scratch folder and in-memory defaults (its service is never
// called), the manual main queue, the fake clock and a pool: what the settings models run on.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/DovraAccount.hpp"
#include "auth/SignedInUser.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "storage/SecureBox.hpp"
#include "stores/PreferencesStore.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra::test {

class SettingsFixture : public ::testing::Test {
protected:
    std::shared_ptr<DovraAccount> openAccount(const std::string& uid = "user-a") {
        // Nothing here talks to the service; the address only fills the client.
        auto api = std::make_shared<DovraAPI>(
            "http://127.0.0.1:9", std::make_shared<URLSessionTransport>(DovraConfig::userAgent()),
            [](bool, std::stop_token) { return std::string("token"); });
        return std::make_shared<DovraAccount>(SignedInUser{uid, uid + "@example.com"},
                                              std::move(api), box, scratch.path() / "app", defaults,
                                              std::vector<std::string>{}, clock);
    }

    // Runs the main queue until `condition` holds, for work that comes back from the pool.
    bool until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!queue->runUntil(condition, std::chrono::milliseconds(20))) {
            if (std::chrono::steady_clock::now() > deadline) return false;
        }
        return true;
    }

    ScratchFolder scratch;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>();
    std::shared_ptr<SecureBox> box = std::make_shared<SecureBox>(randomBytes(32));
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
};

}  // namespace dovra::test
