// The test servers, certificates and nginx of the Windows build's tests: TestServer, TestCa and
// NginxFixture with the interfaces of the Linux build, each a stand-in for an object that lives in
// zk_server_host, a Linux program this test program starts through Wine on first use and drives over
// one loopback connection (support/server/RemoteProtocol.h). The servers run on the Linux host, as in
// the Linux tests; the program under test reaches them over loopback like any other server.
//
// Paths given to the host (certificates, files, folders) are translated into the host's own names
// (wine_get_unix_file_name). A CA's certificate bundle (WriteCaBundle) goes into the CurrentUser Root
// store, the trust of WinHTTP, and leaves it when the test program ends. TLS servers are named by host
// names ("zk-127-0-1-30.test"), as WinHTTP under Wine refuses certificates issued for IP addresses; the
// host provides the names inside the mount namespace of a test run (scripts/test.sh).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/NginxFixture.h"
#include "support/RemoteHost.h"
#include "support/TinyproxyFixture.h"
#include "support/server/GaCollector.h"
#include "support/server/RemoteProtocol.h"
#include "support/server/TestCerts.h"
#include "support/server/TestServer.h"

namespace zk::test {
namespace {

using remote::Message;

// Converts UTF-8 to UTF-16 in two calls: the first measures the result, the second fills it. Empty
// input returns early without calling the API.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
  return out;
}

// Holds one process-wide link to zk_server_host. The constructor starts the host and accepts its
// connection back; Call then sends commands over it. After any send or receive failure sock_ stays
// invalid, and every later Call answers "err" with why_.
class HostLink {
 public:
  static HostLink& Get() {
    // The first call starts the host. A function-local static ensures this happens once, even if
    // threads race.
    static HostLink* link = new HostLink;  // never destroyed: the host ends when the process does
    return *link;
  }

