#include "tool/http/HttpSocket.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "base/UniqueHandle.h"
#include "log/Log.h"
#include "system/SafeFiles.h"
#include "tool/http/HttpTransfer.h"

namespace {

// Removes the file at a UTF-8 path, if any.
void RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::u8path(path), ec);
}

// Result of a receive step: a positive count, 0 when the peer closed, or -code for a failure.
constexpr long kClosed = 0;

// "Location" as sent; servers that spell it in another case are understood too.
std::string FindHeader(const CHttpHeader& header, const std::string& name) {
  std::string value = header.GetHeader(name);
  if (!value.empty()) return value;
  for (const auto& [n, v] : header.Headers()) {
    if (zk::http::EqualsNoCase(n, name)) return v;
  }
  return {};
}

bool IsAbsolute(const std::wstring& location) {
  return location.rfind(L"http://", 0) == 0 || location.rfind(L"https://", 0) == 0;
}

}  // namespace

struct CHttpSocket::Exchange {
  std::string pending;  // bytes received and not yet consumed (after the header: body bytes)
  CHttpHeader response;
};

CHttpSocket::~CHttpSocket() = default;

void CHttpSocket::SetDownloadCallback(IHttpCallback* callback, int32_t userParam) {
  callback_ = callback;
  userParam_ = userParam;
}

void CHttpSocket::FreeInstance() { delete this; }

void CHttpSocket::AddHeader(const char* name, const char* value) {
  if (name && value) headers_.AddHeader(name, value);
}

void CHttpSocket::Fail(int32_t code) {
  errorCode_ = code;
  if (callback_) callback_->OnDownloadCallback(userParam_, 1, 0, 0);
}

bool CHttpSocket::Connect(const std::string& host, uint16_t port) {
  std::string dotted;
  switch (socket_.Connect(host, port, kReceiveTimeoutMs, dotted)) {
    case zk::http::TcpConnection::Result::kOk:
      break;
    case zk::http::TcpConnection::Result::kResolveFailed:
      errorCode_ = ResolveFailed;
      return false;
    case zk::http::TcpConnection::Result::kSocketFailed:
      errorCode_ = SocketFailed;
      ipAddr_ = zk::Utf8ToWide(dotted);
      return false;
    case zk::http::TcpConnection::Result::kConnectFailed:
      errorCode_ = ConnectFailed;
      ipAddr_ = zk::Utf8ToWide(dotted);
      return false;
  }
  ipAddr_ = zk::Utf8ToWide(dotted);
  return true;
}

bool CHttpSocket::SendRequest(const std::string& path) {
  headers_.SetPath(path);
  std::string request = headers_.BuildRequest();
  return socket_.SendAll(request.data(), request.size());
}

namespace {

// One receive of up to CHttpSocket::kReceiveSize bytes, appended to out.
long ReceiveInto(zk::http::TcpConnection& socket, std::string& out) {
  char block[CHttpSocket::kReceiveSize];
  long n = socket.Receive(block, sizeof(block));
  if (n < 0) return -SocketFailed;  // the receive time-out included
  out.append(block, static_cast<size_t>(n));
  return n;
}

}  // namespace

bool CHttpSocket::ReadHeader(Exchange& ex, bool pollStop) {
  // The header may arrive over several receives; it is collected up to kMaxHeaderBytes.
  for (;;) {
    size_t end = ex.pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      ex.response = CHttpHeader();
      ex.response.ParseResponse(ex.pending.substr(0, end));
      ex.pending.erase(0, end + 4);
      return true;
    }
    if (ex.pending.size() > kMaxHeaderBytes) {
      errorCode_ = BadHeader;
      return false;
    }
    if (pollStop && callback_ && callback_->IsNeedStop()) {
      errorCode_ = Cancelled;
      return false;
    }
    long n = ReceiveInto(socket_, ex.pending);
    if (n < 0) {
      errorCode_ = static_cast<int32_t>(-n);
      return false;
    }
    if (n == kClosed) {
      errorCode_ = 0;  // marker for "closed": no code is recorded
      return false;
    }
  }
}

