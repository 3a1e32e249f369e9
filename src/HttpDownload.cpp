// The download session and the history cleanup. Log source "HttpDownload".
#include "HttpDownload.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "base/TextConvert.h"
#include "download/ResumeData.h"
#include "base/Url.h"
#include "download/storage.h"
#include "log/Log.h"

namespace {

std::mutex g_sessionLock;
// The most recently started session. Each session is owned by the thread running its Download; this
// reference only lets StopHttpDownload reach it, and keeps it alive while a stop is being delivered.
std::shared_ptr<CZKDownload> g_currentSession;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Whole percent of a status, 0..100. 100 only once every byte is in; 0 while the size is unknown.
int32_t WholePercent(const DownloadTaskStatus& status) {
  if (status.fileSize <= 0) return 0;
  int32_t percent = static_cast<int32_t>(status.fraction * 100.0f);
  if (percent >= 100 && status.bytesDownloaded < status.fileSize) percent = 99;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  return percent;
}

bool TaskEnded(int32_t state) { return state == kTaskCompleted || state == kTaskFailed || state == kTaskIncomplete; }

}  // namespace

CZKDownload::CZKDownload(const DownloadRequest& request, DownloadCallback callback, void* /*userData*/)
    : m_request(request), m_callback(callback) {}

void CZKDownload::Notify(int32_t kind, int32_t value, int32_t extra) const {
  if (m_callback) m_callback(kind, value, extra, m_request.context);
}

int32_t CZKDownload::Download() {
  LOG_INFO("Download....");
  const std::time_t startTime = std::time(nullptr);
  Notify(kDownloadBegin, 0, 0);

  // The manager keys tasks on the narrow URL, so the same URL always gives the same text (UTF-8).
  const std::string url = zk::WideToUtf8(m_request.url);

  m_stoppedHandle.store(nullptr);
  DownloadTaskHandle handle =
      AddDownloadTask(url, m_request.filePath, m_request.connections, kIdleTimeoutSeconds);
  m_currentHandle.store(handle);
  // A stopped run of the same task may still be ending (a resume or a retry right after a stop): wait
  // for it to end and start a run of our own, or its end state would be taken for ours. A run that is
  // really downloading (another session's) is simply polled.
  for (int waited = 0; !StartDownloadTask(handle, m_request.expectedSize) && waited < kRestartWaitMs; waited += 50) {
    DownloadTaskStatus status;
    if (!QueryDownloadTask(handle, status) || status.state == kTaskDownloading) break;
    SleepMs(50);
  }
  if (m_stopRequested.load()) Stop();

  int32_t result = kDownloadStopped;
  while (DownloadTaskHandle current = m_currentHandle.load()) {
    DownloadTaskStatus status;
    QueryDownloadTask(current, status);  // an unknown task leaves state 0 and is polled on
    if (m_stopRequested.load()) {
      // A stop is being delivered: it clears the current handle in a moment, and the end of a
      // stopped session is decided below, not by the state the stop gave the task.
      SleepMs(1);
      continue;
    }
    // The poll period, cut short when the task ends, so that the result is reported as soon as it
    // is known. Other state changes do not change the rhythm of the progress reports.
    if (status.state == 0) {
      SleepMs(kPollMs);
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollMs);
      int32_t seen = status.state;
      while (!TaskEnded(status.state)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !WaitDownloadTaskChange(current, seen, static_cast<int>(left.count()))) break;
        DownloadTaskStatus now;
        if (!QueryDownloadTask(current, now)) break;
        seen = now.state;
        // A stop of this session waits out the period as before and ends the loop its own way
        // (the stopped handle is looked at below, after the grace).
        if (m_stopRequested.load()) continue;
        if (TaskEnded(seen)) {
          // This poll's progress report still comes first, as it would after a full period.
          if (status.state == kTaskDownloading) Notify(kDownloadProgress, WholePercent(status), 0);
          status = now;
        }
      }
    }
    bool done = true;
    switch (status.state) {
      case kTaskCompleted: result = kDownloadOk; break;
      case kTaskFailed:
        result = kDownloadFailed;
        if (m_request.failure) {
          m_request.failure->noSpace = IsNoSpaceError(status.storageError);
          m_request.failure->sizeChanged = status.sizeChanged;
          m_request.failure->fileSize = status.fileSize;
          m_request.failure->text = status.error;
        }
        break;
      case kTaskIncomplete: result = kDownloadIncomplete; break;
      case kTaskDownloading:
        Notify(kDownloadProgress, WholePercent(status), 0);
        done = false;
        break;
      default: done = false; break;
    }
    if (done) break;
  }

  if (!m_currentHandle.load()) {
    LOG_INFO("HttpDownload user maybe cancel.");
    result = kDownloadStopped;
    SleepMs(kStopGraceMs);
    if (DownloadTaskHandle stopped = m_stoppedHandle.load()) {
      DownloadTaskStatus status;
      if (QueryDownloadTask(stopped, status) && status.state == kTaskCompleted) {
        LOG_INFO("HttpDownload cancel but almost complete.");
        result = kDownloadOk;
      }
    }
  }

  const int32_t elapsed = static_cast<int32_t>(std::time(nullptr) - startTime);
  LOG_INFO("HttpDownload,ret = %d (time = %d 秒)", result, elapsed);
  Notify(kDownloadEnd, result, elapsed);
  return result;
}