  // Sends one command and reads its answer. False (reply holds "err" and why) when the host is not
  // there or the command failed.
  bool Call(const std::vector<std::string>& words, Message& reply, const std::string* payload = nullptr) {
    // One lock covers the whole exchange, so each command stays paired with its own answer. It
    // also guards buffer_, which may already hold bytes read past the previous answer.
    std::lock_guard<std::mutex> lock(mu_);
    reply = Message();
    if (sock_ == INVALID_SOCKET) {
      reply.words = {"err", why_};
      return false;
    }
    const std::string bytes = remote::Encode(words, payload);
    for (size_t done = 0; done < bytes.size();) {
      // Each send is given at most 1 MiB, and partial sends are continued until every encoded byte
      // is out.
      const int n = send(sock_, bytes.data() + done, static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 20)), 0);
      if (n <= 0) return Lost(reply);
      done += static_cast<size_t>(n);
    }
    std::string line;
    for (;;) {
      // The answer begins with one line. Bytes after its newline stay in buffer_ as the start of
      // the payload.
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        break;
      }
      if (!Fill()) return Lost(reply);
    }
    size_t size = 0;
    // SplitLine also returns the payload size announced in the line. For example, with a size of 5
    // and 3 bytes buffered, one more Fill is needed before the payload is cut off.
    reply.words = remote::SplitLine(line, size);
    while (buffer_.size() < size)
      if (!Fill()) return Lost(reply);
    reply.payload = buffer_.substr(0, size);
    buffer_.erase(0, size);
    // A complete answer whose first word is not "ok" also returns false, with the host's words
    // left in reply.
    return reply.Word(0) == "ok";
  }

  // Whether the host is connected; why not otherwise.
  bool Ready(std::string& why) {
    std::lock_guard<std::mutex> lock(mu_);
    why = why_;
    return sock_ != INVALID_SOCKET;
  }

 private:
  HostLink() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sa;
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      why_ = "cannot listen for the server host on 127.0.0.1";
      return;
    }
    // The Linux program through Wine's Z: drive (the root of the host's file system).
    std::string program = ZK_SERVER_HOST;
    // Wine maps Z: to the Linux root. So the path becomes a quoted "Z:\..." with backslashes,
    // followed by the port number.
    for (auto& c : program)
      if (c == '/') c = '\\';
    std::wstring command = L"\"Z:" + Wide(program) + L"\" " + std::to_wstring(ntohs(sa.sin_port));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The command is passed as a writable buffer because CreateProcessW may modify it.
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      why_ = "cannot start " + std::string(ZK_SERVER_HOST) + " (error " + std::to_string(GetLastError()) + ")";
      closesocket(listener);
      return;
    }
    // A Linux program started through Wine has no process handle to wait on: its connection is the
    // sign of life, and its end is the end of that connection.
    if (pi.hProcess) CloseHandle(pi.hProcess);
    if (pi.hThread) CloseHandle(pi.hThread);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    // The host gets 30 s to connect back. With a single socket, select returns 1 only when a
    // connection is waiting, and only then does accept run.
    timeval wait{30, 0};
    if (select(0, &set, nullptr, nullptr, &wait) == 1) sock_ = accept(listener, nullptr, nullptr);
    // The listener serves only this one connection, so it is closed whatever the outcome.
    closesocket(listener);
    if (sock_ == INVALID_SOCKET) {
      why_ = "the server host " + std::string(ZK_SERVER_HOST) + " did not connect within 30 s";
      return;
    }
    BOOL on = TRUE;
    // Each Call waits for its answer, so small command lines are sent at once instead of being
    // held by Nagle's algorithm.
    setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  }

  // Appends up to 64 KiB of whatever has arrived. A closed connection (0) and an error (negative)
  // both count as a lost link.
  bool Fill() {
    char chunk[65536];
    const int n = recv(sock_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Marks the link dead permanently: every later Call fails at once with this reason.
  bool Lost(Message& reply) {
    closesocket(sock_);
    sock_ = INVALID_SOCKET;
    why_ = "the connection to the server host was lost";
    reply.words = {"err", why_};
    return false;
  }

  std::mutex mu_;
  SOCKET sock_ = INVALID_SOCKET;
  std::string buffer_;
  std::string why_;
};

// A command whose failure fails the running test with the host's words.
bool Must(const std::vector<std::string>& words, Message& reply, const std::string* payload = nullptr) {
  if (HostLink::Get().Call(words, reply, payload)) return true;
  // words[0] is the command name, and Word(1) of an "err" reply is the host's reason.
  ADD_FAILURE() << "server host: " << words[0] << ": " << reply.Word(1);
  return false;
}

std::string Number(int64_t v) { return std::to_string(v); }

// Asks the host for a new object of the given kind and returns its number from the answer's second
// word. It returns 0 when the call failed, after Must has reported it.
int NewObject(const char* kind) {
  Message reply;
  return Must({std::string(kind) + ".new"}, reply) ? static_cast<int>(reply.Number(1)) : 0;
}

// Every certificate added to the CurrentUser Root store; removed when the program ends.
struct AddedCertificates {
  std::mutex mu;
  // The DER bytes of each added certificate, used at removal to find an equal certificate in the
  // store.
  std::vector<std::vector<BYTE>> encoded;
};

void RemoveAddedCertificates();

AddedCertificates& Added() {
  // First use registers the atexit handler, so added certificates leave the Root store when the
  // program ends. The object is never freed, so it is still usable while that handler runs.
  static AddedCertificates* added = [] {
    auto* a = new AddedCertificates;
    std::atexit(RemoveAddedCertificates);
    return a;
  }();
  return *added;
}

// Takes every certificate TrustPemFile added out of the CurrentUser Root store again.
void RemoveAddedCertificates() {
  AddedCertificates& all = Added();
  std::lock_guard<std::mutex> lock(all.mu);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) return;
  for (const auto& der : all.encoded) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (!c) continue;
    // CERT_FIND_EXISTING finds the store's copy equal to the context rebuilt from the saved bytes.
    if (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, c, nullptr))
      CertDeleteCertificateFromStore(found);  // frees `found`
    CertFreeCertificateContext(c);
  }
  // Clearing the list means a later call, such as at exit after UntrustCaBundles, has nothing left
  // to remove.
  all.encoded.clear();
  CertCloseStore(store, 0);
}

// Adds every certificate of a PEM file to the CurrentUser Root store.
bool TrustPemFile(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) return false;
  bool ok = true;
  // Each BEGIN…END block is decoded separately. A BEGIN without an END stops the scan. A block
  // that fails to decode or add makes the result false, but later blocks are still tried.
  for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + 1)) {
    const size_t stop = pem.find(end, at);
    if (stop == std::string::npos) break;
    const std::string block = pem.substr(at, stop + end.size() - at);
    DWORD size = 0;
    // Called with a null buffer, this only reports the decoded size; the second call fills the
    // vector.
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
      ok = false;
      continue;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
    der.resize(size);
    // With CERT_STORE_ADD_USE_EXISTING, an equal certificate already in the store is kept rather
    // than duplicated.
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_USE_EXISTING,
                                          nullptr)) {
      ok = false;
      continue;
    }
    AddedCertificates& all = Added();
    std::lock_guard<std::mutex> lock(all.mu);
    all.encoded.push_back(der);
  }
  CertCloseStore(store, 0);
  return ok;
}

}  // namespace

