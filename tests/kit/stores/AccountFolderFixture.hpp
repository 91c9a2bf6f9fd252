/*
 * Gives each store test its own scratch folder, random key and open flag, because GoogleTest
 * builds a new fixture per test. Records are seeded and read back with the same box that the store
 * under test receives.
 */
#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/Json.hpp"
#include "storage/SealedFile.hpp"
#include "storage/SecureBox.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace dovra::test {

// A private account folder (not yet created), the installation's box, and an account that
// can be closed.
class AccountFolderFixture : public ::testing::Test {
protected:
    std::shared_ptr<SecureBox> box_ = std::make_shared<SecureBox>(randomBytes(32));
    ScratchFolder scratch_;
    // Built from scratch_, so it must stay declared after it.
    std::filesystem::path account_ = scratch_ / "accounts" / "ba7816bf8f01cfea414140de5dae2223";
    std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);

    std::function<bool()> isCurrent() const {
        // Holds the shared flag itself, so a later open_->store(false) reaches stores that were
        // made earlier.
        return [open = open_] { return open->load(); };
    }

    void writeSealed(const std::string& name, const Json& record) {
        SealedFile{account_ / name, box_}.save(record);
    }
    Json readSealed(const std::string& name) const {
        return SealedFile{account_ / name, box_}.load();
    }
    void writeRaw(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(account_);
        ScratchFolder::write(account_ / name, bytes);
    }
    std::set<std::string> names() const {
        // A folder that was not created counts as having no files.
        if (!std::filesystem::exists(account_)) return {};
        return ScratchFolder::names(account_);
    }
};

}  // namespace dovra::test
