/*
 * Implements the WinHTTP-flavoured client on top of the shared HttpTransfer layer. Every public
 * operation starts with SendHttpRequest, which drops the previous transfer, builds TransferOptions
 * from the URL, the stored headers and the time-outs, and starts a new transfer. The caller then
 * reads the status, Content-Length and body through transfer_. ReadBody pulls the ready data in
 * blocks and hands each block to a sink lambda, which appends it to a string, writes it to a file
 * or copies it into a malloc'd block. errorCode_ and statusCode_ are never reset at the start of
 * an operation, so a success can leave an earlier code in place.
 */
#include "tool/http/WinHttp.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "base/UniqueHandle.h"
#include "system/SafeFiles.h"
#include "tool/http/HttpTransfer.h"

using zk::http::FailStage;

CWinHttp::CWinHttp() {
  // The library must be usable before the first operation, as an opened session would prove.
  if (!zk::http::NewTransfer(zk::http::TransferApi::kWinHttp)) errorCode_ = OpenFailed;
}

CWinHttp::~CWinHttp() = default;

void CWinHttp::SetDownloadCallback(IHttpCallback* callback, int32_t userParam) {
  callback_ = callback;
  userParam_ = userParam;
}

// The object must have been created with new, and the caller must not touch it after this call.
void CWinHttp::FreeInstance() { delete this; }

void CWinHttp::AddHeader(const char* name, const char* value) {
  // A null name or value is dropped without any error code.
  if (name && value) headers_.AddHeader(name, value);
}

// The new limits reach only transfers started afterwards, because SendHttpRequest copies them into
// TransferOptions.
void CWinHttp::SetTimeOut(uint32_t connectMs, uint32_t sendMs, uint32_t receiveMs) {
  connectTimeoutMs_ = connectMs;
  sendTimeoutMs_ = sendMs;
  receiveTimeoutMs_ = receiveMs;
}

bool CWinHttp::SendHttpRequest(const std::wstring& url, bool post, const char* postData,
                               const std::wstring& extraHeaders) {
  // Resetting first closes any earlier request. On every failure path below, transfer_ stays null
  // or holds the failed transfer, so QueryStatusCode never reports an older response.
  transfer_.reset();
  std::wstring host;
  std::wstring path;
  uint16_t port = 80;
  ParseUrl(url, host, path, port, &secure_);

  zk::http::TransferOptions o;
  // A URL that cannot be turned into a request address counts as ConnectFailed, although nothing
  // has been contacted yet.
  if (!zk::http::MakeRequestUrl(secure_, zk::WideToUtf8(host), port, zk::WideToUtf8(path), o.url)) {
    errorCode_ = ConnectFailed;
    return false;
  }
  o.method = post ? "POST" : "GET";
  // Only a null postData means no body. An empty string "" still sends a request marked as having
  // a body.
  o.hasBody = postData != nullptr;
  if (postData) o.body = postData;
  o.headerLines = zk::http::MergeHeaderLines(headers_.BuildHeaderLines(), zk::WideToUtf8(extraHeaders));
  o.userAgent = kAgent;
  o.followRedirects = true;
  o.proxy = zk::http::ProxyMode::kDesktop;
  o.connectTimeoutMs = connectTimeoutMs_;
  o.sendTimeoutMs = sendTimeoutMs_;
  o.receiveTimeoutMs = receiveTimeoutMs_;
  // totalTimeoutMs_ changes only through SetTotalTimeOut. A value of 0 is passed on as is.
  o.totalTimeoutMs = totalTimeoutMs_;

  transfer_ = zk::http::NewTransfer(zk::http::TransferApi::kWinHttp);
  if (!transfer_) {
    errorCode_ = OpenFailed;
    return false;
  }
  if (transfer_->Start(o)) return true;
  // The failure stage decides the code: connect maps to ConnectFailed and send maps to SendFailed.
  // Setup failures and failures while awaiting the response both map to OpenFailed.
  switch (transfer_->Stage()) {
    case FailStage::kConnect:
      errorCode_ = ConnectFailed;
      break;
    case FailStage::kSend:
      errorCode_ = SendFailed;
      break;
    default:  // the handle could not be set up, or no response came back
      errorCode_ = OpenFailed;
      break;
  }
  return false;
}

// Returns 0 when no transfer exists, for example after NewTransfer failed.
int32_t CWinHttp::QueryStatusCode() { return transfer_ ? static_cast<int32_t>(transfer_->Status()) : 0; }

bool CWinHttp::QueryContentLength(long long& out) {
  std::string value;
  if (!transfer_ || !transfer_->Header("Content-Length", value)) return false;
  // strtoll is not checked, so a header without digits gives 0 and still counts as found.
  out = std::strtoll(value.c_str(), nullptr, 10);
  return true;
}

template <typename Sink>
bool CWinHttp::ReadBody(Sink&& sink, int32_t readErrorCode) {
  std::vector<char> buffer(4096);
  for (;;) {
    long long ready = transfer_->Available();
    if (ready < 0) {
      if (readErrorCode) errorCode_ = readErrorCode;
      return false;
    }
    if (ready == 0) return true;
    if (static_cast<size_t>(ready) > buffer.size()) buffer.resize(static_cast<size_t>(ready));
    long long n = transfer_->Read(buffer.data(), static_cast<size_t>(ready));
    if (n <= 0) {
      if (readErrorCode) errorCode_ = readErrorCode;
      return false;
    }
    if (!sink(buffer.data(), static_cast<size_t>(n))) return false;
  }
}

