// The Windows transfers' shared part (WinHTTP in HttpTransfer_win.cpp, WinINet in
// WininetHttp_win.cpp): the request's target, our own redirects, the deadline and the reading.
//
// Redirects are followed here, not by the library: each hop is a fresh request to the Location's
// target (301, 302 and 303 turn into GET without a body, 307 and 308 keep both), at most
// maxRedirects of them, and a redirect from https to any other scheme is refused before anything
// goes to its target (logged, FailStage::kSetup), as on Linux. The whole-request deadline bounds
// every blocking call: before each, the library's time-outs are cut to what is left of it (for the
// response header WinHTTP's limit on receiving the whole header, which Wine 8 does not apply). A body
// that ends short of its Content-Length is a failure (FailStage::kBody), whatever the library says.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tool/http/HttpTransfer.h"

namespace zk::http {

// A session, connection or request handle of either library, owned: `Close` is the library's own
// (WinHttpCloseHandle, InternetCloseHandle).
template <auto Close>
struct OwnedHandle {
  void* h = nullptr;
  OwnedHandle() = default;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  void reset(void* n = nullptr) {
    if (h) Close(h);
    h = n;
  }
  explicit operator bool() const { return h != nullptr; }
};

// An absolute http:// or https:// URL split for the library.
struct Target {
  bool secure = false;
  std::wstring host;
  uint16_t port = 0;
  std::wstring path;  // path and query, at least "/"
  std::string url;    // as given, for the log
};

// Splits an absolute URL; false for another scheme, user information, a missing host or a bad port.
bool ParseTarget(const std::string& url, Target& out);
// The target a Location names, seen from `from` (absolute, scheme-relative, absolute path, relative).
std::string ResolveLocation(const Target& from, const std::string& location);
// Win32 error text from the system or the HTTP libraries' message tables (for ShowApiError).
const char* Win32ErrorText(int32_t code);

class SystemTransfer : public HttpTransfer {
 public:
  bool Prepare(const TransferOptions& options) override;
  bool Begin() override;
  long Status() const override { return status_; }
  bool Header(const std::string& name, std::string& value) const override;
  long long Available() override;
  long long Read(char* data, size_t size) override;
  FailStage Stage() const override { return stage_; }
  int32_t ErrorNumber() const override { return static_cast<int32_t>(error_); }

 protected:
  // The library's side of one hop: opens a fresh request for `target`, sends `method` (with `body`
  // when not null) and the header lines, and receives the response header. 0, or the Win32 error with
  // `stage` set to where it failed.
  virtual unsigned long SendHop(const Target& target, const std::string& method, const std::string* body,
                                FailStage& stage) = 0;
  virtual unsigned long QueryStatus(long& status) = 0;
  // A header of the response (names compared without case); false when it has none.
  virtual bool QueryHeader(const std::string& name, std::string& value) const = 0;
  // Waits for body bytes: their count, 0 at the end. 0 or the Win32 error.
  virtual unsigned long QueryAvailable(unsigned long& count) = 0;
  virtual unsigned long ReadData(char* data, unsigned long size, unsigned long& got) = 0;
  // Cuts the receive time-out of the open request to `ms` (0xFFFFFFFF: none).
  virtual void LimitReceive(unsigned long ms) = 0;
  virtual void CloseRequest() = 0;
  // The library's numbers for a deadline that passed and a refused redirect.
  virtual unsigned long TimeoutError() const = 0;
  virtual unsigned long RedirectError() const = 0;

  // The configured limit cut to what is left of the deadline: 0xFFFFFFFF for none, 0 when it passed.
  unsigned long Limit(uint32_t configuredMs) const;
  const TransferOptions& Options() const { return options_; }

 private:
  bool Fail(unsigned long error, FailStage stage);

  TransferOptions options_;
  bool prepared_ = false;
  std::chrono::steady_clock::time_point start_;
  long status_ = 0;
  FailStage stage_ = FailStage::kNone;
  unsigned long error_ = 0;
  unsigned long ready_ = 0;  // body bytes the library said are ready and not yet read
  bool ended_ = false;
  long long expected_ = -1;  // the announced body length, -1 when none applies
  long long received_ = 0;
};

std::unique_ptr<HttpTransfer> NewWinInetTransfer();

}  // namespace zk::http
