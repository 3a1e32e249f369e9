// zkget.exe under Wine against the project's test servers and nginx (Linux programs on the host,
// support/RemoteHost.h): the right bytes over plain HTTP and TLS, a run killed outright resumes
// without fetching its stored pieces again, and a redirect from https to http is refused before
// anything is asked of its target.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/NginxFixture.h"
#include "support/RemoteHost.h"
#include "support/TestFiles.h"
#include "support/server/TestCerts.h"
#include "support/server/TestServer.h"

namespace {

namespace fs = std::filesystem;
using zk::test::Faults;
using zk::test::TestServer;

std::wstring Wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One zkget.exe child: standard output and error go to files in `dir`, its log to dir\cache.
class ZkgetChild {
 public:
  ZkgetChild(const std::string& dir, const std::vector<std::string>& args) : dir_(dir) {
    // The build folder through Wine's Z: drive (the root of the host's file system).
    std::string program = "Z:" + std::string(ZK_BIN_DIR) + "/zkget.exe";
    for (auto& c : program)
      if (c == '/') c = '\\';
    std::wstring command = L"\"" + Wide(program) + L"\"";
    for (const auto& a : args) command += L" \"" + Wide(a) + L"\"";
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    out_ = CreateFileW(Wide(dir + "/stdout.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    err_ = CreateFileW(Wide(dir + "/stderr.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    SetEnvironmentVariableW(L"LOCALAPPDATA", Wide(dir + "/cache").c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out_;
    si.hStdError = err_;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      process_ = pi.hProcess;
      CloseHandle(pi.hThread);
    }
  }
  ~ZkgetChild() {
    if (process_) {
      if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) Kill();
      CloseHandle(process_);
    }
    CloseHandle(out_);
    CloseHandle(err_);
  }

  bool Started() const { return process_ != nullptr; }
  // The exit code, or -1 when it has not ended within `seconds`.
  int Wait(int seconds) {
    if (!process_ || WaitForSingleObject(process_, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }
  // Ends it at once, as a crash or a power cut would: nothing of it runs any more.
  void Kill() {
    TerminateProcess(process_, 9);
    WaitForSingleObject(process_, 10000);
  }
  std::string Stderr() const { return Slurp(dir_ + "/stderr.txt"); }

 private:
  std::string dir_;
  HANDLE process_ = nullptr;
  HANDLE out_ = INVALID_HANDLE_VALUE;
  HANDLE err_ = INVALID_HANDLE_VALUE;
};

class ZkgetOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(zk::test::ServerHostReady(why)) << why;
    dir_ = zk::test::MakeTempFolder("zk-zkget");
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(fs::u8path(dir_ + "/cache"));
  }
  void TearDown() override { zk::test::RemoveTree(dir_); }

  std::string Out(const std::string& name) const { return dir_ + "/" + name; }

  // A CA the program trusts and a certificate for `address` (by its test name too).
  void MakeCertificate(const std::string& address, zk::test::CertFiles& cert) {
    ASSERT_TRUE(ca_.Create(dir_ + "/ca"));
    ASSERT_TRUE(zk::test::WriteCaBundle(dir_ + "/bundle.pem", {ca_.CertPath()}));
    ASSERT_TRUE(zk::test::TrustCaBundle(dir_ + "/bundle.pem"));
    ASSERT_TRUE(ca_.Issue(dir_ + "/server", {address}, cert));
  }

  std::string dir_;
  zk::test::TestCa ca_;
};

TEST_F(ZkgetOnWindows, RightBytesFromTheTestServerAndNginx) {
  if (!zk::test::HostNamesAvailable()) GTEST_SKIP() << "TLS servers need the test names (a run in its own mount namespace)";
  const std::string body = zk::test::RandomBytes(3 << 20, 41);
  zk::test::CertFiles cert;
  MakeCertificate("127.0.2.41", cert);
  zk::test::WriteAll(fs::u8path(Out("big.bin")), body);

  TestServer plain, tls;
  plain.AddBytes("/big.bin", body);
  tls.AddBytes("/big.bin", body);
  ASSERT_TRUE(plain.Start("127.0.2.41", 0));
  ASSERT_TRUE(tls.Start("127.0.2.41", 0, cert.certPath, cert.keyPath));
  std::vector<std::pair<std::string, std::string>> sources = {{"test server", plain.BaseUrl() + "/big.bin"},
                                                              {"test server over TLS", tls.BaseUrl() + "/big.bin"}};
  zk::test::NginxFixture nginx, nginxTls;
  if (zk::test::NginxAvailable()) {
    zk::test::NginxFixture::Options o;
    o.address = "127.0.2.41";
    o.root = dir_;
    ASSERT_TRUE(nginx.Start(o)) << nginx.ErrorLog();
    o.certPem = cert.certPath;
    o.keyPem = cert.keyPath;
    ASSERT_TRUE(nginxTls.Start(o)) << nginxTls.ErrorLog();
    sources.push_back({"nginx", nginx.BaseUrl() + "/big.bin"});
    sources.push_back({"nginx over TLS", nginxTls.BaseUrl() + "/big.bin"});
  }
  for (const auto& source : sources) {
    SCOPED_TRACE(source.first);
    ZkgetChild zkget(dir_, {"-q", "-c", "8", source.second, Out("got.bin")});
    ASSERT_TRUE(zkget.Started());
    EXPECT_EQ(zkget.Wait(120), 0) << zkget.Stderr();
    EXPECT_TRUE(Slurp(Out("got.bin")) == body);
    EXPECT_FALSE(fs::exists(fs::u8path(Out("got.bin.tmp"))));
    EXPECT_FALSE(fs::exists(fs::u8path(Out("got.bin.cfg"))));
    fs::remove(fs::u8path(Out("got.bin")));
  }
}

TEST_F(ZkgetOnWindows, AKilledRunResumesWithoutFetchingItsStoredPiecesAgain) {
  const std::string body = zk::test::RandomBytes(4 << 20, 42);
  TestServer srv;
  srv.AddBytes("/file.bin", body);
  Faults slow;
  slow.rateBytesPerSecond = 256 << 10;  // per connection: about 4 s for the whole file over 4
  srv.SetFaults(slow);
  ASSERT_TRUE(srv.Start("127.0.2.42", 0));
  const std::string url = srv.BaseUrl() + "/file.bin";
  {
    ZkgetChild first(dir_, {"-q", "-c", "4", url, Out("file.bin")});
    ASSERT_TRUE(first.Started());
    // Killed once the resume data records some pieces (it is saved every second).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (std::chrono::steady_clock::now() < until &&
           fs::file_size(fs::u8path(Out("file.bin.cfg")), ec) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(first.Wait(0), -1) << "the first run ended before it could be killed: " << first.Stderr();
    first.Kill();
  }
  const int64_t sentBefore = srv.BodyBytesSent("/file.bin");
  ASSERT_GT(sentBefore, 0);
  ASSERT_LT(sentBefore, static_cast<int64_t>(body.size()));
  // Still limited: an unlimited server would push most of the file into socket buffers in answer to
  // the open-ended first request before the client closes it, hiding what the resume saved.
  slow.rateBytesPerSecond = 1 << 20;
  srv.SetFaults(slow);
  ZkgetChild second(dir_, {"-q", "-c", "4", url, Out("file.bin")});
  EXPECT_EQ(second.Wait(120), 0) << second.Stderr();
  EXPECT_TRUE(Slurp(Out("file.bin")) == body);
  EXPECT_FALSE(fs::exists(fs::u8path(Out("file.bin.tmp"))));
  EXPECT_FALSE(fs::exists(fs::u8path(Out("file.bin.cfg"))));
  // Only what the first run had not stored is fetched again (and what was on its way when it died).
  const int64_t sentAfter = srv.BodyBytesSent("/file.bin") - sentBefore;
  EXPECT_LT(sentAfter, static_cast<int64_t>(body.size()) - sentBefore / 2)
      << "sent before the kill: " << sentBefore << "\n" << Slurp(dir_ + "/cache/zkget/zkget.log");
}

TEST_F(ZkgetOnWindows, ARedirectFromHttpsToHttpIsRefused) {
  if (!zk::test::HostNamesAvailable()) GTEST_SKIP() << "TLS servers need the test names (a run in its own mount namespace)";
  zk::test::CertFiles cert;
  MakeCertificate("127.0.2.43", cert);
  TestServer plain, tls;
  plain.AddBytes("/file.bin", "plain bytes");
  ASSERT_TRUE(plain.Start("127.0.2.43", 0));
  ASSERT_TRUE(tls.Start("127.0.2.43", 0, cert.certPath, cert.keyPath));
  tls.AddRedirect("/down", plain.BaseUrl() + "/file.bin", 302);
  ZkgetChild zkget(dir_, {"-q", tls.BaseUrl() + "/down", Out("file.bin")});
  EXPECT_EQ(zkget.Wait(60), 4) << zkget.Stderr();
  EXPECT_NE(zkget.Stderr().find("download failed"), std::string::npos) << zkget.Stderr();
  EXPECT_EQ(plain.RequestCount("/file.bin"), 0);
  EXPECT_FALSE(fs::exists(fs::u8path(Out("file.bin"))));
}

}  // namespace
