/*
 * A mutex-guarded deque of calls that any thread may append to and only the owner thread drains.
 * Post queues a call and then runs the wake hook. Invoke queues a wrapper that runs the call, sets
 * a shared flag under the lock and notifies cv_; it then blocks until that flag or closed_ is set.
 * Close swaps the queue out under the lock, so the dropped calls are destroyed after it is
 * released, and then wakes every waiter.
 */
#include "ui/CallQueue.h"

#include <utility>

namespace zk {
namespace ui {

CallQueue::CallQueue(std::function<void()> wake) : owner_(std::this_thread::get_id()), wake_(std::move(wake)) {}

std::shared_ptr<CallQueue> CallQueue::Create(std::function<void()> wake) {
  return std::shared_ptr<CallQueue>(new CallQueue(std::move(wake)));
}

void CallQueue::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;  // `fn` is destroyed here, on the posting thread
    calls_.push_back(std::move(fn));
  }
  if (wake_) wake_();
}

bool CallQueue::Invoke(std::function<void()> fn) {
  if (IsOwnerThread()) {
    fn();
    return true;
  }
  // The waiter's state is shared with the queued call, so either side may finish first.
  struct Wait {
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  // The wrapper holds its own reference to the queue, so mu_ and cv_ still exist when it runs,
  // even if every other owner has let go.
  std::shared_ptr<CallQueue> self = shared_from_this();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    calls_.push_back([fn = std::move(fn), wait, self] {
      fn();
      // The flag is set under mu_, so the waiter cannot check its predicate between the flag and
      // the notify and then sleep through it.
      std::lock_guard<std::mutex> l(self->mu_);
      wait->done = true;
      self->cv_.notify_all();
    });
  }
  if (wake_) wake_();
  std::unique_lock<std::mutex> lock(mu_);
  // Waking on closed_ covers a Close that dropped this wrapper before it ran. The result is read
  // from done, so a call that finished just before Close still returns true.
  cv_.wait(lock, [&] { return wait->done || closed_; });
  return wait->done;
}

bool CallQueue::RunOne() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || calls_.empty()) return false;
    // The call runs after the lock is released, so it can Post, or Invoke (which runs inline on
    // this thread), without deadlocking on mu_.
    fn = std::move(calls_.front());
    calls_.pop_front();
  }
  fn();
  return true;
}

int CallQueue::RunAll() {
  int ran = 0;
  while (RunOne()) ++ran;
  return ran;
}

std::size_t CallQueue::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

void CallQueue::Close() {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    dropped.swap(calls_);
  }
  cv_.notify_all();
}

bool CallQueue::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace ui
}  // namespace zk
