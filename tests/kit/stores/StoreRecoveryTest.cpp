/*
 * Plants a file that a store cannot read, lets the store write over it, and checks that the old
 * bytes survive beside it in a recovery copy. A table of stores supplies one write action per
 * store, and a table of damage kinds supplies the bytes to plant; the parameterised test crosses
 * the two on a freshly emptied account folder. A second parameterised test covers a folder with no
 * file at all. The last test drives the copy helper directly, without a store, and follows its
 * cycle of noting a file as unreadable and then preparing for a write.
 */
#include "AccountFolderFixture.hpp"

#include "personalization/PersonalizationStore.hpp"
#include "storage/RecoveryCopy.hpp"
#include "stores/AppStyleStore.hpp"
#include "stores/CustomTextStore.hpp"
#include "stores/DictionaryStore.hpp"
#include "usage/TimeSavedService.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace dovra {
namespace {

using test::ScratchFolder;

// Makes one store over the folder and performs one write with it.
using WriteOnce = std::function<void(const std::filesystem::path& account,
                                     const std::shared_ptr<SecureBox>& box, int round)>;

// The write action builds its store anew on every call, so the store meets whatever bytes the test
// has just planted. The round number goes into the written value, which makes the second write
// differ from the first.
struct StoreCase {
    const char* name;
    std::string file;
    std::string stem;
    Json missingKey;  // a record of the right shape that lacks a required key
    WriteOnce write;
};

// The bytes are made on demand because three of the kinds depend on the box of the running fixture
// or on the record of the current store.
struct Unreadable {
    const char* name;
    std::function<std::string(const SecureBox& box, const Json& missingKey)> bytes;
};

// Sealing with the fixture's own box gives a file that opens properly, so a failure to read it can
// only come from the plaintext inside.
std::string sealedWith(const SecureBox& box, const std::string& plaintext) {
    return stringOf(box.seal(bytesOf(plaintext)));
}

// The kinds fail at successive depths: bytes that are no sealed data, a file of three bytes, a
// seal made with another key, a good seal around broken JSON, and good JSON that lacks a required
// key.
const std::vector<Unreadable>& unreadableKinds() {
    static const std::vector<Unreadable> kinds = {
        {"Garbage", [](const SecureBox&, const Json&) { return std::string(64, '\x5a'); }},
        {"Short", [](const SecureBox&, const Json&) { return std::string("abc"); }},
        {"OtherKey",
         [](const SecureBox&, const Json& record) {
             // The record is sealed under a fresh random 32-byte key, so the layout is that of a
             // real sealed file and only the key is wrong for the store's box.
             return sealedWith(SecureBox(randomBytes(32)), dumpSorted(record));
         }},
        {"NotJson", [](const SecureBox& box, const Json&) { return sealedWith(box, "{\"a"); }},
        {"MissingKey", [](const SecureBox& box,
                          const Json& record) { return sealedWith(box, dumpSorted(record)); }},
    };
    return kinds;
}

class UnreadableFileIsKept : public test::AccountFolderFixture,
                             public ::testing::WithParamInterface<StoreCase> {};

TEST_P(UnreadableFileIsKept, BesideItselfBeforeTheFirstWriteOverIt) {
    const StoreCase& c = GetParam();
    // The copy's name is the stem, "-recovery-", a lowercase UUID in groups of 8-4-4-4-12 hex
    // digits, and ".sealed". A match must cover the whole name, so a leftover suffix would fail
    // it.
    const std::regex copyName(c.stem +
                              "-recovery-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                              "[0-9a-f]{4}-[0-9a-f]{12}\\.sealed");
    for (const Unreadable& kind : unreadableKinds()) {
        SCOPED_TRACE(kind.name);
        // Without this the copy made for the previous kind would still lie in the folder and upset
        // the file counts below.
        std::filesystem::remove_all(account_);
        std::string original = kind.bytes(*box_, c.missingKey);
        writeRaw(c.file, original);

        c.write(account_, box_, 0);

        std::set<std::string> files = names();
        // These two checks are fatal because the code after them takes the first name left in the
        // set. Two names less the store's own file leave exactly one, so the dereference is valid.
        ASSERT_EQ(files.size(), 2u);
        ASSERT_TRUE(files.contains(c.file));
        files.erase(c.file);
        const std::string copy = *files.begin();
        EXPECT_TRUE(std::regex_match(copy, copyName)) << copy;
        // The copy must equal the planted bytes as they were, still sealed or garbled, and the
        // next check wants it readable and writable by the owner alone.
        EXPECT_EQ(ScratchFolder::read(account_ / copy), original);
        EXPECT_EQ(ScratchFolder::mode(account_ / copy), 0600u);
        EXPECT_NO_THROW(readSealed(c.file)) << "the write went ahead";

        // Once written, the file is readable again and needs no further copy.
        c.write(account_, box_, 1);
        // Two files are the store's own file and the single copy from round 0; a copy made in
        // round 1 would raise the count to three.
        EXPECT_EQ(names().size(), 2u);
    }
}

// With nothing to preserve, the write must create the store's file alone and no empty copy.
TEST_P(UnreadableFileIsKept, NotWhenThereIsNoFile) {
    GetParam().write(account_, box_, 0);
    EXPECT_EQ(names(), std::set<std::string>{GetParam().file});
}

INSTANTIATE_TEST_SUITE_P(
    Stores, UnreadableFileIsKept,
    ::testing::Values(StoreCase{"Dictionary", "dictionary.sealed", "dictionary",
                                Json::parse(R"([{"id":"a","term":"docker"}])"),
                                [](const auto& account, const auto& box, int round) {
                                    DictionaryStore store(account, box);
                                    store.upsert("term " + std::to_string(round), "");
                                }},
                      StoreCase{"AppStyles", "appstyles.sealed", "appstyles",
                                Json::parse(R"({"styles":{"com.a":"casual"}})"),
                                [](const auto& account, const auto& box, int round) {
                                    AppStyleStore store(account, box, [] { return true; }, {});
                                    store.noteApp("com.app" + std::to_string(round));
                                }},
                      StoreCase{"CustomText", "customtext.sealed", "customtext",
                                Json::parse(R"({"snippets":[],"templates":[]})"),
                                [](const auto& account, const auto& box, int round) {
                                    CustomTextStore store(account, box, [] { return true; });
                                    store.saveTemplate(std::nullopt,
                                                       "Name " + std::to_string(round), "text");
                                }},
                      StoreCase{"Personalization", "personalization.sealed", "personalization",
                                Json::parse(R"({"consentVersion":"v1"})"),
                                [](const auto& account, const auto& box, int round) {
                                    auto store = PersonalizationStore::shared(
                                        account, box, [] { return true; },
                                        [] { return Date::fromSecondsSince1970(1e9); });
                                    store->grantConsent(Date::fromSecondsSince1970(1e9 + round));
                                }},
                      StoreCase{"TimeSaved", "time-saved.sealed", "time-saved",
                                Json::parse(R"({"version":3,"device":"d","localActive":1})"),
                                [](const auto& account, const auto& box, int round) {
                                    auto service = TimeSavedService::shared(account, box, nullptr,
                                                                            [] { return true; });
                                    // A fatal assertion returns only from this lambda. The test
                                    // body that called it carries on and judges the files as it
                                    // finds them.
                                    ASSERT_TRUE(service->record("id " + std::to_string(round), 1000,
                                                                "Hello.", {}, "dictation"));
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

class RecoveryCopyTest : public test::AccountFolderFixture {};

// Follows one helper object through four situations, counting files after each: 1 with only the
// original, 2 after the first copy, 3 after a copy of changed content, and 2 once the original is
// deleted.
TEST_F(RecoveryCopyTest, CopiesEachUnreadableContentOnce) {
    writeRaw("x.sealed", "first");
    RecoveryCopy recovery(account_ / "x.sealed");
    recovery.beforeWrite();
    EXPECT_EQ(names().size(), 1u) << "nothing noted, nothing copied";

    recovery.noteUnreadable();
    recovery.beforeWrite();
    EXPECT_FALSE(recovery.pending());
    EXPECT_EQ(names().size(), 2u);

    // A write that failed leaves the same file, found unreadable again: no second copy.
    recovery.noteUnreadable();
    recovery.beforeWrite();
    EXPECT_EQ(names().size(), 2u);

    // New bytes under the same name count as new content, so they earn a copy of their own: the
    // file plus the copies of "first" and "second" make three.
    writeRaw("x.sealed", "second");
    recovery.noteUnreadable();
    recovery.beforeWrite();
    EXPECT_EQ(names().size(), 3u);

    // A file that vanished between being noted and being written over leaves nothing to copy. The
    // call must not throw, and the two earlier copies stay.
    std::filesystem::remove(account_ / "x.sealed");
    recovery.noteUnreadable();
    recovery.beforeWrite();
    EXPECT_EQ(names().size(), 2u);
}

}  // namespace
}  // namespace dovra