// Converts a Windows path to its Linux name through Wine's wine_get_unix_file_name, which is
// looked up once. Without that export, or when conversion fails, the path is returned unchanged.
std::string HostPath(const std::string& path) {
  if (path.empty()) return path;
  using Convert = char*(CDECL*)(const wchar_t*);
  static const auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) return path;
  std::wstring wide = Wide(path);
  // Forward slashes become backslashes first, so paths written with '/' still convert.
  for (auto& c : wide)
    if (c == L'/') c = L'\\';
  char* unix = convert(wide.c_str());
  if (!unix) return path;
  std::string out = unix;
  // The converted name is allocated on the process heap, so it is freed with HeapFree after being
  // copied.
  HeapFree(GetProcessHeap(), 0, unix);
  return out;
}

bool HostNamesAvailable() {
  Message reply;
  // The host answers "ok 1" when the names resolve in this run.
  return HostLink::Get().Call({"names"}, reply) && reply.Word(1) == "1";
}

std::string HostNameOf(const std::string& address) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char rest = 0;
  if (std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) != 4 || a != 127 || b != 0 || c > 15 ||
      d > 255)
    return address;
  return "zk-127-0-" + std::to_string(c) + "-" + std::to_string(d) + ".test";
}

bool ServerHandlersRun() { return false; }

// Only Wine's ntdll exports wine_get_version.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

bool ServerHostReady(std::string& why) {
  return HostLink::Get().Ready(why);
}

// ---- TestServer ----

// The host's object is made on first use (a test program only lists its tests without a host).
struct TestServer::Impl {
  // 0 means no host object exists yet; Id creates one on first use.
  int id_ = 0;
  std::string address;
  uint16_t port = 0;
  bool tls = false;
  int Id() {
    if (!id_) id_ = NewObject("server");
    return id_;
  }
};

// Every live server's stand-in, for the collector that names its server to the host (GaCollector).
namespace {

std::mutex& ServersMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// Maps each live TestServer's address to its shared Impl, so Install can find a server's id. The
// map and its mutex are never freed, so they outlive static servers.
std::map<const TestServer*, std::shared_ptr<TestServer::Impl>>& LiveServers() {
  static auto* servers = new std::map<const TestServer*, std::shared_ptr<TestServer::Impl>>;
  return *servers;
}

}  // namespace

TestServer::TestServer() : impl_(std::make_shared<Impl>()) {
  std::lock_guard<std::mutex> lock(ServersMutex());
  LiveServers()[this] = impl_;
}

TestServer::~TestServer() {
  {
    std::lock_guard<std::mutex> lock(ServersMutex());
    // The server is unregistered before its host object is deleted, so Install can no longer find
    // it.
    LiveServers().erase(this);
  }
  Message reply;
  // Only a server that ever reached the host has an object there to delete.
  if (impl_->id_) HostLink::Get().Call({"server.delete", Number(impl_->id_)}, reply);
}

bool TestServer::Start(const std::string& address, uint16_t port, const std::string& certPem, const std::string& keyPem) {
  Message reply;
  if (!HostLink::Get().Call({"server.start", Number(impl_->Id()), address, Number(port), HostPath(certPem), HostPath(keyPem)},
                            reply)) {
    std::fprintf(stderr, "server host: cannot start a server on %s: %s\n", address.c_str(), reply.Word(1).c_str());
    return false;
  }
  impl_->address = address;
  // port comes from the host's answer, not from the argument.
  impl_->port = static_cast<uint16_t>(reply.Number(1));
  impl_->tls = !certPem.empty();
  return true;
}

void TestServer::Stop() {
  Message reply;
  HostLink::Get().Call({"server.stop", Number(impl_->Id())}, reply);
}

uint16_t TestServer::Port() const { return impl_->port; }
std::string TestServer::Address() const { return impl_->address; }

