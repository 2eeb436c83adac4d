// Observer lists: a listener hears until its subscription ends, whatever
// order the list, the listener and the subscription die in.
#include "engine/observers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tesmar::sim {
namespace {

TEST(Observers, ListenersHearInOrderUntilTheirSubscriptionEnds) {
    ObserverList<int> list;
    std::vector<int> heard;
    Subscription first = list.subscribe([&](int v) { heard.push_back(v); });
    {
        Subscription second = list.subscribe([&](int v) { heard.push_back(100 + v); });
        list.notify(1);
    }
    list.notify(2);
    first.reset();
    list.notify(3);
    EXPECT_EQ(heard, (std::vector<int>{1, 101, 2}));
    EXPECT_TRUE(list.empty());
}

TEST(Observers, ListenerMayEndSubscriptionsAndSubscribeDuringACall) {
    ObserverList<> list;
    std::vector<int> heard;
    Subscription a, b, late;
    a = list.subscribe([&] {
        heard.push_back(1);
        b.reset();   // b is skipped in this very call
        if (!late.active()) late = list.subscribe([&] { heard.push_back(3); });
    });
    b = list.subscribe([&] { heard.push_back(2); });
    list.notify();   // late is added during the call: not heard until the next one
    list.notify();
    EXPECT_EQ(heard, (std::vector<int>{1, 1, 3}));
}

TEST(Observers, SubscriptionOutlivingItsListEndsQuietly) {
    auto list = std::make_unique<ObserverList<int>>();
    int calls = 0;
    Subscription s = list->subscribe([&](int) { ++calls; });
    list->notify(0);
    list.reset();
    s.reset();
    EXPECT_FALSE(s.active());
    EXPECT_EQ(calls, 1);
}

TEST(Observers, MovedSubscriptionKeepsTheListener) {
    ObserverList<int> list;
    int calls = 0;
    Subscription moved;
    {
        Subscription s = list.subscribe([&](int) { ++calls; });
        moved = std::move(s);
    }
    list.notify(0);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tesmar::sim