bool CHttpSocket::SkipBody(Exchange& ex) {
  std::string lengthText = FindHeader(ex.response, "Content-Length");
  long long left = lengthText.empty() ? 0 : std::strtoll(lengthText.c_str(), nullptr, 10);
  if (left < 0) left = 0;
  for (;;) {
    size_t take = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(ex.pending.size())));
    ex.pending.erase(0, take);
    left -= static_cast<long long>(take);
    if (left == 0) return true;
    if (ReceiveInto(socket_, ex.pending) <= 0) return false;
  }
}

bool CHttpSocket::DownloadFile(const wchar_t* url, const wchar_t* filePath) {
  return DownloadFileAt(url ? url : L"", filePath ? filePath : L"", 0);
}

bool CHttpSocket::DownloadFileAt(const std::wstring& url, const std::wstring& filePath, int depth) {
  std::wstring host;
  std::wstring path;
  uint16_t port = 80;
  bool https = false;
  ParseUrl(url, host, path, port, &https);
  if (https) return false;  // no TLS here: refused before anything is touched

  std::string file8 = zk::WideToUtf8(filePath);
  zk::UniqueFd file;
  auto failExit = [&](int32_t code) {
    if (code) Fail(code);
    file.reset();
    RemoveFile(file8);
    return false;
  };
  std::string host8 = zk::WideToUtf8(host);
  if (!Connect(host8, port)) {
    // Connect recorded its code; this exit reports no callback.
    file.reset();
    RemoveFile(file8);
    return false;
  }
  if (!host8.empty()) headers_.SetHeader("Host", host8);

  std::string path8 = zk::WideToUtf8(path);
  Exchange ex;
  for (;;) {
    if (!SendRequest(path8)) return failExit(SendFailed);
    // A new file: whatever had the name (a file, a link) goes, and no link is ever written through.
    // The previous hop's file is closed first: Windows cannot remove a file that is still open.
    file.reset();
    file.reset(zk::CreateNewFile(file8, 0644));
    if (!file) return failExit(FileOpenFailed);

    int32_t before = errorCode_;
    if (!ReadHeader(ex, true)) {
      int32_t code = errorCode_;
      if (code == 0) errorCode_ = before;  // the server closed: no code
      return failExit(code);
    }
    statusCode_ = ex.response.StatusCode();
    if (statusCode_ == 400) return failExit(NotFound);
    if (statusCode_ > 300 && statusCode_ < 400) {
      if (depth >= kMaxRedirects) {
        LOG_INFO("CHttpSocket: more than %d redirects, giving up at %s", kMaxRedirects, path8.c_str());
        return failExit(0);
      }
      std::wstring location = zk::Utf8ToWide(FindHeader(ex.response, "Location"));
      if (location.empty()) {
        LOG_INFO("CHttpSocket: redirect %d without Location", statusCode_);
        return failExit(0);
      }
      if (IsAbsolute(location)) {
        socket_.Close();
        file.reset();  // left in place: the next call opens it anew
        return DownloadFileAt(location, filePath, depth + 1);
      }
      // A path on the same server, asked on the same connection once the redirect's body is read.
      ++depth;
      path8 = zk::WideToUtf8(location);
      if (!SkipBody(ex)) return failExit(SocketFailed);
      continue;
    }
    break;
  }

  std::string lengthText = FindHeader(ex.response, "Content-Length");
  bool hasLength = !lengthText.empty();
  double total = hasLength ? std::strtod(lengthText.c_str(), nullptr) : 0;
  double downloaded = 0;
  // Writes body bytes; with a known length nothing past it is taken as body.
  auto take = [&](const char* data, size_t size) {
    if (hasLength) {
      double room = total - downloaded;
      if (room < static_cast<double>(size)) size = room > 0 ? static_cast<size_t>(room) : 0;
    }
    if (size > 0 && !zk::WriteAll(file.get(), data, size)) return false;
    downloaded += static_cast<double>(size);
    if (callback_) callback_->OnDownloadCallback(userParam_, 0, total, downloaded);
    return true;
  };
  auto successExit = [&] {
    if (callback_) callback_->OnDownloadCallback(userParam_, 2, total, downloaded);
    file.reset();
    return true;
  };

  if (!ex.pending.empty()) {
    if (!take(ex.pending.data(), ex.pending.size())) return failExit(WriteFailed);
    ex.pending.clear();
  }
  // Without a length the body runs until the server closes; an empty first remainder means none.
  if (hasLength ? downloaded >= total : downloaded == 0) return successExit();
  for (;;) {
    if (callback_ && callback_->IsNeedStop()) return failExit(Cancelled);
    long n = ReceiveInto(socket_, ex.pending);
    if (n < 0) return failExit(static_cast<int32_t>(-n));
    if (n == kClosed) return hasLength ? failExit(0) : successExit();
    if (!take(ex.pending.data(), ex.pending.size())) return failExit(WriteFailed);
    ex.pending.clear();
    if (hasLength && downloaded >= total) return successExit();
  }
}

