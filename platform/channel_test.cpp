/*
 * Runs the rendezvous with real threads: a send blocks until its value is taken, concurrent
 * senders lose or repeat nothing, and TryReceive succeeds only with a sender queued.
 */
#include "platform/channel.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace haltwatch::platform {
namespace {

TEST(Channel, SendReturnsOnlyAfterTheValueWasTaken) {
  Channel<int> c;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    c.Send(7);
    sent = true;
  });
  // Gives the sender time to reach Send, where a premature return would set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(sent);
  EXPECT_EQ(c.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, EveryValueOfManySendersArrivesOnce) {
  Channel<int> c;
  const int n = 500;
  std::vector<std::thread> senders;
  for (int i = 0; i < n; ++i) senders.emplace_back([&c, i] { c.Send(i); });
  std::vector<int> seen(n, 0);
  // Arrival order depends on scheduling, so values are counted by index, not compared in sequence.
  for (int i = 0; i < n; ++i) ++seen[c.Receive()];
  for (auto& t : senders) t.join();
  for (int i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << i;
}

TEST(Channel, TryReceiveTakesOnlyAWaitingSendersValue) {
  Channel<int> c;
  int got = 0;
  EXPECT_FALSE(c.TryReceive(&got));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    c.Send(9);
    sent = true;
  });
  while (!c.TryReceive(&got)) std::this_thread::yield();
  EXPECT_EQ(got, 9);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(c.TryReceive(&got));
}

}  // namespace
}  // namespace haltwatch::platform