std::string TestServer::BaseUrl() const {
  // TLS by name (see the top of this file); plain HTTP by address, as on Linux.
  const std::string host = impl_->tls ? HostNameOf(impl_->address) : impl_->address;
  return std::string(impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
}

void TestServer::AddBytes(const std::string& path, std::string bytes, const std::string& contentType) {
  Message reply;
  // The body travels as the command's payload, not as one of its words.
  Must({"server.bytes", Number(impl_->Id()), path, contentType}, reply, &bytes);
}

void TestServer::AddFile(const std::string& path, const std::string& filePath, const std::string& contentType) {
  Message reply;
  Must({"server.file", Number(impl_->Id()), path, HostPath(filePath), contentType}, reply);
}

void TestServer::AddRedirect(const std::string& path, const std::string& location, int status) {
  Message reply;
  Must({"server.redirect", Number(impl_->Id()), path, location, Number(status)}, reply);
}

void TestServer::AddHandler(const std::string& path, Handler) {
  ADD_FAILURE() << "a handler cannot run in the server host: " << path << " (a test of the Linux build only)";
}

void TestServer::SetFallbackHandler(Handler) {
  ADD_FAILURE() << "a handler cannot run in the server host (a test of the Linux build only)";
}

void TestServer::SetFaults(const Faults& faults) {
  Message reply;
  const std::string text = remote::EncodeFaults(faults);
  // Faults are sent as EncodeFaults text in the payload.
  Must({"server.faults", Number(impl_->Id())}, reply, &text);
}

void TestServer::SetRouteFaults(const std::string& path, const Faults& faults) {
  Message reply;
  const std::string text = remote::EncodeFaults(faults);
  Must({"server.routefaults", Number(impl_->Id()), path}, reply, &text);
}

void TestServer::ClearRouteFaults(const std::string& path) {
  Message reply;
  Must({"server.clearroutefaults", Number(impl_->Id()), path}, reply);
}

std::vector<Request> TestServer::Requests() const {
  Message reply;
  if (!Must({"server.requests", Number(impl_->Id())}, reply)) return {};
  // The request list arrives as a payload and is decoded by RemoteProtocol.
  return remote::DecodeRequests(reply.payload);
}

int TestServer::RequestCount(const std::string& path) const {
  Message reply;
  // -1 marks a failed call that Must has already reported as a test failure.
  return Must({"server.count", Number(impl_->Id()), path}, reply) ? static_cast<int>(reply.Number(1)) : -1;
}

int64_t TestServer::BodyBytesSent(const std::string& path) const {
  Message reply;
  return Must({"server.bodybytes", Number(impl_->Id()), path}, reply) ? reply.Number(1) : -1;
}

int64_t TestServer::TotalBodyBytesSent() const {
  Message reply;
  return Must({"server.totalbody", Number(impl_->Id())}, reply) ? reply.Number(1) : -1;
}

std::vector<std::string> TestServer::RangesServed(const std::string& path) const {
  Message reply;
  if (!Must({"server.ranges", Number(impl_->Id()), path}, reply)) return {};
  // Every word after "ok" is one range the host served.
  return std::vector<std::string>(reply.words.begin() + 1, reply.words.end());
}

std::string TestServer::CurrentBytes(const std::string& path) const {
  Message reply;
  return Must({"server.current", Number(impl_->Id()), path}, reply) ? reply.payload : std::string();
}

int TestServer::ConnectionCount() const {
  Message reply;
  return Must({"server.connections", Number(impl_->Id())}, reply) ? static_cast<int>(reply.Number(1)) : -1;
}

void TestServer::ClearObservations() {
  Message reply;
  Must({"server.clear", Number(impl_->Id())}, reply);
}

// ---- GaCollector ----

// The collector lives in the host beside its server; this object names that server. Its own fields
// keep the credentials, which Install hands on.
namespace {

std::mutex& CollectorsMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

std::map<const GaCollector*, int>& CollectorServers() {
  static auto* servers = new std::map<const GaCollector*, int>;
  return *servers;
}

// Returns 0 for a collector never installed on a server.
int CollectorServer(const GaCollector* collector) {
  std::lock_guard<std::mutex> lock(CollectorsMutex());
  auto it = CollectorServers().find(collector);
  return it == CollectorServers().end() ? 0 : it->second;
}

std::vector<GaReport> CollectorReports(const GaCollector* collector, const char* which) {
  const int server = CollectorServer(collector);
  if (!server) {
    ADD_FAILURE() << "the collector was never installed on a server";
    return {};
  }
  Message reply;
  if (!Must({"server.gareports", Number(server), which}, reply)) return {};
  return remote::DecodeGaReports(reply.payload);
}

}  // namespace

void GaCollector::SetCredentials(const std::string& measurementId, const std::string& apiSecret) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    measurementId_ = measurementId;
    apiSecret_ = apiSecret;
  }
  // The host is told only after Install. Before that, the fields keep the credentials for Install
  // to send.
  if (const int server = CollectorServer(this)) {
    Message reply;
    Must({"server.collector", Number(server), measurementId, apiSecret}, reply);
  }
}

