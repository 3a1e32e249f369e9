// The calls handed to a window thread: the one queue behind Post and Invoke of both hosts (the GTK
// host drains it from its main loop, the in-memory host when its driver says so).
//
// Threads and lifetime:
//  - Post and Invoke may be called from any thread; RunOne/RunAll only on the owner thread (the
//    window thread, fixed at construction); Close on the owner thread.
//  - A posted call runs on the owner thread, in the order of posting, unless Close() comes first:
//    from then on queued and new calls are dropped (destroyed, never run) and every thread waiting
//    in Invoke is released with false. A waiting thread is never left hanging.
//  - Invoke on the owner thread runs the call at once; it never waits on itself.
//  - The queue is shared (std::shared_ptr): a call waiting in Invoke and the host's own wake-ups keep
//    it alive, so neither touches freed memory when the host goes first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zk {
namespace ui {

class CallQueue : public std::enable_shared_from_this<CallQueue> {
 public:
  // `wake` runs on the posting thread after each call is queued (outside the queue's lock), so a
  // host can schedule a RunOne on its loop; it may be empty.
  static std::shared_ptr<CallQueue> Create(std::function<void()> wake = {});

  void Post(std::function<void()> fn);
  // True after `fn` ran on the owner thread; false, without running it, when the queue closed first.
  bool Invoke(std::function<void()> fn);
  bool IsOwnerThread() const { return std::this_thread::get_id() == owner_; }

  // Owner thread: runs the call at the head of the queue; false when there is none (or closed).
  bool RunOne();
  // Owner thread: runs calls (those queued meanwhile included) until none is left; how many ran.
  int RunAll();
  std::size_t Pending() const;

  // Drops every queued call, refuses new ones and releases waiting threads. Idempotent.
  void Close();
  bool Closed() const;

 private:
  explicit CallQueue(std::function<void()> wake);

  const std::thread::id owner_;
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;
  bool closed_ = false;
};

}  // namespace ui
}  // namespace zk
