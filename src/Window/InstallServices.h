// The outside world of the install session: network probes, the download, disk space, processes,
// pages, analytics and the feed. The install session (Window/InstallSession.h) reaches every one of
// them through this table, so that tests can replace single entries (a download that fails, a disk
// that is full) while the rest stays real. Default() fills every entry with the program's real
// services.
//
// Threads: entries are called from the window thread and from the session's worker threads; the
// real ones are safe for that. The session keeps its own copy of the table, made before any worker
// starts and never changed afterwards, so workers that outlive the window still find it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "HttpDownload.h"
#include "system/ProcessServices.h"

struct BannerFeedTarget;
class CGA;

namespace zk {

struct InstallServices {
  // Redirect probe: true and `location` when the host answers 302.
  std::function<bool(const std::wstring& host, const std::wstring& path, std::wstring& location)> getRedirectUrl;
  // Remote size in bytes, 0 when unknown.
  std::function<int64_t(const std::wstring& url)> getRemoteFileSize;
  std::function<bool(const std::wstring& path, std::uint32_t& megabytes)> getFreeSpaceMB;

  // The blocking download session and its stop.
  std::function<bool(const DownloadRequest&, DownloadCallback, void*)> httpDownloadFile;
  std::function<void()> stopHttpDownload;
  std::function<bool(const std::wstring& url, int64_t size, const std::wstring& file)> judgeDeleteHistoryFile;

  // Process ids are the system layer's (system/ProcessServices.h).
  std::function<bool(const std::wstring& exeName, ProcessId& pid)> findProcessByName;
  std::function<bool(ProcessId pid)> killProcess;
  std::function<bool(const std::wstring& url)> openUrl;
  std::function<bool(const std::wstring& path, bool asAdmin)> launchProgram;
  // Runs the installer and waits for it; how it went decides between the finish and the failure page.
  std::function<InstallerOutcome(const std::wstring& installer, const std::wstring& folder,
                                 const std::wstring& progress)>
      runInstallerSilently;

  // Analytics: event type 0 "Downloader_Start_Install", 1 "Downloader_Installed" sent on a thread of
  // their own; "Installed_Succeed" sent on the calling thread (the session calls it on a worker of
  // its own, so that the finish page never waits for it), only after a successful install.
  std::function<void(int eventType)> sendGaAsync;
  std::function<void()> sendInstalledSucceed;
  // Points the analytics sender at the build's endpoint with the product title (window thread, once).
  std::function<void(const std::wstring& title)> configureAnalytics;

  // The feed worker (blocks; the window runs it on a thread of its own).
  std::function<void(const BannerFeedTarget&)> downloadBannerImages;

  // Starts a detached worker thread. Tests may run the work inline instead.
  std::function<void(std::function<void()>)> startThread;

  static InstallServices Default();
};

}  // namespace zk
