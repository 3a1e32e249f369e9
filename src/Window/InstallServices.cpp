/*
 * Fills the service table with the program's real network, disk, process, analytics and feed
 * calls, each wrapped in a lambda that forwards its arguments unchanged. Default returns the table
 * by value, so each caller gets its own entries.
 */
#include "Window/InstallServices.h"

#include <thread>

#include "common/GA.h"
#include "download/UrlProbe.h"
#include "feed/BannerFeed.h"
#include "system/ProcessServices.h"
#include "system/SystemInfo.h"

namespace zk {

InstallServices InstallServices::Default() {
  InstallServices s;
  s.getRedirectUrl = [](const std::wstring& host, const std::wstring& path, std::wstring& location) {
    return GetRedirectUrl(host, path, location);
  };
  s.getRemoteFileSize = [](const std::wstring& url) { return GetRemoteFileSize(url); };
  s.getFreeSpaceMB = [](const std::wstring& path, std::uint32_t& mb) { return GetFreeSpaceMB(path, mb); };
  s.httpDownloadFile = [](const DownloadRequest& r, DownloadCallback cb, void* user) {
    return HttpDownloadFile(r, cb, user);
  };
  s.stopHttpDownload = [] { StopHttpDownload(); };
  s.judgeDeleteHistoryFile = [](const std::wstring& url, int64_t size, const std::wstring& file) {
    return JudgeDeleteHistoryFile(url, size, file);
  };
  s.findProcessByName = [](const std::wstring& name, ProcessId& pid) { return FindProcessByName(name, pid); };
  s.killProcess = [](ProcessId pid) { return KillProcess(pid); };
  // Passes nullptr as OpenUrl's first argument.
  s.openUrl = [](const std::wstring& url) { return OpenUrl(nullptr, url); };
  s.launchProgram = [](const std::wstring& path, bool asAdmin) { return LaunchProgram(path, asAdmin); };
  s.runInstallerSilently = [](const std::wstring& installer, const std::wstring& folder,
                              const std::wstring& progress) {
    return RunInstallerForOutcome(installer, folder, progress);
  };
  // Event types go unchanged to the analytics singleton's sender thread.
  s.sendGaAsync = [](int eventType) { StartSendGAThread(CGA::GetInstance(), eventType); };
  s.sendInstalledSucceed = [] { CGA::GetInstance()->SendInstalledSucceed(); };
  s.configureAnalytics = [](const std::wstring& title) {
    CGA* ga = CGA::GetInstance();
    // Each call reconfigures the one shared analytics instance: its endpoint first, then the
    // title.
    ga->SetUrl(CGA::DefaultEndpoint());
    ga->SetTitle(title);
  };
  s.downloadBannerImages = [](const BannerFeedTarget& target) { DownloadBannerImages(target); };
  // The thread is detached and nobody joins it, so the work must keep alive what it uses; the
  // session's workers capture a shared pointer to it for that.
  s.startThread = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  return s;
}

}  // namespace zk
