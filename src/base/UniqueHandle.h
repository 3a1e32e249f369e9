// One small owner for every C handle in the program (CURL*, SSL*, FILE*, cairo_t*, GObject*,
// minizip handles, file descriptors). The deleter is a type, so the owner is as small as the handle.
//
//   using FilePtr = zk::UniqueHandle<FILE*, zk::FnDeleter<int(FILE*), &fclose>>;
//   zk::UniqueFd fd(::open(path, O_RDONLY));
#pragma once

#include <utility>

namespace zk {

// Closes a file descriptor (of the C runtime on Windows); defined with the file helpers.
void CloseFd(int fd);

// Calls Fn on a non-null pointer.
template <typename Sig, Sig* Fn>
struct FnDeleter;
template <typename R, typename T, R (*Fn)(T)>
struct FnDeleter<R(T), Fn> {
  void operator()(T p) const {
    if (p) Fn(p);
  }
};

template <typename T, typename Deleter, T Invalid = T{}>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(T h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, Invalid)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, Invalid));
    return *this;
  }

  T get() const { return h_; }
  explicit operator bool() const { return h_ != Invalid; }
  T release() { return std::exchange(h_, Invalid); }
  void reset(T h = Invalid) {
    T old = std::exchange(h_, h);
    if (old != Invalid) Deleter()(old);
  }

 private:
  T h_ = Invalid;
};

struct FdCloser {
  void operator()(int fd) const { CloseFd(fd); }
};
using UniqueFd = UniqueHandle<int, FdCloser, -1>;

// Runs a callable when the scope ends (paired calls such as save/restore, lock/unlock of C APIs).
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() {
    if (active_) f_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  void Dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace zk
