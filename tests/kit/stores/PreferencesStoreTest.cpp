// The per-account preferences record in the user defaults: stored form, reading back what
// cannot be read, the save callbacks and the erased account.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/InMemoryUserDefaults.hpp"
#include "platform/APIError.hpp"
#include "storage/AccountPaths.hpp"
#include "stores/PreferencesStore.hpp"

namespace dovra {
namespace {

using ::testing::ElementsAre;

Bytes dataOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Members are built in the order they are declared, so defaults_ and folder_ must stay above
// store_, which takes both. The tests keep their own hold on defaults_ to plant and inspect raw
// values behind the store's back.
class PreferencesStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<InMemoryUserDefaults> defaults_ = std::make_shared<InMemoryUserDefaults>();
    std::string folder_ = AccountPaths::folderName("uid-1");
    PreferencesStore store_{folder_, defaults_};
    std::vector<std::string> events_;

    // Both callbacks append to one list, so their relative order shows. Tests call this after
    // their preparing saves, which then leave no events.
    void recordEvents() {
        store_.setOnChange([this] { events_.push_back("change"); });
        store_.setOnValueChange([this](const VoicePreferences& old, const VoicePreferences& now) {
            events_.push_back("value " + std::to_string(old.strength) + "->" +
                              std::to_string(now.strength));
        });
    }

