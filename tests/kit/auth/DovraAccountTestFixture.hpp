/*
 * Builds accounts that run against a scratch folder, in-memory defaults and a fake clock, so a
 * test can watch what an account leaves on disk. Accounts opened within one test share the box,
 * root folder, defaults and clock, and differ only by the arguments of open(). Opening the same
 * uid again therefore works on what the earlier account left behind. The helpers below open()
 * prepare and list folders for comparison.
 */
#pragma once

#include "auth/DovraAccount.hpp"
#include "auth/SignedInUser.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "platform/HTTPTransport.hpp"
#include "service/DovraAPI.hpp"
#include "storage/AccountPaths.hpp"
#include "storage/SecureBox.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace dovra::test {

// Accounts here never reach the service.
class UnreachableTransport final : public HTTPTransport {
public:
    // Throws instead of answering with a failed response, so a stray request cannot pass for an
    // ordinary service error.
    HTTPResponse send(const HTTPRequest&, std::stop_token) override {
        throw std::logic_error("no request expected");
    }
};

// A private application folder, the installation's box, in-memory defaults and a fake clock.
class DovraAccountFixture : public ::testing::Test {
protected:
    // Drawn anew for each test, since the framework builds a fresh fixture object per test.
    std::shared_ptr<SecureBox> box_ = std::make_shared<SecureBox>(randomBytes(32));
    ScratchFolder scratch_;
    // Must stay declared after scratch_, because members are initialised in declaration order.
    std::filesystem::path root_ = scratch_ / "app";
    std::shared_ptr<InMemoryUserDefaults> defaults_ = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();

    std::unique_ptr<DovraAccount> open(const std::string& uid = "user-a",
                                       std::vector<std::string> ownAppIDs = {}) {
        auto api = std::make_shared<DovraAPI>(
            "https://api.example.invalid", std::make_shared<UnreachableTransport>(),
            [](bool, std::stop_token) -> std::string { return "token"; });
        return std::make_unique<DovraAccount>(SignedInUser{uid, uid + "@example.com"},
                                              std::move(api), box_, root_, defaults_,
                                              std::move(ownAppIDs), clock_);
    }

    // Every path under `folder`, relative to it; empty when the folder does not exist.
    static std::set<std::string> tree(const std::filesystem::path& folder) {
        std::set<std::string> result;
        std::error_code error;
        // The error_code overloads keep opening and advancing from throwing; a failure ends the
        // walk with the paths gathered so far.
        for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            result.insert(std::filesystem::relative(it->path(), folder).string());
        }
        return result;
    }

    static void writeFile(const std::filesystem::path& file, const std::string& content = "x") {
        // Parents come first, so a test may name a nested path whose folders do not exist yet.
        std::filesystem::create_directories(file.parent_path());
        ScratchFolder::write(file, content);
    }
};

}  // namespace dovra::test
