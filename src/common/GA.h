// CGA: the analytics sender. Reports the three milestones of an install session as one HTTPS POST
// each to the analytics collection endpoint, through the WinHTTP-style client of the HTTP family.
//
// One process-wide instance (GetInstance), created and configured (SetUrl, SetTitle) on the window
// thread during window initialisation, and only read afterwards: the senders may then run on any
// number of threads at once, each with its own HTTP client. Reports are fire-and-forget: the outcome
// is logged ("tran code guid:%s", "request url: %s" without the API secret, "request info: %s",
// "request ret Code: %d") and a failed report is lost. A send blocks its thread until the request
// ends, bounded by the client's 5000 ms connect/send/receive time-outs and by its total deadline
// (CWinHttp::kDefaultTotalTimeoutMs, name resolution and the whole answer included). Callers send
// from threads of their own, so that no page waits for the collector.
// The log that receives the client id and the bodies is readable by its owner only (log/Log.h).
//
// Opt-out: DO_NOT_TRACK set to 1 (or "true", "yes") in the environment, or the value "DoNotTrack"
// under the maker's key of the value store (zk::kClientIdKey) holding the same, switches the sender
// off when it is constructed: no client id is read or created, and each send logs one line saying
// that the event was not sent, and returns false.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "system/ValueStore.h"

class IHttpBase;

namespace zk {
inline constexpr const char* kDoNotTrackValueName = "DoNotTrack";
// Why analytics are switched off ("DO_NOT_TRACK" or the store's value), or empty when they are on.
std::string AnalyticsOptOut(const ValueStore& store);
}  // namespace zk

class CGA {
 public:
  // Creates an HTTP client of the given family type into *out; true when one was created.
  using HttpFactory = std::function<bool(IHttpBase** out, int32_t type)>;

  // The process-wide instance, created on the first call (with the machine-wide value store and the
  // family's factory) and never destroyed. The first call is made on the window thread.
  static CGA* GetInstance();

  // A sender reading its client id from `store`, creating clients with `factory` (CreateHttpInstance
  // when empty). GetInstance uses this; tests make their own.
  explicit CGA(const zk::ValueStore& store, HttpFactory factory = {});
  CGA(const CGA&) = delete;
  CGA& operator=(const CGA&) = delete;

  // The build's collection endpoint: "https://<host>/mp/collect?measurement_id=<id>&api_secret=<key>".
  static std::wstring DefaultEndpoint();

  void SetUrl(const std::wstring& url) { m_strUrl = url; }
  void SetTitle(const std::wstring& title) { m_strTitle = title; }

  bool SendDownloaderStartInstall();  // "Downloader_Start_Install"
  bool SendDownloaderInstalled();     // "Downloader_Installed"
  bool SendInstalledSucceed();        // "Installed_Succeed"
  // Builds and sends one report. True when an HTTP client could be created, whether or not the
  // service answered; false (after only the "tran code guid" line) when none could be created, and
  // false (after one line saying so) when analytics are switched off.
  bool SendGACommon(const char* eventName);

  // The client id from the value store, created there when missing or invalid; empty when the store
  // cannot be written. Called once, by the constructor.
  std::wstring GetClientId();
  // The client id kept by the constructor, UTF-8 (empty when analytics are switched off).
  const std::string& ClientId() const { return m_strClientId; }
  // Why this sender is switched off; empty when it sends.
  const std::string& OptOut() const { return m_optOut; }

 private:
  std::wstring m_strUrl;
  std::wstring m_strTitle;
  std::string m_strClientId;
  std::string m_optOut;
  zk::ValueStore m_store;
  HttpFactory m_factory;
};

// The record handed to a sending thread: allocated by the starter, freed by the thread.
// eventType: 1 "Downloader_Installed", 2 "Installed_Succeed", any other value "Downloader_Start_Install".
struct GAThreadParam {
  CGA* ga = nullptr;
  int32_t eventType = 0;
};

// The sending thread's routine: sends the event of param->eventType with param->ga, deletes the
// record (allocated with new) and returns 0.
uint32_t SendGAThreadProc(void* param);

// Starts SendGAThreadProc on a detached thread for `ga` and `eventType`. False (and nothing sent)
// when the thread cannot be started.
bool StartSendGAThread(CGA* ga, int32_t eventType);

// The URL with the value of every "api_secret" query parameter left out, for logging.
std::string RedactApiSecret(const std::string& url);
