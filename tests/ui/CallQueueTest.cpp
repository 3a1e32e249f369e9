// The queue behind both hosts' Post and Invoke, with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "ui/CallQueue.h"

namespace zk {
namespace ui {
namespace {

TEST(CallQueueTest, CallsRunOnTheOwnerInOrderAndInvokeWaitsForItsCall) {
  int wakes = 0;
  auto q = CallQueue::Create([&wakes] { ++wakes; });  // only posted from this thread below
  std::vector<int> order;
  q->Post([&] { order.push_back(1); });
  q->Post([&] { order.push_back(2); });
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(q->Pending(), 2u);
  EXPECT_EQ(q->RunAll(), 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // On the owner thread Invoke runs at once.
  bool ran = false;
  EXPECT_TRUE(q->Invoke([&] { ran = true; }));
  EXPECT_TRUE(ran);

  auto q2 = CallQueue::Create();
  std::thread::id ranOn;
  auto result = std::async(std::launch::async, [&] { return q2->Invoke([&] { ranOn = std::this_thread::get_id(); }); });
  while (q2->Pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(q2->RunAll(), 1);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(CallQueueTest, CloseDropsQueuedCallsAndReleasesWaitersWithFalse) {
  auto q = CallQueue::Create();
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watch = capture;
  q->Post([capture] { ++*capture; });
  capture.reset();

  std::atomic<bool> invoked{false};
  auto waiter = std::async(std::launch::async, [&] { return q->Invoke([&] { invoked = true; }); });
  while (q->Pending() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  q->Close();
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(invoked);
  EXPECT_TRUE(watch.expired());  // the dropped call and what it held are gone

  bool ran = false;
  q->Post([&] { ran = true; });
  EXPECT_EQ(q->Pending(), 0u);
  EXPECT_FALSE(q->RunOne());
  EXPECT_FALSE(ran);
  EXPECT_FALSE(std::async(std::launch::async, [&] { return q->Invoke([] {}); }).get());
}

}  // namespace
}  // namespace ui
}  // namespace zk
