// The download session: one blocking call that fetches a URL into a file through the download
// manager (download/DownloadManager.h) and reports progress through a callback; the stop of the
// running session; and the pre-download cleanup of leftovers that belong to another download.
//
// Files of a download at path P: P + ".tmp" while it is written, P + ".cfg" with the resume data,
// P itself once complete. The session never deletes ".tmp"/".cfg" on failure or stop; a later
// session for the same URL and file resumes from them. The engine deletes ".cfg" only where it no
// longer describes ".tmp" (a download without ranges, ranges given up), and empties ".tmp" when a
// body without a size had to be stopped before it filled the disk (it could never be resumed).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "download/DownloadManager.h"

// Why a session ended with kDownloadFailed, for the words shown to the user.
struct DownloadFailure {
  bool noSpace = false;   // the disk (or the user's quota) is full
  // The server named another size than DownloadRequest::expectedSize (fileSize); nothing was written.
  bool sizeChanged = false;
  int64_t fileSize = -1;  // the size the server named, bytes; -1 when unknown
  std::string text;       // one line naming the step and the file; empty when unknown
};

// Filled by the caller; must outlive the HttpDownloadFile call.
struct DownloadRequest {
  int32_t connections = 16;  // parallel connections of the task
  void* context = nullptr;   // handed back unchanged as the last argument of every callback
  std::wstring url;          // the URL to fetch
  std::wstring filePath;     // the final file
  // The size the caller was told before (a HEAD request), bytes; <= 0 when unknown. The download
  // fails (DownloadFailure::sizeChanged) before writing anything when the server names another size.
  int64_t expectedSize = 0;
  // Optional: filled before the end callback when the result is kDownloadFailed.
  DownloadFailure* failure = nullptr;
};

// Callback kinds (the first argument of DownloadCallback).
enum DownloadCallbackKind : int32_t {
  kDownloadBegin = 0,     // once, first: value 0, extra 0
  kDownloadProgress = 3,  // after each poll that found the task downloading: value = whole percent 0..100
  kDownloadEnd = 4,       // once, last: value = the result code, extra = whole seconds since the start
};

// Result codes of a session.
enum DownloadResult : int32_t {
  kDownloadOk = 0,           // the file is at filePath
  kDownloadIncomplete = -2,  // the task ended without the whole file
  kDownloadFailed = -4,      // the task failed (first request, TLS, the file could not be opened ...)
  kDownloadStopped = -5,     // stopped by StopHttpDownload and not complete 500 ms later
};

// Runs on the thread that called HttpDownloadFile (or, for the end callback, the same thread).
typedef void (*DownloadCallback)(int32_t kind, int32_t value, int32_t extra, void* context);

class CZKDownload {
 public:
  // Period of the progress poll and the grace after a stop, in milliseconds.
  static constexpr int kPollMs = 800;
  static constexpr int kStopGraceMs = 500;
  // Idle seconds after which a connection of the task is restarted.
  static constexpr int kIdleTimeoutSeconds = 20;
  // How long a new session waits for a stopped run of the same task to end before it polls instead.
  static constexpr int kRestartWaitMs = 10000;

  CZKDownload(const DownloadRequest& request, DownloadCallback callback, void* userData);
  CZKDownload(const CZKDownload&) = delete;
  CZKDownload& operator=(const CZKDownload&) = delete;

  // Adds and starts the task, polls it every kPollMs (ending the wait early when the task's state
  // changes) and ends with a DownloadResult. Blocks.
  int32_t Download();
  // Stops this session's task; Download() then ends with kDownloadStopped unless the task completed
  // within kStopGraceMs. Any thread, also from inside a callback. A stop that arrives before the
  // task exists stops it as soon as it is added.
  void Stop();

 private:
  void Notify(int32_t kind, int32_t value, int32_t extra) const;

  const DownloadRequest& m_request;
  DownloadCallback m_callback;
  std::atomic<DownloadTaskHandle> m_currentHandle{nullptr};
  std::atomic<DownloadTaskHandle> m_stoppedHandle{nullptr};
  std::atomic<bool> m_stopRequested{false};
};

// Makes a new session the current one and runs its Download. True exactly when the result is 0.
// Blocks for the whole download. The session object lives until this call returns, even when a newer
// session has replaced it as the current one.
bool HttpDownloadFile(const DownloadRequest& request, DownloadCallback callback, void* userData);

// Stops the current session's task, if there is a current session. Any thread.
void StopHttpDownload();

// Deletes fileName + ".tmp" and fileName + ".cfg" when the ".cfg" records another URL (exact
// comparison) or, when totalBytes is known (> 0, bytes), another size. True when it deleted them.
// No ".cfg", or one that cannot be read: false, nothing deleted. With totalBytes unknown, leftovers
// of the same URL stay: the engine checks the recorded size against the server's answer itself.
bool JudgeDeleteHistoryFile(const std::wstring& url, int64_t totalBytes, const std::wstring& fileName);

// Deletes fileName + ".tmp", then fileName + ".cfg". True when neither exists afterwards; a ".tmp"
// that cannot be removed, or that a running download holds, leaves both alone and gives false.
bool RemoveTemporaryFileWrap(const std::wstring& fileName);

// Reads the recorded size and URL from a resume data file. An empty file gives true with size and url
// untouched; a missing, unreadable or malformed file gives false.
bool ReadHistoryMeta(const std::wstring& metaPath, int64_t& size, std::wstring& url);
