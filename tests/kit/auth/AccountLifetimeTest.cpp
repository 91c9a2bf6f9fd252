/*
 * Closes an AccountLifetime twice in a row and then from eight threads at once, expecting one
 * notification per lifetime, and has the observers compare the object pointer because the default
 * center can also carry notifications about other objects.
 */
#include "auth/AccountLifetime.hpp"
#include "foundation/NotificationCenter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace dovra {
namespace {

TEST(AccountLifetime, ClosesOnceAndNotifiesOnceWithItselfAsObject) {
    AccountLifetime lifetime;
    AccountLifetime unrelated;
    std::vector<bool> openDuringDelivery;
    // The name is spelled out here and taken from didCloseNotification() in the next test, so both
    // tests pass only while the two agree.
    Subscription observing = NotificationCenter::defaultCenter().addObserver(
        "DovraAccountLifetimeDidClose", [&](const void* object) {
            if (object == &lifetime) openDuringDelivery.push_back(lifetime.isOpen());
        });

    EXPECT_TRUE(lifetime.isOpen());
    lifetime.close();
    lifetime.close();
    EXPECT_FALSE(lifetime.isOpen());
    EXPECT_TRUE(unrelated.isOpen());
    // Delivered after the flag changed and with the lock released (isOpen did not block).
    EXPECT_EQ(openDuringDelivery, std::vector<bool>{false});
}

TEST(AccountLifetime, RacingClosesPostOneNotification) {
    AccountLifetime lifetime;
    std::atomic<int> notifications{0};
    Subscription observing = NotificationCenter::defaultCenter().addObserver(
        AccountLifetime::didCloseNotification(), [&](const void* object) {
            if (object == &lifetime) ++notifications;
        });
    {
        // Leaving this scope joins the threads, so the count is read after all eight close() calls
        // have returned.
        std::vector<std::jthread> closers;
        for (int i = 0; i < 8; ++i) closers.emplace_back([&] { lifetime.close(); });
    }
    EXPECT_EQ(notifications.load(), 1);
    EXPECT_FALSE(lifetime.isOpen());
}

}  // namespace
}  // namespace dovra
