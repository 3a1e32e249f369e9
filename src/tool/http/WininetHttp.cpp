/*
 * Implements the WinINet-flavoured client on the same HttpTransfer layer, using the WinINet
 * transfer API and no time-outs of its own. Open is the shared first step: it rejects an empty URL
 * with a code chosen by the caller, then starts a fresh transfer. Request reads with plain Read
 * calls and keeps whatever arrived. DownloadFile keeps a partial file and reports progress to the
 * callback with state 0 for each block, 1 on failure and 2 on completion. DownloadToMem sizes its
 * buffer from Content-Length, or from kHttpMaxMemBody when that header is absent.
 */
#include "tool/http/WininetHttp.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "base/UniqueHandle.h"
#include "system/SafeFiles.h"
#include "tool/http/HttpTransfer.h"

using zk::http::FailStage;

CWininetHttp::CWininetHttp() = default;
CWininetHttp::~CWininetHttp() = default;

void CWininetHttp::SetDownloadCallback(IHttpCallback* callback, int32_t userParam) {
  callback_ = callback;
  userParam_ = userParam;
}

void CWininetHttp::FreeInstance() { delete this; }

void CWininetHttp::AddHeader(const char* name, const char* value) {
  if (name && value) headers_.AddHeader(name, value);
}

bool CWininetHttp::Open(const std::string& url, bool post, const char* postData, const std::string& extraHeaders,
                        int32_t emptyUrlCode) {
  // The empty check comes before transfer_.reset(), so an empty URL leaves any previous transfer
  // in place.
  if (url.empty()) {
    errorCode_ = emptyUrlCode;
    return false;
  }
  transfer_.reset();
  std::string host;
  std::string path;
  uint16_t port = 80;
  ParseUrl(url, host, path, port, &secure_);

  zk::http::TransferOptions o;
  if (!zk::http::MakeRequestUrl(secure_, host, port, path, o.url)) {
    errorCode_ = ConnectFailed;
    return false;
  }
  o.method = post ? "POST" : "GET";
  o.hasBody = postData != nullptr;
  if (postData) o.body = postData;
  o.headerLines = zk::http::MergeHeaderLines(headers_.BuildHeaderLines(), extraHeaders);
  o.userAgent = kAgent;
  o.followRedirects = true;
  o.proxy = zk::http::ProxyMode::kDesktop;
  // No limits of this client's own: the library's defaults stay (TransferOptions' defaults).

  transfer_ = zk::http::NewTransfer(zk::http::TransferApi::kWinInet);
  if (!transfer_) {
    errorCode_ = OpenFailed;
    return false;
  }
  if (transfer_->Start(o)) return true;
  // The stages map differently than in CWinHttp: only setup maps to OpenFailed, and any later
  // stage except connect, including waiting for the response header, maps to SendFailed.
  switch (transfer_->Stage()) {
    case FailStage::kSetup:
      errorCode_ = OpenFailed;
      break;
    case FailStage::kConnect:
      errorCode_ = ConnectFailed;
      break;
    default:  // sending includes waiting for the response header
      errorCode_ = SendFailed;
      break;
  }
  return false;
}

int32_t CWininetHttp::QueryStatusCode() { return transfer_ ? static_cast<int32_t>(transfer_->Status()) : 0; }

std::string CWininetHttp::Request(const wchar_t* url, int32_t method, const char* postData,
                                  const wchar_t* extraHeaders) {
  // A null wide pointer becomes an empty string, which Open rejects with EmptyRequestUrl. The
  // narrow overload therefore always receives non-null pointers.
  std::string narrowUrl = url ? zk::WideToUtf8(url) : std::string();
  std::string narrowHeaders = extraHeaders ? zk::WideToUtf8(extraHeaders) : std::string();
  return Request(narrowUrl.c_str(), method, postData, narrowHeaders.c_str());
}

std::string CWininetHttp::Request(const char* url, int32_t method, const char* postData, const char* extraHeaders) {
  if (!Open(url ? url : "", method != 0, postData, extraHeaders ? extraHeaders : "", EmptyRequestUrl)) return {};
  statusCode_ = QueryStatusCode();
  if (statusCode_ == 404) {
    errorCode_ = NotFound;
    return {};
  }
  // A read that breaks off ends the body where it stands, without a code.
  std::string result;
  // There is no Available query here. Reading continues until Read returns 0 or less, or until the
  // next block would pass kMaxRequestBody. Either way the text gathered so far is returned.
  char block[4096];
  for (;;) {
    long long n = transfer_->Read(block, sizeof(block));
    if (n <= 0) break;
    if (result.size() + static_cast<size_t>(n) > zk::http::kMaxRequestBody) break;
    result.append(block, static_cast<size_t>(n));
  }
  return result;
}

