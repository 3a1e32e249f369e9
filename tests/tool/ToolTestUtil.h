// Shared helpers of the tool tests: a recording progress callback, temp files, the log capture.
#pragma once

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/TextConvert.h"
#include "log/Log.h"
#include "support/RemoteHost.h"
#include "support/server/TestCerts.h"
#include "tool/http/IHttpBase.h"

namespace zk::test {

struct CallbackRecord {
  int32_t userParam;
  int32_t state;
  double total;
  double downloaded;
};

class RecordingCallback : public IHttpCallback {
 public:
  void OnDownloadCallback(int32_t userParam, int32_t state, double totalSize, double downloadedSize) override {
    calls.push_back({userParam, state, totalSize, downloadedSize});
  }
  bool IsNeedStop() override {
    ++stopPolls;
    return stop;
  }
  int Count(int32_t state) const {
    int n = 0;
    for (const auto& c : calls) n += c.state == state;
    return n;
  }
  std::vector<CallbackRecord> calls;
  bool stop = false;
  int stopPolls = 0;
};

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A private folder for one test, removed at the end.
class TempDir {
 public:
  TempDir() : path_(MakeTempFolder("zktool")) {}
  ~TempDir() { RemoveTree(path_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::wstring WFile(const std::string& name) const { return zk::Utf8ToWide(File(name)); }

 private:
  std::string path_;
};

// The process's log, opened once in a private folder; Since() returns what was written after a mark.
class LogCapture {
 public:
  LogCapture() : offset_(ReadFileBytes(Path()).size()) {}
  std::string Since() const { return ReadFileBytes(Path()).substr(offset_); }
  static const std::string& Path() {
    static const std::string path = [] {
      std::string dir = MakeTempFolder("zktoollog");
      InitLogger(L"tool.log", zk::Utf8ToWide(dir).c_str());
      return dir + "/tool.log";
    }();
    return path;
  }

 private:
  size_t offset_;
};

// HTTP response text with a Content-Length.
inline std::string HttpResponse(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

}  // namespace zk::test

namespace zk::test {

// A throw-away CA made the trust of this program (TrustCaBundle: SSL_CERT_FILE on Linux, the
// CurrentUser Root store on Windows), and a server certificate for one address (and, on Windows, its
// test name: HostNameOf). Windows keeps what it learnt of a chain for the rest of the program, so a
// refusal is shown with another CA's certificate, not with this one after the trust is taken back.
class TestTrust {
 public:
  bool Make(const std::string& host) {
    TestCa ca;
    if (!ca.Create(dir_.File("ca")) || !ca.Issue(dir_.File("srv"), {host}, cert_)) return false;
    if (!WriteCaBundle(dir_.File("bundle.pem"), {ca.CertPath()})) return false;
    return TrustCaBundle(dir_.File("bundle.pem"));
  }
  ~TestTrust() { UntrustCaBundles(); }
  const CertFiles& cert() const { return cert_; }

 private:
  TempDir dir_;
  CertFiles cert_;
};

}  // namespace zk::test
