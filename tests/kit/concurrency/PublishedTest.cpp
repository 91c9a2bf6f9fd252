/*
 * Checks a value that reports its changes to subscribers. subscribe calls the new callback at once
 * with the current value and returns a Subscription that keeps the callback active until it is
 * reset or destroyed. set calls the active callbacks in the order they subscribed, before it
 * returns.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/Published.hpp"

namespace dovra {
namespace {

using Seen = std::vector<std::string>;

TEST(Published, EmitsTheCurrentValueFirstThenEverySetInOrder) {
    Published<int> count(1);
    Seen seen;
    auto first = count.subscribe([&](int v) { seen.push_back("a" + std::to_string(v)); });
    count.set(2);
    auto second = count.subscribe([&](int v) { seen.push_back("b" + std::to_string(v)); });
    count.set(3);
    // b joins when the value is 2, so it starts with b2 and does not see 1.
    EXPECT_EQ(seen, (Seen{"a1", "a2", "b2", "a3", "b3"}));
    EXPECT_EQ(count.value(), 3);
}

TEST(Published, DestroyingTheSubscriptionEndsIt) {
    Published<int> count(0);
    Seen seen;
    {
        auto subscription = count.subscribe([&](int v) { seen.push_back(std::to_string(v)); });
        count.set(1);
        EXPECT_EQ(count.subscriberCount(), 1u);
    }
    count.set(2);
    EXPECT_EQ(seen, (Seen{"0", "1"}));
    EXPECT_EQ(count.subscriberCount(), 0u);

    auto outliving = std::make_unique<Published<int>>(0);
    Subscription late = outliving->subscribe([](int) {});
    outliving.reset();
    late.reset();  // the value is gone; ending the subscription is still safe
}

TEST(Published, UnsubscribingDuringANotificationIsSafe) {
    Published<int> count(0);
    Seen seen;
    Subscription self;
    Subscription other;
    // Runs before `other` in the round for 1 and ends both subscriptions, its own while its
    // callback is still running. `other` must then be skipped in that same round, and set(2)
    // reaches nobody.
    self = count.subscribe([&](int v) {
        seen.push_back("self" + std::to_string(v));
        if (v == 1) {
            self.reset();
            other.reset();
        }
    });
    other = count.subscribe([&](int v) { seen.push_back("other" + std::to_string(v)); });
    count.set(1);
    count.set(2);
    EXPECT_EQ(seen, (Seen{"self0", "other0", "self1"}));
}

TEST(Published, SetDuringANotificationLeavesEveryoneWithTheNewestValue) {
    Published<int> count(0);
    std::vector<int> lastSeen(3, -1);
    std::vector<Subscription> subscriptions;
    subscriptions.push_back(count.subscribe([&](int v) {
        lastSeen[0] = v;
        // The check for 1 stops the nested set from recursing again. Once the nested round has
        // brought the others 2, the outer one must not leave them with the older 1.
        if (v == 1) {
            count.set(2);
        }
    }));
    for (int i = 1; i < 3; ++i) {
        subscriptions.push_back(count.subscribe([&, i](int v) { lastSeen[i] = v; }));
    }
    count.set(1);
    EXPECT_EQ(lastSeen, (std::vector<int>{2, 2, 2}));
}

}  // namespace
}  // namespace dovra