void CZKDownload::Stop() {
  m_stopRequested.store(true);
  DownloadTaskHandle handle = m_currentHandle.load();
  if (!handle) return;
  StopDownloadTask(handle);
  // The stopped handle is published before the current one is cleared: the poll loop ends on the
  // latter and then looks at the former.
  m_stoppedHandle.store(handle);
  m_currentHandle.store(nullptr);
}

bool HttpDownloadFile(const DownloadRequest& request, DownloadCallback callback, void* userData) {
  auto session = std::make_shared<CZKDownload>(request, callback, userData);
  {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    g_currentSession = session;
  }
  const int32_t result = session->Download();
  {
    // Drop the global reference unless a newer session has taken its place.
    std::lock_guard<std::mutex> lock(g_sessionLock);
    if (g_currentSession == session) g_currentSession.reset();
  }
  return result == kDownloadOk;
}

void StopHttpDownload() {
  std::shared_ptr<CZKDownload> session;
  {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    session = g_currentSession;
  }
  if (session) session->Stop();
}

bool RemoveTemporaryFileWrap(const std::wstring& fileName) {
  if (IsFileInUse(fileName + L".tmp")) {
    LOG_INFO("%s.tmp is in use by another download: kept", zk::WideToUtf8(fileName).c_str());
    return false;
  }
  // A missing file counts as removed.
  return RemoveStoredFile(fileName + L".tmp") && RemoveStoredFile(fileName + L".cfg");
}

bool ReadHistoryMeta(const std::wstring& metaPath, int64_t& size, std::wstring& url) {
  const std::string path = zk::WideToUtf8(metaPath);
  StorageFile file;
  boost::system::error_code ec;
  if (!file.Open(metaPath, StorageFile::kReadOnly, ec)) return false;
  const int64_t fileSize = file.Size();
  if (fileSize < 0) return false;
  // Bounded: a resume file holds one bit per piece of at most 2049 pieces and a URL.
  constexpr int64_t kMaxMetaBytes = 16 << 20;
  if (fileSize > kMaxMetaBytes) {
    LOG_INFO("%s is too large for resume data (%lld bytes)", path.c_str(), static_cast<long long>(fileSize));
    return false;
  }
  if (fileSize == 0) return true;
  std::string bytes(static_cast<size_t>(fileSize), '\0');
  if (file.ReadAt(&bytes[0], 0, fileSize) != fileSize) return false;

  ResumeMeta meta;
  std::string why;
  if (!DecodeResumeMeta(bytes, meta, &why)) {
    LOG_INFO("%s holds no valid resume data: %s", path.c_str(), why.c_str());
    return false;
  }
  // Compared with the URL about to be fetched in its canonical rendering, as the engine records it.
  ParsedUrl parsed;
  if (!ParseUrl(meta.finalUrl, parsed)) {
    LOG_INFO("%s records a URL that does not parse", path.c_str());
    return false;
  }
  size = meta.fileSize;
  url = zk::Utf8ToWide(parsed.ToString());
  return true;
}

bool JudgeDeleteHistoryFile(const std::wstring& url, int64_t totalBytes, const std::wstring& fileName) {
  LOG_INFO_W(L"JudgeDeleteHistoryFile strDownloadUrl=%ls, totalBytes=%lld, strFileName=%ls", url.c_str(),
             static_cast<long long>(totalBytes), fileName.c_str());
  int64_t recordedSize = 0;
  std::wstring recordedUrl;
  if (!ReadHistoryMeta(fileName + L".cfg", recordedSize, recordedUrl)) return false;
  // An unknown size (the probe had no answer it could trust) leaves the size to the engine, which
  // compares the recorded one with the server's own answer and starts afresh when they differ.
  const bool sizeDiffers = totalBytes > 0 && recordedSize != totalBytes;
  if (recordedUrl != url || sizeDiffers) {
    const bool removed = RemoveTemporaryFileWrap(fileName);
    LOG_INFO("RemoveTemporaryFileWrap result=%d", removed ? 1 : 0);
    return removed;
  }
  return false;
}