    // Reads the raw bytes, not the store's own view. EXPECT_TRUE does not end the function, so a
    // missing value must still return something: a null Json.
    Json storedJson() const {
        const auto data = defaults_->dataValue(store_.key());
        EXPECT_TRUE(data.has_value());
        return data ? Json::parse(std::string(data->begin(), data->end())) : Json();
    }
};

TEST_F(PreferencesStoreTest, KeyCarriesTheAccountFolderAndCreationTouchesNothing) {
    EXPECT_EQ(store_.key(), "voicePreferences." + folder_);
    EXPECT_TRUE(defaults_->keys().empty());
    EXPECT_FALSE(store_.onChange());
    EXPECT_FALSE(store_.onValueChange());

    // A second account over the same defaults: its key differs by the folder name, so a save in
    // one store must not show in the other.
    PreferencesStore other(AccountPaths::folderName("uid-2"), defaults_);
    VoicePreferences mine;
    mine.style = "business";
    store_.save(mine);
    EXPECT_EQ(other.preferences(), VoicePreferences{});
    EXPECT_EQ(store_.preferences(), mine);
}

// What a stored value of each kind reads as; nothing is written back.
TEST_F(PreferencesStoreTest, ReadsStoredValuesOrTheDefaults) {
    VoicePreferences strengthFour;
    strengthFour.strength = 4;
    struct Case {
        const char* name;
        std::optional<DefaultsValue> stored;
        VoicePreferences expected;
    };
    // A missing key takes its default, but one value of the wrong type discards the whole record:
    // in "data, mistyped" the valid "casual" style is lost as well. The kind of value matters too,
    // since the same JSON kept as text instead of data is ignored.
    const Case cases[] = {
        {"nothing", std::nullopt, {}},
        {"data, one key", DefaultsValue(dataOf(R"({"strength": 4})")), strengthFour},
        {"data, mistyped", DefaultsValue(dataOf(R"({"strength": "4", "style": "casual"})")), {}},
        {"data, not JSON", DefaultsValue(dataOf("{strength")), {}},
        {"data, empty", DefaultsValue(Bytes{}), {}},
        {"data, array", DefaultsValue(dataOf(R"([{"strength": 4}])")), {}},
        {"text, not data", DefaultsValue(std::string(R"({"strength": 4})")), {}},
        {"integer", DefaultsValue(std::int64_t{4}), {}},
        {"text list", DefaultsValue(std::vector<std::string>{"{}"}), {}},
    };
    for (const auto& c : cases) {
        if (c.stored) {
            defaults_->set(store_.key(), *c.stored);
        } else {
            defaults_->remove(store_.key());
        }
        EXPECT_EQ(store_.preferences(), c.expected) << c.name;
        EXPECT_EQ(store_.load(), c.expected) << c.name;
        EXPECT_EQ(defaults_->value(store_.key()), c.stored) << c.name;
    }
}

TEST_F(PreferencesStoreTest, SavesJsonDataAndReadsItBack) {
    // Strength 9 is out of range and "xx" is no real language code, yet the record is stored as
    // given. The limit applies only when voiceOptions is built, where 9 becomes 5.
    VoicePreferences record{9, "minutes", {"ja-JP", "xx"}, "de", true, {"de"}, std::nullopt};
    store_.save(record);
    EXPECT_EQ(storedJson(), record.toJson());
    // An unset optional leaves its key out, while false is written, so "never chosen" and
    // "switched off" stay distinct.
    EXPECT_FALSE(storedJson().contains("autoDetectLanguage"));
    EXPECT_EQ(store_.preferences(), record);
    EXPECT_EQ(store_.preferences().strength, 9);
    EXPECT_EQ(store_.preferences().voiceOptions("", "", std::nullopt).strength, 5);

    record.autoDetectLanguage = false;
    store_.setPreferences(record);
    EXPECT_EQ(storedJson()["autoDetectLanguage"], Json(false));
    EXPECT_EQ(store_.preferences().autoDetectLanguage, std::optional<bool>(false));
}

TEST_F(PreferencesStoreTest, EverySaveTellsBothCallbacksInOrder) {
    recordEvents();
    VoicePreferences record;
    record.strength = 2;
    store_.save(record);
    store_.save(record);  // unchanged: still told
    record.strength = 4;
    store_.setPreferences(record);
    // The default strength is 3, hence the first "3->2". Each save passes on the value stored
    // before it, even when nothing differs, and "change" comes before "value".
    EXPECT_THAT(events_, ElementsAre("change", "value 3->2", "change", "value 2->2", "change",
                                     "value 2->4"));
}

// The edit made before the exception is saved and announced, and the exception then reaches the
// caller. Code passed to update() therefore can't undo its changes by throwing. The first event
// reads "3->3" because only realtimeInput changed.
TEST_F(PreferencesStoreTest, UpdateSavesTheChangeEvenWhenItThrows) {
    recordEvents();
    store_.update([](VoicePreferences& record) { record.realtimeInput = true; });
    EXPECT_TRUE(store_.preferences().realtimeInput);

    EXPECT_THROW(store_.update([](VoicePreferences& record) {
        record.strength = 1;
        throw std::runtime_error("abandoned");
    }),
                 std::runtime_error);
    EXPECT_EQ(store_.preferences().strength, 1);
    EXPECT_THAT(events_, ElementsAre("change", "value 3->3", "change", "value 3->1"));
}

TEST_F(PreferencesStoreTest, ResetRemovesTheRecordWithoutCallbacks) {
    VoicePreferences record;
    record.strength = 5;
    store_.save(record);
    // Installed after the save, so an empty list below means that reset() itself told nobody.
    recordEvents();
    store_.reset();
    EXPECT_FALSE(defaults_->value(store_.key()));
    EXPECT_EQ(store_.preferences(), VoicePreferences{});
    EXPECT_TRUE(events_.empty());

    // A reset alone (a plain close) keeps the store working.
    store_.save(record);
    EXPECT_EQ(store_.preferences(), record);
}

TEST_F(PreferencesStoreTest, AnErasedAccountWritesNoRecordAgain) {
    VoicePreferences record;
    record.strength = 5;
    store_.save(record);
    recordEvents();
    // The mark comes before the reset: in the other order, a save between the two could put the
    // record back.
    store_.markErased();
    store_.reset();
    EXPECT_TRUE(store_.isErased());

    // Checks one way of writing: it has to throw the account-changed error, and going through
    // counts as a failure.
    const auto expectAccountChanged = [](const auto& write) {
        try {
            write();
            ADD_FAILURE() << "the write went through";
        } catch (const APIError& error) {
            EXPECT_EQ(error, APIError::accountChanged());
            EXPECT_EQ(error.code, "account_changed");
        }
    };
    expectAccountChanged([&] { store_.save(record); });
    expectAccountChanged([&] { store_.setPreferences(record); });
    expectAccountChanged([&] { store_.update([](VoicePreferences& r) { r.strength = 2; }); });
    // When the caller's function throws on an erased account, its own exception comes out in place
    // of the account-changed error.
    EXPECT_THROW(store_.update([](VoicePreferences&) { throw std::logic_error("caller's"); }),
                 std::logic_error);

    EXPECT_TRUE(defaults_->keys().empty());
    EXPECT_TRUE(events_.empty());
    // Reading still works after the erasure and gives the defaults.
    EXPECT_EQ(store_.preferences(), VoicePreferences{});
}

// A save held between its closed check and its write while the account closes or is erased:
// the close waits for that write, nothing is written once it has returned, and the observers
// run after the lock (they may close the store themselves).
TEST_F(PreferencesStoreTest, ASaveUnderWayFinishesBeforeCloseAndNothingIsWrittenAfter) {
    struct Case {
        const char* name;
        std::function<void(PreferencesStore&)> end;
        bool recordStays;
    };
    // Both ends must wait for the held save. A close keeps the record that save wrote; an erasure
    // then removes it.
    const Case cases[] = {
        {"close", [](PreferencesStore& store) { store.close(); }, true},
        {"erasure",
         [](PreferencesStore& store) {
             store.markErased();
             store.reset();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto defaults = std::make_shared<InMemoryUserDefaults>();
        PreferencesStore store(folder_, defaults);
        // Two signals steer the race: held says the saver has reached the hook, and release lets
        // it go on to write.
        std::promise<void> held;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        store.setBeforeWriteHookForTesting([&] {
            held.set_value();
            released.wait();
        });
        std::atomic<int> changes = 0;
        store.setOnChange([&] {
            ++changes;
            store.close();  // takes the store's lock: would hang if called under it
        });

        VoicePreferences record;
        record.strength = 5;
        std::thread saver([&] { store.save(record); });
        // The closer may start only once the save is past its closed check; otherwise the close
        // could win and the save would be refused.
        held.get_future().wait();
        std::atomic<bool> closing = false;
        // Taken the moment the close returns. If anything were written later, the final value
        // would differ from this one.
        std::optional<Bytes> seenAtClose;
        std::thread closer([&] {
            closing = true;
            c.end(store);
            seenAtClose = defaults->dataValue(store.key());
        });
        while (!closing) std::this_thread::yield();
        // The flag shows that the closer thread is running, so the write and the close now
        // overlap. Both threads are joined before the results are read.
        release.set_value();
        saver.join();
        closer.join();

        EXPECT_EQ(defaults->dataValue(store.key()), seenAtClose) << "written after close";
        EXPECT_EQ(seenAtClose.has_value(), c.recordStays);
        // The held save still tells its observer, once, although the account was closing
        // meanwhile.
        EXPECT_EQ(changes, 1);
        // The hook would call held.set_value() again, which throws on a promise already satisfied,
        // so it is taken off before the next save.
        store.setBeforeWriteHookForTesting({});
        EXPECT_THROW(store.save(VoicePreferences{}), APIError);
        EXPECT_EQ(defaults->dataValue(store.key()), seenAtClose);
    }
}

}  // namespace
}  // namespace dovra
