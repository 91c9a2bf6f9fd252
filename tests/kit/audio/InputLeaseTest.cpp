/*
 * Checks small pieces of decision logic that need no device, window or timer: who owns an input,
 * whether text may be inserted, what counts as selected text, when a clipboard is restored and how
 * a held key is read. Values are passed in directly and the answers compared, mostly as tables of
 * cases. The order of calls matters for the leases, the clipboard tickets and the hold state,
 * which remember what came before.
 */
#include "audio/DeviceMicrophoneLease.hpp"
#include "audio/HeldAudioSession.hpp"
#include "audio/InputLease.hpp"
#include "insertion/ClipboardRestore.hpp"
#include "insertion/FieldSnapshot.hpp"
#include "insertion/InputSafety.hpp"
#include "shortcuts/HoldKey.hpp"
#include "shortcuts/HoldState.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dovra {
namespace {

TEST(InputLeaseTest, OneOwnerAtATimeAndOnlyTheOwnerReleases) {
    InputLease lease;
    const auto first = Uuid::random();
    const auto second = Uuid::random();
    EXPECT_FALSE(lease.isTaken());
    EXPECT_TRUE(lease.acquire(first));
    // Acquiring again with the same id succeeds, so an owner may repeat the call without harm.
    EXPECT_TRUE(lease.acquire(first));
    EXPECT_FALSE(lease.acquire(second));
    // A release by someone else is ignored without an error; the next line shows that the first
    // owner still holds the lease.
    lease.release(second);
    EXPECT_TRUE(lease.isHeld(first));
    EXPECT_FALSE(lease.isHeld(second));
    lease.release(first);
    EXPECT_FALSE(lease.isTaken());
    EXPECT_TRUE(lease.acquire(second));
}

// The session reads the microphone lease through the pointer it was given, so changes of owner
// show at once. The lease is declared first and so outlives the session.
TEST(InputLeaseTest, HeldSessionWaitsForTheDeviceMicrophone) {
    DeviceMicrophoneLease microphone;
    HeldAudioSession session(&microphone);
    const auto token = Uuid::random();
    microphone.owner = Uuid::random();
    EXPECT_FALSE(session.isAvailable());
    EXPECT_FALSE(session.acquire(token));
    // A refused acquire must leave nothing behind, or the session would stay blocked after the
    // microphone is free.
    EXPECT_FALSE(session.isHeld());
    microphone.owner.reset();
    EXPECT_TRUE(session.acquire(token));
    EXPECT_TRUE(session.acquire(token));
    EXPECT_FALSE(session.acquire(Uuid::random()));
    // Unlike InputLease, release reports here whether the token was the holder's.
    EXPECT_FALSE(session.release(Uuid::random()));
    EXPECT_TRUE(session.release(token));
    EXPECT_TRUE(session.isAvailable());
}

// The first call meets every condition, and each later one breaks exactly one of them: no current
// operation, a different one, the first flag off, the second flag on.
TEST(InputSafetyTest, MayInsertOnlyForTheCurrentOperationOfAnOpenAwakeAccount) {
    const auto id = Uuid::random();
    EXPECT_TRUE(InputSafety::mayInsert(id, id, true, false));
    EXPECT_FALSE(InputSafety::mayInsert(id, std::nullopt, true, false));
    EXPECT_FALSE(InputSafety::mayInsert(id, Uuid::random(), true, false));
    EXPECT_FALSE(InputSafety::mayInsert(id, id, false, false));
    EXPECT_FALSE(InputSafety::mayInsert(id, id, true, true));
}

TEST(InputSafetyTest, SelectedTextCountsUtf16UnitsAndRefusesBlankOrOutOfRange) {
    struct Case {
        std::string value;
        std::int64_t location;
        std::int64_t length;
        bool secure;
        std::optional<std::string> expected;
    };
    // Location and length must lie within the text: 6 and 5 end exactly at the 11 units of "hello
    // world", while 6 and 6 run one past it. A selection of nothing but whitespace is refused, yet
    // " x " is returned with its spaces. A secure field gives nothing, even for a valid range.
    const std::vector<Case> cases = {
        {"hello world", 6, 5, false, "world"},
        {"hello world", 6, 6, false, std::nullopt},
        {"hello world", 6, 0, false, std::nullopt},
        {"hello world", -1, 2, false, std::nullopt},
        {"a   b", 1, 3, false, std::nullopt},
        {"a x b", 1, 3, false, " x "},
        {"hello world", 0, 5, true, std::nullopt},
        // 😀 is two UTF-16 units: the selection after it starts at 2.
        {"😀ab", 2, 2, false, "ab"},
        {"😀ab", 0, 2, false, "😀"},
        {"x\n\t", 1, 2, false, std::nullopt},
    };
    for (const auto& c : cases) {
        FieldSnapshot field;
        field.value = c.value;
        field.selectionLocation = c.location;
        field.selectionLength = c.length;
        field.isSecure = c.secure;
        EXPECT_EQ(InputSafety::selectedText(field), c.expected)
            << c.value << " @" << c.location << "+" << c.length;
    }
}

// A ticket holds a running number, here 1, and the count passed to issue, here 7. Restoring needs
// both to be current: a count of 8 means that the clipboard has changed since.
TEST(ClipboardRestoreTest, OnlyTheLatestUntouchedTicketRestores) {
    ClipboardRestore restore;
    const auto first = restore.issue(7);
    EXPECT_EQ(first, (ClipboardRestore::Ticket{1, 7}));
    EXPECT_TRUE(restore.shouldRestore(first, 7));
    EXPECT_FALSE(restore.shouldRestore(first, 8));
    const auto second = restore.issue(9);
    // The count matches again, but a newer ticket exists, so the older one has lost its right to
    // restore.
    EXPECT_FALSE(restore.shouldRestore(first, 7));
    EXPECT_TRUE(restore.shouldRestore(second, 9));
}

// The arguments are the key being watched, the key of the event and the modifier flags. An event
// for another key gives nullopt, which is not the same as "up": the first case has bit 0x10 set
// and still says nothing about key 54.
TEST(HoldKeyTest, RightHandDeviceBitsOnly) {
    using HoldKey::isDown;
    EXPECT_EQ(isDown(54, 55, 0x18), std::nullopt);  // left Command event
    EXPECT_EQ(isDown(54, 54, 0x08), false);         // only the left-hand bit
    EXPECT_EQ(isDown(54, 54, 0x10), true);
    EXPECT_EQ(isDown(61, 61, 0x40), true);
    EXPECT_EQ(isDown(61, 61, 0x20), false);
    EXPECT_EQ(isDown(63, 63, 0x800000), std::nullopt);  // fn is not read here
}

TEST(HoldStateTest, TransitionTable) {
    using A = HoldState::Action;
    enum class Event { keyDown, keyUp, delay, other };
    struct Case {
        HoldState before;
        Event event;
        HoldState after;
        A action;
    };
    // The first flag is set by key down and the second by the delay running out. A repeated key
    // down does nothing, so the delay is not started again. Releasing gives cancelPending before
    // the delay and released after it. Another input cancels a pending press but leaves one that
    // has begun alone.
    const std::vector<Case> cases = {
        {{false, false}, Event::keyDown, {true, false}, A::schedule},
        {{false, true}, Event::keyDown, {true, true}, A::schedule},
        {{true, false}, Event::keyDown, {true, false}, A::none},
        {{true, false}, Event::keyUp, {false, false}, A::cancelPending},
        {{true, true}, Event::keyUp, {false, false}, A::released},
        {{false, false}, Event::keyUp, {false, false}, A::none},
        {{true, false}, Event::delay, {true, true}, A::pressed},
        {{true, true}, Event::delay, {true, true}, A::none},
        {{false, false}, Event::delay, {false, false}, A::none},
        {{true, false}, Event::other, {true, false}, A::cancelPending},
        {{true, true}, Event::other, {true, true}, A::none},
        {{false, false}, Event::other, {false, false}, A::none},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A copy, because the calls below change the state in place.
        auto state = cases[i].before;
        A action = A::none;
        switch (cases[i].event) {
            case Event::keyDown:
                action = state.keyChanged(true);
                break;
            case Event::keyUp:
                action = state.keyChanged(false);
                break;
            case Event::delay:
                action = state.delayElapsed();
                break;
            case Event::other:
                action = state.interrupted();
                break;
        }
        EXPECT_EQ(state, cases[i].after) << "case " << i;
        EXPECT_EQ(action, cases[i].action) << "case " << i;
    }
    HoldState state{true, true};
    state.reset();
    EXPECT_EQ(state, HoldState{});
}

// A delay that still fires after its cancellation must be harmless: the key is up again by then,
// so it yields no action.
TEST(HoldStateTest, ReleaseBeforeTheDelayNeverPresses) {
    HoldState state;
    EXPECT_EQ(state.keyChanged(true), HoldState::Action::schedule);
    EXPECT_EQ(state.keyChanged(false), HoldState::Action::cancelPending);
    EXPECT_EQ(state.delayElapsed(), HoldState::Action::none);
}

}  // namespace
}  // namespace dovra
