#include "download/DownloadObj.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

#include "base/TextConvert.h"
#include "download/DownloadErrors.h"
#include "download/http_stream.h"
#include "download/storage.h"
#include "log/Log.h"
#include "system/Digest.h"

namespace {

// The errno of a storage failure, 0 for any other kind.
int32_t StorageErrorOf(const boost::system::error_code& ec) {
  return ec && ec.category() == boost::system::system_category() ? ec.value() : 0;
}

// The SHA-256 of a file in lower-case hexadecimal; false when it cannot be read.
bool FileSha256(const std::wstring& path, std::string& hex) {
  StorageFile file;
  boost::system::error_code ec;
  if (!file.Open(path, StorageFile::kReadOnly, ec)) return false;
  zk::Sha256 sha;
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (int64_t at = 0; ok;) {
    const int64_t n = file.ReadAt(buf.data(), at, static_cast<int64_t>(buf.size()));
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = sha.Update(buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
  zk::Sha256Digest digest;
  if (!ok || !sha.Finish(digest)) return false;
  hex = zk::HexOf(digest);
  return true;
}

}  // namespace

DownloadObj::DownloadObj(std::string url, std::string key, std::wstring filePath,
                         const DownloadSettings& settings)
    : download_(io_),
      url_(std::move(url)),
      key_(std::move(key)),
      filePath_(std::move(filePath)),
      settings_(settings) {}

bool DownloadObj::StartThread(int64_t expectedSize) {
  // Claimed here rather than inside the thread, so that two quick starts cannot both pass.
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return false;
  expectedSize_.store(expectedSize);
  SetState(kTaskStarting);
  try {
    std::thread([self = shared_from_this()] { self->Run(); }).detach();
  } catch (const std::exception& e) {
    LOG_INFO("task %s: cannot start its thread: %s", key_.c_str(), e.what());
    SetState(kTaskFailed);
    running_.store(false);
    return false;
  }
  return true;
}

void DownloadObj::Run() {
  std::lock_guard<std::mutex> runGuard(runLock_);
  running_.store(true);

  // Handlers an earlier run left behind (a stop posted after its loop had been stopped, completions
  // of closed connections) run now, before the download is started afresh.
  const int drainLimit = settings_.connectionLimit > 0 ? settings_.connectionLimit : 1;
  for (int i = 0; i < drainLimit; ++i) {
    try {
      if (io_.poll_one() == 0) break;
    } catch (const std::exception& e) {
      LOG_INFO("task %s: leftover handler failed: %s", key_.c_str(), e.what());
    } catch (...) {
      LOG_INFO("task %s: leftover handler failed", key_.c_str());
    }
  }
  io_.restart();

  {
    std::lock_guard<std::mutex> lock(errorLock_);
    error_.clear();
    storageError_ = 0;
  }
  try {
    SetState(kTaskStarting);
    DownloadSettings settings = settings_;
    settings.expectedSize = expectedSize_.load();
    boost::system::error_code ec = download_.Start(url_, settings);
    // With a try limit, a first request that failed for a reason other than an HTTP 4xx answer
    // (no connection, time-out, 5xx) is made again a second later; a refusal (a size that cannot
    // be right, a file in use, storage) is not.
    for (int tries = 1; ec && tries < settings_.maxTries && !download_.Failure(); ++tries) {
      const int status = HttpStatusOf(ec);
      if (status >= 400 && status < 500) break;
      LOG_INFO("task %s: first request failed (%s); trying again (%d of %d)", key_.c_str(), ec.message().c_str(),
               tries + 1, settings_.maxTries);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ec = download_.Start(url_, settings);
    }
    if (ec) throw boost::system::system_error(ec);
    SetState(kTaskDownloading);
    io_.run();
  } catch (const std::exception& e) {
    LOG_INFO("task %s: download failed: %s", key_.c_str(), e.what());
    const std::string text = download_.FailureText();
    RecordFailure(text.empty() ? e.what() : text, StorageErrorOf(download_.Failure()));
    io_.stop();
    io_.restart();
    download_.Stop();
    download_.CloseFiles();
    SetState(kTaskFailed);
    running_.store(false);
    return;
  }

  const int64_t size = download_.FileSize();
  const int64_t bytes = download_.BytesDownloaded();
  std::string why;
  if (const boost::system::error_code failure = download_.Failure()) {
    LOG_INFO("task %s: download failed: %s", key_.c_str(), download_.FailureText().c_str());
    RecordFailure(download_.FailureText(), StorageErrorOf(failure));
    SetState(kTaskFailed);
  } else if (size >= 0 && bytes == size && !ChecksumMatches()) {
    SetState(kTaskFailed);
  } else if (size >= 0 && bytes == size && !FinishFiles(why)) {
    RecordFailure(why, 0);
    SetState(kTaskFailed);
  } else if (size >= 0 && bytes == size) {
    SetState(kTaskCompleted);
  } else {
    LOG_INFO("task %s: ended with %lld of %lld bytes", key_.c_str(), static_cast<long long>(bytes),
             static_cast<long long>(size));
    SetState(kTaskIncomplete);
  }
  running_.store(false);
}

bool DownloadObj::FinishFiles(std::string& error) {
  // The engine has cut the ".tmp" file to the file size and synced it before closing it.
  if (!PlaceStoredFile(settings_.savePath, filePath_, error)) {
    LOG_INFO("task %s: %s", key_.c_str(), error.c_str());
    return false;
  }
  // The rename itself survives a power cut only once the folder is on the disk.
  if (!SyncFolderOf(filePath_))
    LOG_INFO("task %s: cannot sync the folder of %s: %s", key_.c_str(), zk::WideToUtf8(filePath_).c_str(),
             std::strerror(errno));
  if (!RemoveStoredFile(settings_.metaFile))
    LOG_INFO("task %s: cannot delete %s: %s", key_.c_str(), zk::WideToUtf8(settings_.metaFile).c_str(),
             std::strerror(errno));
  return true;
}

void DownloadObj::RecordFailure(const std::string& text, int32_t storageError) {
  std::lock_guard<std::mutex> lock(errorLock_);
  error_ = text;
  storageError_ = storageError;
}

void DownloadObj::Stop() {
  int32_t expected = kTaskDownloading;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (!state_.compare_exchange_strong(expected, kTaskStopping)) return;
  }
  stateChanged_.notify_all();
  download_.Stop();
  // The task thread may already have recorded how the run ended; that outcome wins.
  expected = kTaskStopping;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    state_.compare_exchange_strong(expected, kTaskIncomplete);
  }
  stateChanged_.notify_all();
}

