#include "ui/HeadlessHost.h"

#include "ui/ImageCache.h"

namespace zk {
namespace ui {

struct HeadlessHost::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> calls;
  bool closed = false;
};

HeadlessHost::HeadlessHost(SkinWindow& window)
    : window_(window), owner_(std::this_thread::get_id()), queue_(std::make_shared<Queue>()) {
  client_ = window_.Attrs().size;
  window_.SetClientSize(client_.cx, client_.cy);
  window_.Attach(this);
}

HeadlessHost::~HeadlessHost() {
  {
    std::lock_guard<std::mutex> lock(queue_->mu);
    queue_->closed = true;
    queue_->calls.clear();
  }
  queue_->cv.notify_all();
  if (window_.Host() == this) window_.Detach();
}

void HeadlessHost::ResizeClient(int width, int height) {
  client_ = Size{width, height};
  window_.SetClientSize(width, height);
}

bool HeadlessHost::SetIcon(const std::string& png) {
  cairo_surface_t* s = ImageCache::DecodePng(png, nullptr);
  if (!s) return false;
  cairo_surface_destroy(s);
  hasIcon_ = true;
  return true;
}

void HeadlessHost::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  timers_.clear();
  window_.OnDestroyed();
}

bool HeadlessHost::SetTimer(int id, unsigned periodMs) {
  if (destroyed_ || periodMs == 0) return false;
  timers_[id] = periodMs;
  return true;
}

bool HeadlessHost::KillTimer(int id) { return timers_.erase(id) != 0; }

unsigned HeadlessHost::TimerPeriod(int id) const {
  auto it = timers_.find(id);
  return it == timers_.end() ? 0 : it->second;
}

bool HeadlessHost::FireTimer(int id) {
  if (!timers_.count(id)) return false;
  window_.OnTimer(id);
  return true;
}

void HeadlessHost::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(queue_->mu);
  if (!queue_->closed) queue_->calls.push_back(std::move(fn));
}

bool HeadlessHost::Invoke(std::function<void()> fn) {
  if (IsWindowThread()) {
    fn();
    return true;
  }
  // The waiter's state is shared with the queued call, so either side may go first.
  struct Wait {
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  std::shared_ptr<Queue> q = queue_;
  std::unique_lock<std::mutex> lock(q->mu);
  if (q->closed) return false;
  q->calls.push_back([fn = std::move(fn), wait, q] {
    fn();
    std::lock_guard<std::mutex> l(q->mu);
    wait->done = true;
    q->cv.notify_all();
  });
  q->cv.wait(lock, [&] { return wait->done || q->closed; });
  return wait->done;
}

int HeadlessHost::PendingCalls() const {
  std::lock_guard<std::mutex> lock(queue_->mu);
  return static_cast<int>(queue_->calls.size());
}

int HeadlessHost::RunPending() {
  int ran = 0;
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(queue_->mu);
      if (queue_->calls.empty()) break;
      fn = std::move(queue_->calls.front());
      queue_->calls.pop_front();
    }
    fn();
    ++ran;
  }
  return ran;
}

MsgResult HeadlessHost::MessageBox(const MessageBoxParams& params) {
  boxes_.push_back(params);
  if (boxAnswers_.empty()) return MsgResult::kNone;
  MsgResult r = boxAnswers_.front();
  boxAnswers_.pop_front();
  return r;
}

bool HeadlessHost::ChooseFolder(const std::string& title, std::string& path) {
  folderTitles_.push_back(title);
  if (folderAnswers_.empty()) return false;
  auto a = folderAnswers_.front();
  folderAnswers_.pop_front();
  if (a.first) path = a.second;
  return a.first;
}

}  // namespace ui
}  // namespace zk