bool CWininetHttp::DownloadFile(const wchar_t* url, const wchar_t* filePath) {
  zk::UniqueFd file;
  // Every failure also fires the callback with state 1 and zero sizes. The file handle is closed
  // when the function returns.
  auto fail = [&](int32_t code) {
    errorCode_ = code;
    if (callback_) callback_->OnDownloadCallback(userParam_, 1, 0, 0);
    return false;  // the file (partial content included) stays
  };
  if (!Open(url ? zk::WideToUtf8(url) : std::string(), false, nullptr, std::string(), EmptyUrl)) {
    // The code Open recorded is kept; passing it through fail only adds the failure callback.
    return fail(errorCode_);
  }
  statusCode_ = QueryStatusCode();
  if (statusCode_ == 404) return fail(NotFound);
  std::string lengthText;
  // Content-Length is required, but only after a 404 has been ruled out.
  if (!transfer_->Header("Content-Length", lengthText)) return fail(QueryFailed);
  // strtod gives 0 when no digits parse, and a total of 0 leads to blockSize 0.
  double total = std::strtod(lengthText.c_str(), nullptr);
  // The read size is capped at 4096. A smaller positive total reads in blocks of that size, for
  // example total 1500 gives blockSize 1500. A total of 0 or less gives 0 and skips the read loop.
  size_t blockSize = total >= 4096 ? 4096 : (total > 0 ? static_cast<size_t>(total) : 0);
  // The vector holds at least one element so that data() is valid even when no reads are made.
  std::vector<char> block(blockSize > 0 ? blockSize : 1);

  std::string path = filePath ? zk::WideToUtf8(filePath) : std::string();
  // The missing folders on the way first (a failure there is the file's to report), then a new file:
  // whatever had the name (a file, a link) goes, and no link is ever written through.
  const std::string folder = zk::FolderOf(path);
  if (!zk::IsDirectory(folder)) zk::CreateFolderTree(folder);
  file.reset(zk::CreateNewFile(path, 0644));
  if (!file) return fail(FileOpenFailed);

  double downloaded = 0;
  // With blockSize 0 nothing is read. A total of 0 then matches downloaded 0 and produces an empty
  // file.
  if (blockSize > 0) {
    for (;;) {
      long long n = transfer_->Read(block.data(), blockSize);
      if (n <= 0) break;
      if (!zk::WriteAll(file.get(), block.data(), static_cast<size_t>(n))) return fail(WriteFailed);
      downloaded += static_cast<double>(n);
      if (callback_) callback_->OnDownloadCallback(userParam_, 0, total, downloaded);
    }
  }
  file.reset();
  // The comparison is exact: fewer or more bytes than announced both fail with ReadFailed, and the
  // file is kept.
  if (downloaded != total) return fail(ReadFailed);
  if (callback_) callback_->OnDownloadCallback(userParam_, 2, total, downloaded);
  return true;
}

bool CWininetHttp::DownloadToMem(const wchar_t* url, char** buffer, int32_t* length) {
  // Open's own code is left as the error. No override is applied here.
  if (!Open(url ? zk::WideToUtf8(url) : std::string(), false, nullptr, std::string(), EmptyUrl)) return false;
  statusCode_ = QueryStatusCode();
  if (statusCode_ == 404) {
    errorCode_ = NotFound;
    return false;
  }
  std::string lengthText;
  // Content-Length is optional here, unlike in DownloadFile.
  bool known = transfer_->Header("Content-Length", lengthText);
  long long declared = -1;
  // Without a declared length, the whole kHttpMaxMemBody limit is allocated up front.
  size_t capacity = static_cast<size_t>(kHttpMaxMemBody);
  if (known) {
    declared = std::strtoll(lengthText.c_str(), nullptr, 10);
    // A negative length or one over the limit fails with TooLarge before anything is allocated.
    if (declared > kHttpMaxMemBody || declared < 0) {
      errorCode_ = TooLarge;
      return false;
    }
    capacity = static_cast<size_t>(declared);
  }
  char* block = static_cast<char*>(std::malloc(capacity > 0 ? capacity : 1));
  if (!block) {
    errorCode_ = TooLarge;
    return false;
  }
  auto fail = [&](int32_t code) {
    errorCode_ = code;
    std::free(block);
    return false;
  };
  size_t received = 0;
  for (;;) {
    // room reaches 0 once the buffer is full. Available then probes for more data: for example,
    // with 100 bytes declared and 100 received, any further byte means TooLarge.
    size_t room = capacity - received;
    if (room == 0) {
      // Full: anything more is a body past the limit (a known length cannot deliver more).
      long long more = transfer_->Available();
      if (more > 0) return fail(TooLarge);
      if (more < 0) return fail(ReadFailed);
      break;
    }
    long long n = transfer_->Read(block + received, room);
    // A zero-byte read ends the body.
    if (n == 0) break;
    // A broken transfer is a failed download, also when no length was announced.
    if (n < 0) return fail(ReadFailed);
    received += static_cast<size_t>(n);
  }
  // A declared length must match exactly. Without one, whatever fits in the buffer is accepted. On
  // success the caller owns the block and must release it with free.
  if (known && static_cast<long long>(received) != declared) return fail(ReadFailed);
  *buffer = block;
  *length = static_cast<int32_t>(received);
  return true;
}
