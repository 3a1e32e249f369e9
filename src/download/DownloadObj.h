// One download task of the manager (DownloadManager.h): a URL, a final file, a segmented download
// bound to the task's own event loop, and the state the session polls.
//
// Threads: Run() is the body of the task thread (one at a time, under the run lock); Query() and
// Stop() come from other threads and never wait for it. The object is held by shared references: the
// manager's table and every running task thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "download/DownloadManager.h"
#include "download/multi_download.h"

class DownloadObj : public std::enable_shared_from_this<DownloadObj> {
 public:
  DownloadObj(std::string url, std::string key, std::wstring filePath,
              const DownloadSettings& settings);
  DownloadObj(const DownloadObj&) = delete;
  DownloadObj& operator=(const DownloadObj&) = delete;

  // Marks the task running and starts a detached thread that runs Run() holding a reference to this
  // object. False (nothing changes) when a run is already under way. expectedSize: see
  // DownloadSettings::expectedSize (for this run).
  bool StartThread(int64_t expectedSize = -1);
  // The task thread: drains what an earlier run left in the event loop, starts the segmented download,
  // runs the loop until it has no more work, then records the outcome (states 4, 2 or 1). On success
  // the ".tmp" file replaces the final file (the folder is synced after the rename) and the ".cfg"
  // file is deleted; a rename that fails is a failure (state 1) that keeps both files.
  void Run();
  // Stops a downloading task: state 3 -> 6, stop the segmented download, 6 -> 2. Other states: nothing.
  void Stop();
  void Query(DownloadTaskStatus& status) const;
  // Waits until the state differs from `state` or the time-out has passed; true when it differs.
  bool WaitForChange(int32_t state, std::chrono::milliseconds timeout) const;

  int32_t State() const { return state_.load(); }
  bool Running() const { return running_.load(); }
  const std::string& Url() const { return url_; }
  const std::string& Key() const { return key_; }
  const std::wstring& FilePath() const { return filePath_; }
  const DownloadSettings& Settings() const { return settings_; }

 private:
  // Moves the ".tmp" file onto the final path (replacing it; copies across file systems), syncs the
  // folder and deletes the ".cfg" file. False with a one-line reason when the move failed (the
  // ".tmp" and ".cfg" files then stay); a ".cfg" that cannot be deleted is only logged.
  bool FinishFiles(std::string& error);
  void RecordFailure(const std::string& text, int32_t storageError);
  // Whether the ".tmp" file has the expected SHA-256 (true when none is expected); a mismatch or a
  // read error deletes ".tmp" and ".cfg" and records why in error_.
  bool ChecksumMatches();
  // Stores the state and wakes WaitForChange.
  void SetState(int32_t state);

  // Declared before download_: the download is bound to it and must go first.
  boost::asio::io_context io_;
  multi_download download_;
  std::mutex runLock_;
  std::atomic<bool> running_{false};
  const std::string url_;
  const std::string key_;
  const std::wstring filePath_;
  const DownloadSettings settings_;
  std::atomic<int32_t> state_{kTaskStarting};
  std::atomic<int64_t> expectedSize_{-1};
  mutable std::mutex stateLock_;  // pairs with stateChanged_; state_ itself is atomic
  mutable std::condition_variable stateChanged_;
  mutable std::mutex errorLock_;
  std::string error_;          // under errorLock_
  int32_t storageError_ = 0;   // under errorLock_
};
