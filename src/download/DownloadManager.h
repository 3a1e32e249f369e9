// The download manager: the process's download tasks, each one URL fetched into one file by a
// segmented download on a thread and an event loop of its own.
//
// Tasks are keyed by their URL: adding a URL that was added before returns the existing task (its
// earlier file path and counts stay), which is how a second attempt resumes from the first attempt's
// ".tmp" and ".cfg" files. Tasks are never removed; handles stay valid for the life of the process.
//
// The manager is a process-wide singleton created by the first AddDownloadTask or StartDownloadTask
// and never destroyed. All four functions may be called from any thread; none of them waits for a
// task thread (a stop only asks the download to end; the task thread then records the outcome).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Opaque task handle: distinct for every task of the process, never reused, never freed.
// A null handle names no task.
using DownloadTaskHandle = const void*;

// Task states, as QueryDownloadTask reports them.
enum DownloadTaskState : int32_t {
  kTaskFailed = 1,       // the start or the run of the segmented download raised a failure
  kTaskIncomplete = 2,   // the run ended (or was stopped) without every byte
  kTaskDownloading = 3,  // the segmented download has started and runs on the task thread
  kTaskCompleted = 4,    // every byte is in and the ".tmp" file became the final file
  kTaskStarting = 5,     // added or started; the first request is being made
  kTaskStopping = 6,     // a stop is in progress
};

struct DownloadTaskStatus {
  int32_t state = 0;
  // The final path once the state is 4, otherwise the file being written (path + ".tmp").
  std::wstring name;
  int64_t fileSize = 0;         // bytes; -1 while the server has not told it
  int64_t bytesDownloaded = 0;  // bytes on disk (or received, while the size is unknown)
  float fraction = 0.0f;        // bytesDownloaded / fileSize; meaningless while the size is unknown
  int32_t rate = 0;             // smoothed bytes per second
  // Why the last run failed (state 1), in one line; empty otherwise. For messages to the user.
  std::string error;
  // The system error number of a storage failure of the last run (ENOSPC for a full disk, EDQUOT,
  // EFBIG, EIO ...); 0 when the run did not fail on storage.
  int32_t storageError = 0;
  // The last run (state 1) was refused because the server named another size than the one expected
  // at its start; fileSize is then the server's size and nothing was written.
  bool sizeChanged = false;
};

// The task key of a URL: the CRC-32 (zlib / IEEE 802.3) of its bytes in lower-case hexadecimal
// without leading zeros ("" -> "0").
std::string DownloadTaskKey(const std::string& url);

// Adds a task that downloads url (narrow, UTF-8) into filePath, writing filePath + ".tmp" with resume
// data in filePath + ".cfg", over `connections` connections with an idle time-out of timeoutSeconds.
// Returns the existing task's handle when the URL (by its key) was added before. Never null. A handle,
// even one returned to a second caller adding the same URL at the same time, names a task that Query
// and Start know from the moment it is returned.
DownloadTaskHandle AddDownloadTask(const std::string& url, const std::wstring& filePath, int connections,
                                   int timeoutSeconds);

// Choices of one task beyond the defaults (the command-line downloader's options).
struct DownloadTaskOptions {
  int32_t rateLimit = -1;  // bytes per second for all connections together; -1: unlimited
  // Attempts in a row that bring no byte before a connection gives up, and attempts of the first
  // request (failures other than an HTTP 4xx status are retried a second apart); 0: no limit, and
  // the first request is made once.
  int32_t maxTries = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers; a default of the same name is replaced
  // Expected SHA-256 of the whole file, 64 lower-case hexadecimal digits; empty: not checked. Checked
  // before the ".tmp" file becomes the final file; a mismatch deletes ".tmp" and ".cfg" and fails the task.
  std::string sha256;
};

// AddDownloadTask with options; they apply when the task is new (an existing task keeps its own).
DownloadTaskHandle AddDownloadTask(const std::string& url, const std::wstring& filePath, int connections,
                                   int timeoutSeconds, const DownloadTaskOptions& options);

// Waits until the task's state differs from `state` or timeoutMs milliseconds have passed. True when
// the state changed (or the task is unknown), false on time-out.
bool WaitDownloadTaskChange(DownloadTaskHandle handle, int32_t state, int timeoutMs);

// Fills status for a known task and returns true; false (status untouched) for an unknown handle or
// when no manager exists yet.
bool QueryDownloadTask(DownloadTaskHandle handle, DownloadTaskStatus& status);

// Starts a run of the task on a new detached thread. False when the task is unknown or a run of it is
// already under way (nothing changes then). expectedSize: the size announced before (a HEAD
// request) in bytes, <= 0 when unknown; the run fails when the server now names another one.
bool StartDownloadTask(DownloadTaskHandle handle, int64_t expectedSize = -1);

// Stops a downloading task (state 3 -> 6 -> 2); a task in any other state is left alone, in particular
// one still making its first request (state 5) goes on. False only when no manager exists.
bool StopDownloadTask(DownloadTaskHandle handle);