void GaCollector::SetEventPrinter(std::function<void(const std::string& line)>) {
  ADD_FAILURE() << "the collector's printer cannot run in the server host (a test of the Linux build only)";
}

void GaCollector::Install(TestServer& server) {
  std::shared_ptr<TestServer::Impl> impl;
  {
    std::lock_guard<std::mutex> lock(ServersMutex());
    // Only a TestServer still registered in LiveServers qualifies. Holding its shared Impl keeps
    // the id readable after the lock is released.
    auto it = LiveServers().find(&server);
    if (it != LiveServers().end()) impl = it->second;
  }
  if (!impl) {
    ADD_FAILURE() << "the collector's server is not a live TestServer";
    return;
  }
  // Id creates the host object if the server was never started, so the collector always gets a
  // server number.
  const int id = impl->Id();
  {
    std::lock_guard<std::mutex> lock(CollectorsMutex());
    CollectorServers()[this] = id;
  }
  std::string measurementId, apiSecret;
  {
    // Credentials are copied under mutex_ and sent afterwards, so the lock is not held during the
    // round trip to the host.
    std::lock_guard<std::mutex> lock(mutex_);
    measurementId = measurementId_;
    apiSecret = apiSecret_;
  }
  Message reply;
  Must({"server.collector", Number(id), measurementId, apiSecret}, reply);
}

std::vector<GaReport> GaCollector::Accepted() const { return CollectorReports(this, "accepted"); }

std::vector<GaReport> GaCollector::Rejected() const { return CollectorReports(this, "rejected"); }

// For a collector never installed, Clear does nothing.
void GaCollector::Clear() {
  if (const int server = CollectorServer(this)) {
    Message reply;
    Must({"server.gaclear", Number(server)}, reply);
  }
}

// ---- TestCa ----

struct TestCa::Impl {
  int id_ = 0;
  int Id() {
    if (!id_) id_ = NewObject("ca");
    return id_;
  }
};

TestCa::TestCa() : impl_(new Impl) {}

TestCa::~TestCa() {
  Message reply;
  // Only a CA that ever reached the host has an object there to delete.
  if (impl_->id_) HostLink::Get().Call({"ca.delete", Number(impl_->id_)}, reply);
  delete impl_;
}

bool TestCa::Create(const std::string& pathBase, const std::string& commonName) {
  Message reply;
  if (!Must({"ca.create", Number(impl_->Id()), HostPath(pathBase), commonName}, reply)) return false;
  // The recorded path keeps the caller's Windows name; only the host receives the translated base.
  certPath_ = pathBase + ".crt";
  return true;
}

bool TestCa::Issue(const std::string& pathBase, const std::vector<std::string>& hosts, CertFiles& out, int notBeforeDays,
                   int notAfterDays) const {
  // Each test address also by its name, the way the Windows tests reach TLS servers.
  std::vector<std::string> words = {"ca.issue", Number(impl_->Id()), HostPath(pathBase), Number(notBeforeDays),
                                    Number(notAfterDays)};
  for (const auto& h : hosts) {
    words.push_back(h);
    const std::string name = HostNameOf(h);
    if (name != h) words.push_back(name);
  }
  Message reply;
  if (!Must(words, reply)) return false;
  out.certPath = pathBase + ".crt";
  out.keyPath = pathBase + ".key";
  return true;
}

// Concatenates the PEM files as they are. An unreadable input makes the result false, but the
// remaining files are still written.
bool WriteCaBundle(const std::string& bundlePath, const std::vector<std::string>& pemFiles) {
  std::ofstream out(std::filesystem::u8path(bundlePath), std::ios::binary | std::ios::trunc);
  bool ok = true;
  for (const auto& f : pemFiles) {
    std::ifstream in(std::filesystem::u8path(f), std::ios::binary);
    ok = static_cast<bool>(in) && ok;
    out << in.rdbuf();
  }
  return ok && static_cast<bool>(out);
}

