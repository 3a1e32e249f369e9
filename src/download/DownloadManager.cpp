#include "download/DownloadManager.h"

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "download/DownloadObj.h"
#include "log/Log.h"

namespace {

// The process's task table. Created on first use and never destroyed: detached task threads may
// still be running when the process ends.
class DownloadManager {
 public:
  static DownloadManager& Instance() {
    static std::once_flag once;
    std::call_once(once, [] { instance_.store(new DownloadManager()); });
    return *instance_.load();
  }
  // The manager when it exists, else null (queries and stops never create it).
  static DownloadManager* Existing() { return instance_.load(); }

  DownloadTaskHandle Add(const std::string& url, const std::wstring& filePath, int connections,
                         int timeoutSeconds, const DownloadTaskOptions& options);
  std::shared_ptr<DownloadObj> Find(DownloadTaskHandle handle) {
    std::lock_guard<std::mutex> lock(taskLock_);
    auto it = tasks_.find(handle);
    return it == tasks_.end() ? nullptr : it->second;
  }

 private:
  DownloadManager() = default;

  static std::atomic<DownloadManager*> instance_;

  // Handed to every task. Nothing in the program changes them: the desktop's proxy settings, no rate limit.
  ProxyConfig proxy_;
  int32_t rateLimit_ = -1;

  std::mutex taskLock_;
  std::unordered_map<DownloadTaskHandle, std::shared_ptr<DownloadObj>> tasks_;
  // Held across a whole Add, so that a handle is handed out only once its task is in tasks_; taken
  // before taskLock_, never after it.
  std::mutex keyLock_;
  std::unordered_map<std::string, DownloadTaskHandle> keys_;
};

std::atomic<DownloadManager*> DownloadManager::instance_{nullptr};

// A task handle is the address of one of these, allocated per task and never freed, so that no two
// tasks of the process ever share a handle.
struct TaskHandleTag {
  char unused = 0;
};

DownloadTaskHandle DownloadManager::Add(const std::string& url, const std::wstring& filePath, int connections,
                                        int timeoutSeconds, const DownloadTaskOptions& options) {
  const std::string key = DownloadTaskKey(url);
  std::lock_guard<std::mutex> keyLock(keyLock_);
  DownloadTaskHandle& slot = keys_[key];
  if (slot) return slot;  // the earlier task, with its earlier file and settings

  DownloadSettings settings;
  settings.rateLimit = rateLimit_;
  settings.connectionLimit = connections;
  settings.pieceSize = -1;
  settings.timeoutSeconds = timeoutSeconds;
  settings.piecesPerRequest = 8;
  settings.metaFile = filePath + L".cfg";
  settings.useStoredUrl = false;
  settings.savePath = filePath + L".tmp";
  settings.verifyCertificate = true;
  settings.proxy = proxy_;
  if (options.rateLimit >= 0) settings.rateLimit = options.rateLimit;
  settings.maxTries = options.maxTries;
  settings.requestHeaders = options.headers;
  settings.sha256 = options.sha256;
  auto task = std::make_shared<DownloadObj>(url, key, filePath, settings);

  DownloadTaskHandle handle = new TaskHandleTag();
  {
    std::lock_guard<std::mutex> lock(taskLock_);
    tasks_[handle] = std::move(task);
  }
  slot = handle;  // published only now: whoever finds it finds its task too
  LOG_INFO("task %s added for %s", key.c_str(), url.c_str());
  return handle;
}

}  // namespace

std::string DownloadTaskKey(const std::string& url) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(url.data()), static_cast<uInt>(url.size()));
  char text[16];
  std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(crc & 0xffffffffUL));
  return text;
}

DownloadTaskHandle AddDownloadTask(const std::string& url, const std::wstring& filePath, int connections,
                                   int timeoutSeconds) {
  return DownloadManager::Instance().Add(url, filePath, connections, timeoutSeconds, DownloadTaskOptions());
}

DownloadTaskHandle AddDownloadTask(const std::string& url, const std::wstring& filePath, int connections,
                                   int timeoutSeconds, const DownloadTaskOptions& options) {
  return DownloadManager::Instance().Add(url, filePath, connections, timeoutSeconds, options);
}

bool WaitDownloadTaskChange(DownloadTaskHandle handle, int32_t state, int timeoutMs) {
  DownloadManager* manager = DownloadManager::Existing();
  std::shared_ptr<DownloadObj> task = manager ? manager->Find(handle) : nullptr;
  if (!task) return true;
  return task->WaitForChange(state, std::chrono::milliseconds(timeoutMs));
}

bool QueryDownloadTask(DownloadTaskHandle handle, DownloadTaskStatus& status) {
  DownloadManager* manager = DownloadManager::Existing();
  if (!manager) return false;
  std::shared_ptr<DownloadObj> task = manager->Find(handle);
  if (!task) return false;
  task->Query(status);
  return true;
}

bool StartDownloadTask(DownloadTaskHandle handle, int64_t expectedSize) {
  std::shared_ptr<DownloadObj> task = DownloadManager::Instance().Find(handle);
  if (!task) return false;
  return task->StartThread(expectedSize);
}

bool StopDownloadTask(DownloadTaskHandle handle) {
  DownloadManager* manager = DownloadManager::Existing();
  if (!manager) return false;
  if (std::shared_ptr<DownloadObj> task = manager->Find(handle)) task->Stop();
  return true;
}
