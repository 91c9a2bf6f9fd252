// Parts of the program on several threads opening, writing and letting go of one settings file
// through the shared object: opens that race with the last release of the object never make a
// second object, whose whole-file writes would drop the first one's keys.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/JsonFileUserDefaults.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

TEST(SharedDefaultsTest, PartsOpeningAndReleasingConcurrentlyKeepEveryKey) {
    constexpr int kParts = 6;
    constexpr int kKeysEach = 25;
    test::ScratchFolder folder;
    const auto file = folder / "defaults.json";
    std::vector<std::thread> parts;
    for (int part = 0; part < kParts; ++part) {
        parts.emplace_back([&, part] {
            for (int k = 0; k < kKeysEach; ++k) {
                // Each write through a handle of its own, released at once.
                std::shared_ptr<JsonFileUserDefaults> defaults = JsonFileUserDefaults::shared(file);
                defaults->set("p" + std::to_string(part) + "." + std::to_string(k),
                              std::int64_t{k});
            }
        });
    }
    for (auto& part : parts) part.join();

    JsonFileUserDefaults onDisk(file);
    EXPECT_EQ(onDisk.keys().size(), std::size_t{kParts * kKeysEach});
    for (int part = 0; part < kParts; ++part) {
        for (int k = 0; k < kKeysEach; ++k) {
            EXPECT_EQ(onDisk.integerValue("p" + std::to_string(part) + "." + std::to_string(k)), k);
        }
    }
}

}  // namespace
}  // namespace dovra