std::string CWinHttp::Request(const wchar_t* url, int32_t method, const char* postData,
                              const wchar_t* extraHeaders) {
  // A nonzero method means POST. A null url becomes empty, and a failure there is reported by
  // SendHttpRequest.
  if (!SendHttpRequest(url ? url : L"", method != 0, postData, extraHeaders ? extraHeaders : L"")) return {};
  statusCode_ = QueryStatusCode();
  // Only 404 skips the body. Every other status, error pages included, has its body read and
  // returned.
  if (statusCode_ == 404) {
    errorCode_ = NotFound;
    return {};
  }
  std::string result;
  bool ok = ReadBody(
      [&result](const char* data, size_t size) {
        // A block that would take the total past kMaxRequestBody makes the sink refuse. ReadBody
        // then returns false, and the result is cleared below with errorCode_ unchanged.
        if (result.size() + size > zk::http::kMaxRequestBody) return false;
        result.append(data, size);
        return true;
      },
      0);
  // A body that broke off is never returned in part.
  if (!ok) result.clear();
  return result;
}

std::string CWinHttp::Request(const char* url, int32_t method, const char* postData, const char* extraHeaders) {
  std::wstring wideUrl = zk::Utf8ToWide(url ? url : "");
  std::wstring wideHeaders = zk::Utf8ToWide(extraHeaders ? extraHeaders : "");
  // Passing nullptr for a null extraHeaders hands the choice of default to the wide overload,
  // which substitutes L"".
  return Request(wideUrl.c_str(), method, postData, extraHeaders ? wideHeaders.c_str() : nullptr);
}

bool CWinHttp::DownloadFile(const wchar_t* url, const wchar_t* filePath) {
  if (!SendHttpRequest(url ? url : L"", false, nullptr, L"")) return false;
  long long total = 0;
  // Content-Length is checked before the status, so a 404 response without that header reports
  // QueryFailed rather than NotFound.
  if (!QueryContentLength(total)) {
    errorCode_ = QueryFailed;
    return false;
  }
  statusCode_ = QueryStatusCode();
  if (statusCode_ == 404) {
    errorCode_ = NotFound;
    return false;
  }
  std::string path = zk::WideToUtf8(filePath ? filePath : L"");
  // A new file: whatever had the name (a file, a link) goes first, and no link is ever written through.
  zk::UniqueFd fd(zk::CreateNewFile(path, 0644));
  if (!fd) {
    errorCode_ = FileOpenFailed;
    return false;
  }
  double downloaded = 0;
  bool ok = ReadBody(
      [&](const char* data, size_t size) {
        if (!zk::WriteAll(fd.get(), data, size)) return false;
        downloaded += static_cast<double>(size);
        // The callback fires after each written block with state 0, the announced total and the
        // running byte count.
        if (callback_) callback_->OnDownloadCallback(userParam_, 0, static_cast<double>(total), downloaded);
        return true;
      },
      0);
  // Only a short body is caught here. For example, total 1000 with 600 bytes received fails. If
  // the header did not parse, total is 0 and no length check applies. A write failure or a short
  // body leaves errorCode_ as it was.
  if (ok && static_cast<long long>(downloaded) < total) {
    // The library ended cleanly short of the announced length.
    ok = false;
  }
  // The descriptor is closed before the file is removed or kept.
  fd.reset();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing, and its result is ignored.
  if (!ok) std::filesystem::remove(std::filesystem::u8path(path), ec);
  return ok;
}

bool CWinHttp::DownloadToMem(const wchar_t* url, char** buffer, int32_t* length) {
  if (!SendHttpRequest(url ? url : L"", false, nullptr, L"")) {
    // This replaces whatever specific code SendHttpRequest recorded.
    errorCode_ = OpenFailed;
    return false;
  }
  long long total = 0;
  if (!QueryContentLength(total)) {
    errorCode_ = QueryFailed;
    return false;
  }
  statusCode_ = QueryStatusCode();
  if (statusCode_ == 404) {
    errorCode_ = NotFound;
    return false;
  }
  // Checked before any body byte is awaited or read.
  if (total > kHttpMaxMemBody || total < 0) {
    errorCode_ = TooLarge;
    return false;
  }
  // A failed Available check stops the download before anything is allocated.
  if (transfer_->Available() < 0) {
    errorCode_ = QueryFailed;
    return false;
  }
  // The allocation is at least 1 byte, so a zero-length body still yields a non-null buffer that
  // the caller must release with free.
  char* block = static_cast<char*>(std::malloc(total > 0 ? static_cast<size_t>(total) : 1));
  if (!block) {
    errorCode_ = TooLarge;
    return false;
  }
  size_t received = 0;
  bool ok = ReadBody(
      [&](const char* data, size_t size) {
        // The unsigned difference cannot wrap, because received never exceeds total. For example,
        // with total 100 and received 80, a 30-byte block is refused and the download fails with
        // ReadFailed.
        if (size > static_cast<size_t>(total) - received) return false;  // more than announced
        std::memcpy(block + received, data, size);
        received += size;
        return true;
      },
      ReadFailed);
  // A refused block and a failed read both end as ReadFailed. A body shorter than announced is not
  // rejected: length is set to what actually arrived.
  if (!ok) {
    errorCode_ = ReadFailed;
    std::free(block);
    return false;
  }
  *buffer = block;
  *length = static_cast<int32_t>(received);
  return true;
}