bool TrustCaBundle(const std::string& bundlePath) { return TrustPemFile(bundlePath); }

void UntrustCaBundles() { RemoveAddedCertificates(); }

// ---- NginxFixture ----

NginxFixture::~NginxFixture() {
  Stop();
  Message reply;
  // pid_ is the host's object number from NewObject, not a process id. The object is deleted after
  // its nginx is stopped.
  if (pid_ > 0) HostLink::Get().Call({"nginx.delete", Number(pid_)}, reply);
}

bool NginxFixture::Start(const Options& options) {
  options_ = options;
  // The host object is made once and reused by later Starts.
  if (pid_ <= 0) pid_ = NewObject("nginx");
  Message reply;
  if (!HostLink::Get().Call({"nginx.start", Number(pid_), options.address, Number(options.port), HostPath(options.root),
                             HostPath(options.certPem), HostPath(options.keyPem), Number(options.keepAlive),
                             options.limitRate, options.sndbuf},
                            reply)) {
    // On failure prefix_ holds the host's reason, which ErrorLog returns if the host cannot be
    // asked for the log.
    prefix_ = reply.Word(1);  // the error log, for ErrorLog()
    return false;
  }
  port_ = static_cast<uint16_t>(reply.Number(1));
  return true;
}

void NginxFixture::Stop() {
  Message reply;
  if (pid_ > 0) HostLink::Get().Call({"nginx.stop", Number(pid_)}, reply);
}

std::string NginxFixture::BaseUrl() const {
  const bool tls = !options_.certPem.empty();
  // As with TestServer, TLS uses the host name and plain HTTP uses the address.
  const std::string host = tls ? HostNameOf(options_.address) : options_.address;
  return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::string NginxFixture::ErrorLog() const {
  Message reply;
  // Asks the host for the log first; prefix_ is the fallback.
  if (pid_ > 0 && HostLink::Get().Call({"nginx.errorlog", Number(pid_)}, reply)) return reply.payload;
  return prefix_;
}

bool NginxAvailable() {
  Message reply;
  return HostLink::Get().Call({"nginx.available"}, reply) && reply.Word(1) == "1";
}

// ---- TinyproxyFixture ----

TinyproxyFixture::~TinyproxyFixture() {
  Stop();
  Message reply;
  if (pid_ > 0) HostLink::Get().Call({"tinyproxy.delete", Number(pid_)}, reply);
}

bool TinyproxyFixture::Start(const std::string& address, const std::string& user, const std::string& password) {
  if (pid_ <= 0) pid_ = NewObject("tinyproxy");
  address_ = address;
  Message reply;
  if (!HostLink::Get().Call({"tinyproxy.start", Number(pid_), address, user, password}, reply)) {
    // On failure dir_ holds the host's reason, which Log returns if the host cannot be asked for
    // the log.
    dir_ = reply.Word(1);  // the log, for Log()
    return false;
  }
  port_ = static_cast<uint16_t>(reply.Number(1));
  return true;
}

void TinyproxyFixture::Stop() {
  Message reply;
  if (pid_ > 0) HostLink::Get().Call({"tinyproxy.stop", Number(pid_)}, reply);
}

std::string TinyproxyFixture::Url(const std::string& user, const std::string& password) const {
  return "http://" + (user.empty() ? std::string() : user + ":" + password + "@") + address_ + ":" +
         std::to_string(port_);
}

std::string TinyproxyFixture::Requests() const {
  Message reply;
  // Returns an empty string when no host object exists or the call fails.
  return pid_ > 0 && HostLink::Get().Call({"tinyproxy.requests", Number(pid_)}, reply) ? reply.payload : std::string();
}

std::string TinyproxyFixture::Log() const {
  Message reply;
  if (pid_ > 0 && HostLink::Get().Call({"tinyproxy.log", Number(pid_)}, reply)) return reply.payload;
  return dir_;
}

bool TinyproxyAvailable() {
  Message reply;
  // The host answers "ok 1" when tinyproxy is installed on its side.
  return HostLink::Get().Call({"tinyproxy.available"}, reply) && reply.Word(1) == "1";
}

}  // namespace zk::test