void DownloadObj::SetState(int32_t state) {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    state_.store(state);
  }
  stateChanged_.notify_all();
}

bool DownloadObj::WaitForChange(int32_t state, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(stateLock_);
  return stateChanged_.wait_for(lock, timeout, [&] { return state_.load() != state; });
}

bool DownloadObj::ChecksumMatches() {
  if (settings_.sha256.empty()) return true;
  const std::string path = zk::WideToUtf8(settings_.savePath);
  std::string actual;
  std::string why;
  if (!FileSha256(settings_.savePath, actual)) {
    why = "cannot read " + path + " to check its SHA-256";
  } else if (actual != settings_.sha256) {
    why = "SHA-256 mismatch: expected " + settings_.sha256 + ", got " + actual;
  } else {
    return true;
  }
  LOG_INFO("task %s: %s; the download is deleted", key_.c_str(), why.c_str());
  RemoveStoredFile(settings_.savePath);
  RemoveStoredFile(settings_.metaFile);
  std::lock_guard<std::mutex> lock(errorLock_);
  error_ = why;
  return false;
}

void DownloadObj::Query(DownloadTaskStatus& status) const {
  const int64_t bytes = download_.BytesDownloaded();
  const int64_t size = download_.FileSize();
  const int32_t state = state_.load();
  status.state = state;
  status.bytesDownloaded = bytes;
  status.fileSize = size;
  status.fraction = static_cast<float>(static_cast<double>(bytes) / static_cast<double>(size));
  status.rate = download_.Rate();
  status.name = state == kTaskCompleted ? filePath_ : download_.FileName();
  std::lock_guard<std::mutex> lock(errorLock_);
  status.error = state == kTaskFailed ? error_ : std::string();
  status.storageError = state == kTaskFailed ? storageError_ : 0;
  status.sizeChanged = state == kTaskFailed && download_.Failure() == make_error_code(download_errc::size_mismatch);
}
