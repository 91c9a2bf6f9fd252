#include "storage/SealedFile.hpp"

#include "foundation/Json.hpp"
#include "storage/SecureBox.hpp"
#include "storage/SecureBoxError.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <system_error>

namespace dovra {
namespace {

using test::ScratchFolder;

class SealedFileTest : public ::testing::Test {
protected:
    std::shared_ptr<SecureBox> box_ = std::make_shared<SecureBox>(randomBytes(32));
    ScratchFolder scratch_;
    SealedFile file_{scratch_ / "accounts" / "a1b2" / "history.sealed", box_};

    const Json record_ = Json::parse(
        R"([{"id":"E1","text":"Grüße, 世界 👋","createdAt":787654321.25,"source":"dictation"},
            {"id":"E2","text":"","createdAt":3600}])");

    void writeRaw(const Bytes& content) {
        std::filesystem::create_directories(file_.url.parent_path());
        ScratchFolder::write(file_.url, stringOf(content));
    }
};

TEST_F(SealedFileTest, SavesIntoNewPrivateFoldersAndLoadsTheSameRecord) {
    file_.save(record_);

    EXPECT_EQ(file_.load(), record_);
    EXPECT_EQ(file_.loadIfPresent(), record_);
    EXPECT_EQ(ScratchFolder::mode(file_.url), 0600u);
    EXPECT_EQ(ScratchFolder::mode(file_.url.parent_path()), 0700u);
    EXPECT_EQ(ScratchFolder::mode(file_.url.parent_path().parent_path()), 0700u);
    EXPECT_EQ(ScratchFolder::names(file_.url.parent_path()),
              std::set<std::string>{"history.sealed"});  // no temporary file left

    // The file is exactly the box's envelope of the record's JSON.
    Bytes content = bytesOf(ScratchFolder::read(file_.url));
    EXPECT_EQ(stringOf(box_->open(content)), dumpSorted(record_));
    EXPECT_EQ(content.size(), dumpSorted(record_).size() + 28);
}

TEST_F(SealedFileTest, SavingAgainReplacesTheRecord) {
    file_.save(record_);
    file_.save(Json::array());
    EXPECT_EQ(file_.load(), Json::array());
}

TEST_F(SealedFileTest, AMissingFileIsNoRecordButLoadReportsIt) {
    EXPECT_EQ(file_.loadIfPresent(), std::nullopt);
    try {
        file_.load();
        FAIL() << "loaded a file that does not exist";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

TEST_F(SealedFileTest, UnreadableOrDamagedFilesFailBothLoads) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<void(const std::exception&)> check;
    };
    auto isSystemError = [](const std::exception& e) {
        EXPECT_NE(dynamic_cast<const std::system_error*>(&e), nullptr) << e.what();
    };
    auto isBoxError = [](SecureBoxError::Kind kind) {
        return [kind](const std::exception& e) {
            auto* error = dynamic_cast<const SecureBoxError*>(&e);
            ASSERT_NE(error, nullptr) << e.what();
            EXPECT_EQ(error->kind, kind);
        };
    };
    auto isJsonError = [](const std::exception& e) {
        EXPECT_NE(dynamic_cast<const JsonError*>(&e), nullptr) << e.what();
    };
    const Case cases[] = {
        {"a folder in the file's place", [&] { std::filesystem::create_directories(file_.url); },
         isSystemError},
        {"a file in a parent folder's place",
         [&] {
             std::filesystem::create_directories(file_.url.parent_path().parent_path());
             ScratchFolder::write(file_.url.parent_path(), "x");
         },
         isSystemError},
        {"27 bytes", [&] { writeRaw(Bytes(27, 1)); },
         isBoxError(SecureBoxError::Kind::incorrectParameterSize)},
        {"empty file", [&] { writeRaw(Bytes()); },
         isBoxError(SecureBoxError::Kind::incorrectParameterSize)},
        {"one byte changed",
         [&] {
             Bytes sealed = box_->seal(bytesOf(dumpSorted(record_)));
             sealed[20] ^= 0x80;
             writeRaw(sealed);
         },
         isBoxError(SecureBoxError::Kind::authenticationFailure)},
        {"sealed under another key",
         [&] { writeRaw(SecureBox(randomBytes(32)).seal(bytesOf(dumpSorted(record_)))); },
         isBoxError(SecureBoxError::Kind::authenticationFailure)},
        {"plaintext not JSON", [&] { writeRaw(box_->seal(bytesOf("{\"id\":"))); }, isJsonError},
        {"plaintext nested 60,000 deep",
         [&] {
             writeRaw(box_->seal(bytesOf(std::string(60'000, '[') + std::string(60'000, ']'))));
         },
         [](const std::exception& e) {
             auto* error = dynamic_cast<const JsonError*>(&e);
             ASSERT_NE(error, nullptr) << e.what();
             EXPECT_EQ(error->kind(), JsonError::Kind::tooDeep);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(scratch_.path() / "accounts");
        c.prepare();
        for (auto load : {+[](const SealedFile& f) { f.load(); },
                          +[](const SealedFile& f) { f.loadIfPresent(); }}) {
            try {
                load(file_);
                ADD_FAILURE() << "loaded";
            } catch (const std::exception& error) {
                c.check(error);
            }
        }
    }
}

TEST_F(SealedFileTest, RemoveDeletesTheFileAndIgnoresAMissingOne) {
    file_.save(record_);
    file_.remove();
    EXPECT_FALSE(std::filesystem::exists(file_.url));
    EXPECT_NO_THROW(file_.remove());
}

}  // namespace
}  // namespace dovra
