#pragma once

#include "auth/DovraAccount.hpp"
#include "auth/SignedInUser.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "storage/SecureBox.hpp"
#include "tests/support/CallOutcome.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/SignedInStandinTest.hpp"
#include "usage/TimeSavedService.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dovra::test {

using nlohmann::json;

// The program's transport and client against a stand-in of its own, signed in as "token".
class UsageHttpTest : public SignedInStandinTest {
protected:
    static constexpr const char* kActivity = "/v1/activity/time";
    static constexpr const char* kHistory = "/v1/usage/history";
    // The stand-in's records of the test token.
    static constexpr const char* kAccount = "token:token";

    // One installation's time saved: its own folder, its own box.
    std::shared_ptr<TimeSavedService> installation(const std::filesystem::path& folder) {
        return TimeSavedService::shared(folder, box_, api_, [] { return true; });
    }

    // Each call works on the same app folder, defaults and clock, so what one account leaves there
    // is present when the next one opens.
    std::unique_ptr<DovraAccount> openAccount(const std::string& uid = "user-a") {
        return std::make_unique<DovraAccount>(SignedInUser{uid, uid + "@example.com"}, api_, box_,
                                              scratch_ / "app", defaults_,
                                              std::vector<std::string>{}, clock_);
    }

    // Reads the file back instead of asking the view, so a figure shows up here only once it has
    // been written.
    TimeSavedState stored(const TimeSavedService& service) {
        return TimeSavedState::fromJson(service.file().load());
    }

    // Made once per test from random bytes, then shared by its installations and accounts.
    std::shared_ptr<SecureBox> box_ = std::make_shared<SecureBox>(randomBytes(32));
    ScratchFolder scratch_;
    std::shared_ptr<InMemoryUserDefaults> defaults_ = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

}  // namespace dovra::test