bool CHttpSocket::DownloadToMem(const wchar_t* url, char** buffer, int32_t* length) {
  return DownloadToMemAt(url ? url : L"", buffer, length, 0);
}

bool CHttpSocket::DownloadToMemAt(const std::wstring& url, char** buffer, int32_t* length, int depth) {
  std::wstring host;
  std::wstring path;
  uint16_t port = 80;
  bool https = false;
  ParseUrl(url, host, path, port, &https);
  if (https) return false;

  char* block = nullptr;
  auto fail = [&](int32_t code) {
    if (code) errorCode_ = code;
    std::free(block);
    *buffer = nullptr;
    *length = 0;
    return false;
  };
  std::string host8 = zk::WideToUtf8(host);
  if (!Connect(host8, port)) return fail(OpenFailed);
  if (!host8.empty()) headers_.SetHeader("Host", host8);

  std::string path8 = zk::WideToUtf8(path);
  Exchange ex;
  for (;;) {
    if (!SendRequest(path8)) return fail(SendFailed);
    int32_t before = errorCode_;
    if (!ReadHeader(ex, false)) {
      int32_t code = errorCode_;
      if (code == 0) errorCode_ = before;
      return fail(code);
    }
    statusCode_ = ex.response.StatusCode();
    if (statusCode_ == 400) return fail(NotFound);
    if (statusCode_ > 300 && statusCode_ < 400) {
      if (depth >= kMaxRedirects) {
        LOG_INFO("CHttpSocket: more than %d redirects, giving up at %s", kMaxRedirects, path8.c_str());
        return fail(0);
      }
      std::wstring location = zk::Utf8ToWide(FindHeader(ex.response, "Location"));
      if (location.empty()) {
        LOG_INFO("CHttpSocket: redirect %d without Location", statusCode_);
        return fail(0);
      }
      if (IsAbsolute(location)) {
        socket_.Close();
        return DownloadToMemAt(location, buffer, length, depth + 1);
      }
      ++depth;
      path8 = zk::WideToUtf8(location);
      if (!SkipBody(ex)) return fail(SocketFailed);
      continue;
    }
    break;
  }

  std::string lengthText = FindHeader(ex.response, "Content-Length");
  long long declared = lengthText.empty() ? 0 : std::strtoll(lengthText.c_str(), nullptr, 10);
  if (declared < 1 || declared > kHttpMaxMemBody) return fail(TooLarge);
  *length = static_cast<int32_t>(declared);
  size_t total = static_cast<size_t>(declared);
  block = static_cast<char*>(std::malloc(total));
  if (!block) return fail(TooLarge);
  // Bytes past the declared length are not part of the body and are dropped.
  size_t received = std::min(total, ex.pending.size());
  std::memcpy(block, ex.pending.data(), received);
  ex.pending.clear();
  while (received < total) {
    long n = ReceiveInto(socket_, ex.pending);
    if (n < 0) return fail(static_cast<int32_t>(-n));
    if (n == kClosed) return fail(0);
    size_t use = std::min(total - received, ex.pending.size());
    std::memcpy(block + received, ex.pending.data(), use);
    received += use;
    ex.pending.clear();
  }
  *buffer = block;
  return true;
}
