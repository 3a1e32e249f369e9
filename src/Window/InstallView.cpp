#include "Window/InstallView.h"

namespace zk {

struct ViewLink::Call {
  enum State { kQueued, kRunning, kDone, kDropped };
  std::function<void(InstallView&)> fn;
  State state = kQueued;
};

std::shared_ptr<ViewLink> ViewLink::Create(InstallView& view, Poster post, std::function<bool()> onWindowThread) {
  return std::shared_ptr<ViewLink>(new ViewLink(view, std::move(post), std::move(onWindowThread)));
}

ViewLink::ViewLink(InstallView& view, Poster post, std::function<bool()> onWindowThread)
    : view_(&view), post_(std::move(post)), onWindowThread_(std::move(onWindowThread)) {}

bool ViewLink::Run(const std::function<void(InstallView&)>& fn) {
  auto call = std::make_shared<Call>();
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!view_) return false;
    if (onWindowThread_()) {
      // The window thread cuts the link itself, so the view stays valid for this call.
      InstallView* view = view_;
      lock.unlock();
      fn(*view);
      return true;
    }
    call->fn = fn;
    std::weak_ptr<ViewLink> weak = shared_from_this();
    post_([weak, call] {
      if (auto self = weak.lock()) self->RunQueued(call);
    });
    // Released when the call has run, or when the link is cut before it started (the host may then
    // drop the queued call without running it).
    cv_.wait(lock, [&] { return call->state == Call::kDone || (call->state == Call::kQueued && !view_); });
    if (call->state == Call::kQueued) call->state = Call::kDropped;
  }
  return call->state == Call::kDone;
}

void ViewLink::RunQueued(const std::shared_ptr<Call>& call) {
  InstallView* view = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (call->state != Call::kQueued || !view_) return;
    call->state = Call::kRunning;
    view = view_;
  }
  call->fn(*view);
  {
    std::lock_guard<std::mutex> lock(mu_);
    call->state = Call::kDone;
  }
  cv_.notify_all();
}

ui::MsgResult ViewLink::Ask(const std::wstring& text, ui::MsgButtons buttons, ui::MsgIcon icon) {
  ui::MsgResult answer = ui::MsgResult::kNone;
  Run([&](InstallView& v) { answer = v.Ask(text, buttons, icon); });
  return answer;
}

void ViewLink::Cut() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    view_ = nullptr;
  }
  cv_.notify_all();
}

bool ViewLink::Attached() const {
  std::lock_guard<std::mutex> lock(mu_);
  return view_ != nullptr;
}

}  // namespace zk
