/*
 * Runs each save on one worker thread, which sleeps on cv_ until Submit hands it a job under mu_.
 * It then syncs the storage and replaces the resume file with the lock released, and stores an
 * Outcome that Take hands out once. running_ stays true from Submit until that outcome is stored,
 * so Wait and Shutdown block across the disk work.
 */
#include "download/ResumeSaver.h"

#include <cerrno>
#include <utility>

#include "download/storage.h"

ResumeSaver::~ResumeSaver() { Shutdown(); }

void ResumeSaver::Shutdown() {
  {
    std::unique_lock<std::mutex> lk(mu_);
    // Waiting for the running save first means stop_ is seen only between jobs and never cuts one
    // short.
    cv_.wait(lk, [this] { return !running_; });
    if (!thread_.joinable()) return;
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  std::lock_guard<std::mutex> lk(mu_);
  thread_ = std::thread();
  stop_ = false;
}

bool ResumeSaver::Submit(storage_interface* storage, const std::wstring& path, std::string bytes) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (running_) return false;
    running_ = true;
    hasOutcome_ = false;
    storage_ = storage;
    path_ = path;
    bytes_ = std::move(bytes);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  cv_.notify_all();
  return true;
}

bool ResumeSaver::Busy() {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
}

bool ResumeSaver::Take(Outcome& out) {
  std::lock_guard<std::mutex> lk(mu_);
  if (running_ || !hasOutcome_) return false;
  hasOutcome_ = false;
  out = std::move(outcome_);
  return true;
}

void ResumeSaver::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return !running_; });
}

void ResumeSaver::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // Clearing storage_ once a job is taken keeps this predicate from firing again for the same
    // job.
    cv_.wait(lk, [this] { return stop_ || (running_ && !hasOutcome_ && storage_); });
    if (stop_) return;
    storage_interface* storage = storage_;
    std::wstring path = std::move(path_);
    std::string bytes = std::move(bytes_);
    storage_ = nullptr;
    lk.unlock();

    Outcome result;
    result.synced = storage->Sync();
    if (!result.synced) {
      // errno is read right after the failed Sync; EIO is reported when Sync failed without
      // setting it.
      result.syncError = errno ? errno : EIO;
    } else {
      result.replaced = storage->ReplaceWholeFile(path, bytes, result.why);
    }
    result.bytes = std::move(bytes);

    lk.lock();
    outcome_ = std::move(result);
    hasOutcome_ = true;
    running_ = false;
    cv_.notify_all();
  }
}
