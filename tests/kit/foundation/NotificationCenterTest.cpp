/*
 * Checks that a post calls the observers of its name directly, on the posting thread and in the
 * order they were added. An observer lives as long as its Subscription, so resetting that is how
 * it leaves. The center may be changed or posted to again from inside an observer, and a
 * Subscription may be reset after its center is gone.
 */
#include "foundation/NotificationCenter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dovra {
namespace {

TEST(NotificationCenter, DeliversToObserversOfTheNameOnThePostingThread) {
    NotificationCenter center;
    // Only the address matters: the observer compares it to prove that the posted pointer arrives
    // unchanged.
    const int token = 0;
    std::vector<std::string> heard;
    std::thread::id deliveredOn;
    Subscription first = center.addObserver("a", [&](const void* object) {
        heard.push_back(object == &token ? "first" : "first?");
        deliveredOn = std::this_thread::get_id();
    });
    Subscription second = center.addObserver("a", [&](const void*) { heard.push_back("second"); });
    Subscription other = center.addObserver("b", [&](const void*) { heard.push_back("other"); });

    center.post("a", &token);
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(deliveredOn, std::this_thread::get_id());

    first.reset();
    heard.clear();
    center.post("a", nullptr);
    EXPECT_EQ(heard, std::vector<std::string>{"second"});
}

TEST(NotificationCenter, ObserversMayChangeTheCenterDuringDelivery) {
    NotificationCenter center;
    std::vector<std::string> heard;
    // Both are declared ahead of the first observer because its lambda resets one and fills the
    // other.
    Subscription second;
    Subscription added;
    Subscription first = center.addObserver("a", [&](const void*) {
        heard.push_back("first");
        second.reset();  // removed during this delivery: not called any more
        // Without this check every delivery would replace the added observer with a new one.
        if (!added) {
            added = center.addObserver("a", [&](const void*) { heard.push_back("added"); });
        }
        center.post("b", nullptr);
    });
    second = center.addObserver("a", [&](const void*) { heard.push_back("second"); });
    Subscription nested = center.addObserver("b", [&](const void*) { heard.push_back("nested"); });

    // An observer added during a delivery waits for the next post, so "added" is missing here. The
    // inner post of "b" finishes before the outer one goes on, which puts "nested" straight after
    // "first".
    center.post("a", nullptr);
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "nested"}));
    heard.clear();
    center.post("a", nullptr);
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "nested", "added"}));
}

TEST(NotificationCenter, ASubscriptionMayOutliveItsCenter) {
    // Declared outside the block so that it is still subscribed when the center is destroyed.
    Subscription observing;
    {
        NotificationCenter center;
        observing = center.addObserver("a", [](const void*) {});
    }
    observing.reset();
    EXPECT_FALSE(observing);
}

TEST(NotificationCenter, DefaultCenterIsOneForTheProcess) {
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

}  // namespace
}  // namespace dovra
