/*
 * Sends the program's analytics events over HTTP. The single CGA checks for an opt-out at
 * construction, through the DO_NOT_TRACK environment variable or a value-store flag. Only when
 * there is none does it read or create the machine's client id. SendGACommon builds the JSON body,
 * obtains a client from the factory and releases it through HttpInstanceReleaser on every return.
 * StartSendGAThread hands a heap record to a detached thread that frees it and picks the event.
 * RedactApiSecret strips the secret from URLs before they are logged.
 */
#include "common/GA.h"

#include <cctype>
#include <cstdlib>

#include <new>
#include <system_error>
#include <thread>

#include "BuildSettings.h"
#include "base/TextConvert.h"
#include "common/ClientId.h"
#include "common/GAJSONStruct.h"
#include "log/Log.h"
#include "tool/http/IHttpBase.h"

namespace {

constexpr const char* kJsonHeader = "Content-Type: application/json; charset=utf-8";

// Releases a client of the family on every path out of a send.
struct HttpInstanceReleaser {
  void operator()(IHttpBase* p) const {
    if (p) p->FreeInstance();
  }
};

// ASCII letters compared without regard to case, over the first `n` bytes of both (both at least that long).
bool StartsNoCase(const std::string& text, const char* prefix) {
  // Lengths are checked first, so a shorter text fails before any byte is read past its end.
  std::size_t n = std::char_traits<char>::length(prefix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

bool EqualsNoCase(const std::string& text, const char* other) {
  return text.size() == std::char_traits<char>::length(other) && StartsNoCase(text, other);
}

// "1", "true" or "yes" in any case, blanks around it ignored.
bool IsOn(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  text.erase(0, start);
  return text == "1" || EqualsNoCase(text, "true") || EqualsNoCase(text, "yes");
}

}  // namespace

namespace zk {

std::string AnalyticsOptOut(const ValueStore& store) {
  const char* env = std::getenv("DO_NOT_TRACK");
  // The environment variable is checked before the store, so it is the reason reported when both
  // are set.
  if (env && IsOn(env)) return "DO_NOT_TRACK";
  std::string value;
  if (store.ReadString(kClientIdKey, kDoNotTrackValueName, value) && IsOn(value))
    return std::string(kDoNotTrackValueName) + " in the value store";
  return {};
}

}  // namespace zk

CGA* CGA::GetInstance() {
  // Never destroyed: sending threads may still use it while the process exits.
  static CGA* instance = new CGA(zk::ValueStore::Default());
  return instance;
}

CGA::CGA(const zk::ValueStore& store, HttpFactory factory) : m_store(store), m_factory(std::move(factory)) {
  if (!m_factory) m_factory = [](IHttpBase** out, int32_t type) { return CreateHttpInstance(out, type); };
  // Opted out: not even an id is made for this machine.
  m_optOut = zk::AnalyticsOptOut(m_store);
  // m_strClientId stays empty when the user has opted out; SendGACommon returns before using it in
  // that case.
  if (m_optOut.empty()) m_strClientId = zk::WideToUtf8(GetClientId());
}

std::wstring CGA::DefaultEndpoint() {
  // The URL carries the API secret, which is why the send path logs it only through
  // RedactApiSecret.
  return zk::Utf8ToWide(std::string("https://") + ZK_GA_HOST + "/mp/collect?measurement_id=" + ZK_GA_MEASUREMENT_ID +
                        "&api_secret=" + ZK_GA_API_SECRET);
}

std::wstring CGA::GetClientId() { return zk::ReadOrCreateClientId(m_store); }

bool CGA::SendDownloaderStartInstall() { return SendGACommon("Downloader_Start_Install"); }
bool CGA::SendDownloaderInstalled() { return SendGACommon("Downloader_Installed"); }
bool CGA::SendInstalledSucceed() { return SendGACommon("Installed_Succeed"); }

bool CGA::SendGACommon(const char* eventName) {
  if (!m_optOut.empty()) {
    LOG_INFO("analytics switched off by %s: %s not sent", m_optOut.c_str(), eventName ? eventName : "");
    return false;
  }
  LOG_INFO("tran code guid:%s", m_strClientId.c_str());

  GARequestInfo info;
  info.clientId = m_strClientId;
  info.uid = m_strClientId;
  info.events.push_back(GAEventInfo{eventName ? eventName : "", zk::WideToUtf8(m_strTitle), m_strClientId});
  std::string body = BuildGARequestText(info);

  IHttpBase* raw = nullptr;
  // A false result or a null client both end the send before anything is allocated for ownership.
  if (!m_factory(&raw, WinHttp) || !raw) return false;
  std::unique_ptr<IHttpBase, HttpInstanceReleaser> client(raw);
  // Only a client implementing IWininetHttp can send; any other client is released by the
  // unique_ptr when the function returns false.
  auto* http = dynamic_cast<IWininetHttp*>(client.get());
  if (!http) return false;

  std::string url = zk::WideToUtf8(m_strUrl);
  http->Request(url.c_str(), 1, body.c_str(), kJsonHeader);  // the answer's body is not used
  int32_t status = http->GetHttpCode();

  LOG_INFO("request url: %s", RedactApiSecret(url).c_str());
  LOG_INFO("request info: %s", body.c_str());
  LOG_INFO("request ret Code: %d", status);
  // True means the request was issued; the HTTP status is only logged, so the result does not
  // depend on it.
  return true;
}

uint32_t SendGAThreadProc(void* param) {
  auto* record = static_cast<GAThreadParam*>(param);
  if (!record) return 0;
  CGA* ga = record->ga;
  int32_t type = record->eventType;
  // The thread owns the record and frees it first, so the caller must not touch it once the thread
  // has started.
  delete record;
  if (!ga) return 0;
  switch (type) {
    case 1:
      ga->SendDownloaderInstalled();
      break;
    case 2:
      ga->SendInstalledSucceed();
      break;
    default:
      // Type 1 sends Downloader_Installed and type 2 sends Installed_Succeed; every other value
      // sends Downloader_Start_Install.
      ga->SendDownloaderStartInstall();
      break;
  }
  return 0;
}

bool StartSendGAThread(CGA* ga, int32_t eventType) {
  auto* record = new (std::nothrow) GAThreadParam{ga, eventType};
  if (!record) return false;
  try {
    std::thread([record] { SendGAThreadProc(record); }).detach();
  } catch (const std::system_error&) {
    // The std::thread constructor threw, so no thread will free the record and it is freed here.
    delete record;
    return false;
  }
  return true;
}

std::string RedactApiSecret(const std::string& url) {
  static const char kName[] = "api_secret=";
  const std::size_t nameLen = sizeof(kName) - 1;
  std::size_t query = url.find('?');
  if (query == std::string::npos) return url;
  std::string out = url.substr(0, query + 1);
  std::size_t pos = query + 1;
  // Walk the query parameter by parameter; a fragment ends it.
  std::size_t end = url.find('#', pos);
  if (end == std::string::npos) end = url.size();
  // The <= lets an empty query such as "x?" still make one pass, with an empty parameter.
  while (pos <= end) {
    std::size_t amp = url.find('&', pos);
    if (amp == std::string::npos || amp > end) amp = end;
    std::string param = url.substr(pos, amp - pos);
    if (StartsNoCase(param, kName)) {
      // Only the name, in its original case, is kept. Example: "?measurement_id=M&API_SECRET=S#f"
      // becomes "?measurement_id=M&API_SECRET=#f", and the fragment is added back at the end.
      out += param.substr(0, nameLen);
    } else {
      out += param;
    }
    if (amp == end) break;
    out += '&';
    pos = amp + 1;
  }
  out += url.substr(end);
  return out;
}
