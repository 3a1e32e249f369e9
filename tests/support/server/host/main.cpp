// zk_server_host: the Linux side of the Windows build's tests. A test program running under Wine starts
// it with the port it listens on (127.0.0.1); the host connects there and then serves that program's
// commands (support/server/RemoteProtocol.h): test servers, certificates and nginx, all on the Linux
// host as the Linux tests have them. It ends, with everything it started, when the connection closes.
//
// Host names: Wine's WinHTTP refuses certificates issued for IP addresses, so the Windows tests reach
// TLS servers by name. In a mount namespace of its own (scripts/test.sh runs the Windows tests in one
// and says so with ZK_TEST_PRIVATE_MOUNTS=1), the host puts a copy of /etc/hosts over it that names
// every address 127.0.0-15.x as "zk-127-0-X-Y.test"; otherwise it leaves /etc/hosts alone and answers
// that the names are missing (the tests that need them skip).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "support/NginxFixture.h"
#include "support/TinyproxyFixture.h"
#include "support/server/GaCollector.h"
#include "support/server/RemoteProtocol.h"
#include "support/server/TestCerts.h"
#include "support/server/TestServer.h"

namespace {

using zk::test::remote::Message;

constexpr const char* kHostsMarker = "# zk test host names";

// Whether this run has a mount namespace of its own: the runner says so (ZK_TEST_PRIVATE_MOUNTS=1, set
// by scripts/test.sh inside `unshare --mount`), and, where init's namespace can be seen, it is not ours.
bool PrivateMountNamespace() {
  const char* said = std::getenv("ZK_TEST_PRIVATE_MOUNTS");
  if (!said || std::string(said) != "1") return false;
  struct stat self {}, init {};
  if (::stat("/proc/self/ns/mnt", &self) != 0) return false;
  if (::stat("/proc/1/ns/mnt", &init) == 0 && self.st_ino == init.st_ino && self.st_dev == init.st_dev) return false;
  return true;
}

bool HostsHaveNames() {
  std::ifstream in("/etc/hosts");
  std::string line;
  while (std::getline(in, line))
    if (line == kHostsMarker) return true;
  return false;
}

// Names 127.0.0-15.x in /etc/hosts, only inside a private mount namespace. True when the names resolve.
// The copy lives in memory (a memfd, else a tmpfs of this namespace), so nothing is left on a disk.
bool SetUpHostNames() {
  if (HostsHaveNames()) return true;
  if (!PrivateMountNamespace() || geteuid() != 0) return false;
  // One host at a time: a second one started meanwhile finds the names in place.
  const int lock = ::open("/etc/hosts", O_RDONLY | O_CLOEXEC);
  if (lock < 0) return false;
  ::flock(lock, LOCK_EX);
  bool ok = HostsHaveNames();
  if (!ok) {
    std::ifstream in("/etc/hosts");
    std::stringstream text;
    text << in.rdbuf() << "\n" << kHostsMarker << "\n";
    for (int c = 0; c < 16; ++c)
      for (int d = 0; d < 256; ++d)
        text << "127.0." << c << "." << d << " zk-127-0-" << c << "-" << d << ".test\n";
    const std::string bytes = text.str();
    const int mem = ::memfd_create("zk-test-hosts", MFD_CLOEXEC);
    ok = mem >= 0 && ::write(mem, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
         ::fchmod(mem, 0644) == 0 &&
         ::mount(("/proc/self/fd/" + std::to_string(mem)).c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    if (mem >= 0) ::close(mem);
    if (!ok) {
      // Where a memory file cannot be mounted (gVisor), a small tmpfs over /mnt, in this namespace only.
      ok = ::mount("zk-test-hosts", "/mnt", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4m,mode=0755") == 0;
      if (ok) {
        std::ofstream("/mnt/hosts") << bytes;
        ::chmod("/mnt/hosts", 0644);
        ok = ::mount("/mnt/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
      }
    }
    if (!ok) std::perror("zk_server_host: cannot put the test names over /etc/hosts");
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return ok;
}

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }

  bool Read(Message& m) {
    std::string line;
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        break;
      }
      if (!Fill()) return false;
    }
    size_t payload = 0;
    m.words = zk::test::remote::SplitLine(line, payload);
    while (buffer_.size() < payload)
      if (!Fill()) return false;
    m.payload = buffer_.substr(0, payload);
    buffer_.erase(0, payload);
    return true;
  }

  bool Write(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  bool Fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

class Host {
 public:
  explicit Host(bool names) : names_(names) {}

  // The answer to one command.
  std::string Handle(const Message& m) {
    using zk::test::remote::Encode;
    const std::string& cmd = m.Word(0);
    if (cmd == "names") return Encode({"ok", names_ ? "1" : "0"});
    if (cmd == "server.new") {
      servers_[++next_] = std::make_unique<zk::test::TestServer>();
      return Encode({"ok", std::to_string(next_)});
    }
    if (cmd == "ca.new") {
      cas_[++next_] = std::make_unique<zk::test::TestCa>();
      return Encode({"ok", std::to_string(next_)});
    }
    if (cmd == "nginx.new") {
      nginxes_[++next_] = std::make_unique<zk::test::NginxFixture>();
      return Encode({"ok", std::to_string(next_)});
    }
    if (cmd == "nginx.available") return Encode({"ok", zk::test::NginxAvailable() ? "1" : "0"});
    if (cmd == "tinyproxy.new") {
      proxies_[++next_] = std::make_unique<zk::test::TinyproxyFixture>();
      return Encode({"ok", std::to_string(next_)});
    }
    if (cmd == "tinyproxy.available") return Encode({"ok", zk::test::TinyproxyAvailable() ? "1" : "0"});
    const int id = static_cast<int>(m.Number(1));
    if (cmd.rfind("server.", 0) == 0) {
      auto it = servers_.find(id);
      if (it == servers_.end()) return Encode({"err", "no such server"});
      return Server(*it->second, m, id);
    }
    if (cmd.rfind("ca.", 0) == 0) {
      auto it = cas_.find(id);
      if (it == cas_.end()) return Encode({"err", "no such CA"});
      zk::test::TestCa& ca = *it->second;
      if (cmd == "ca.delete") {
        cas_.erase(it);
        return Encode({"ok"});
      }
      if (cmd == "ca.create") return Encode({ca.Create(m.Word(2), m.Word(3)) ? "ok" : "err"});
      if (cmd == "ca.issue") {
        std::vector<std::string> hosts(m.words.begin() + 5, m.words.end());
        zk::test::CertFiles files;
        const bool ok = ca.Issue(m.Word(2), hosts, files, static_cast<int>(m.Number(3)), static_cast<int>(m.Number(4)));
        return Encode({ok ? "ok" : "err"});
      }
    }
    if (cmd.rfind("nginx.", 0) == 0) {
      auto it = nginxes_.find(id);
      if (it == nginxes_.end()) return Encode({"err", "no such nginx"});
      zk::test::NginxFixture& nginx = *it->second;
      if (cmd == "nginx.delete") {
        nginxes_.erase(it);
        return Encode({"ok"});
      }
      if (cmd == "nginx.stop") {
        nginx.Stop();
        return Encode({"ok"});
      }
      if (cmd == "nginx.start") {
        zk::test::NginxFixture::Options o;
        o.address = m.Word(2);
        o.port = static_cast<uint16_t>(m.Number(3));
        o.root = m.Word(4);
        o.certPem = m.Word(5);
        o.keyPem = m.Word(6);
        o.keepAlive = m.Number(7) != 0;
        o.limitRate = m.Word(8);
        o.sndbuf = m.Word(9);
        if (!nginx.Start(o)) return Encode({"err", nginx.ErrorLog()});
        return Encode({"ok", std::to_string(nginx.Port())});
      }
      if (cmd == "nginx.errorlog") {
        const std::string log = nginx.ErrorLog();
        return Encode({"ok"}, &log);
      }
    }
    if (cmd.rfind("tinyproxy.", 0) == 0) {
      auto it = proxies_.find(id);
      if (it == proxies_.end()) return Encode({"err", "no such proxy"});
      zk::test::TinyproxyFixture& proxy = *it->second;
      if (cmd == "tinyproxy.delete") {
        proxies_.erase(it);
        return Encode({"ok"});
      }
      if (cmd == "tinyproxy.stop") {
        proxy.Stop();
        return Encode({"ok"});
      }
      if (cmd == "tinyproxy.start") {
        if (!proxy.Start(m.Word(2), m.Word(3), m.Word(4))) return Encode({"err", proxy.Log()});
        return Encode({"ok", std::to_string(proxy.Port())});
      }
      if (cmd == "tinyproxy.requests") {
        const std::string text = proxy.Requests();
        return Encode({"ok"}, &text);
      }
      if (cmd == "tinyproxy.log") {
        const std::string text = proxy.Log();
        return Encode({"ok"}, &text);
      }
    }
    return Encode({"err", "unknown command " + cmd});
  }

 private:
  std::string Server(zk::test::TestServer& s, const Message& m, int id) {
    using zk::test::remote::Encode;
    const std::string& cmd = m.Word(0);
    auto number = [](int64_t v) { return Encode({"ok", std::to_string(v)}); };
    if (cmd == "server.delete") {
      servers_.erase(id);
      collectors_.erase(id);  // after its server, which called it
      return Encode({"ok"});
    }
    // The analytics collector on this server's routes (GaCollector::Install), one per server.
    if (cmd == "server.collector") {
      auto& c = collectors_[id];
      if (!c) {
        c = std::make_unique<zk::test::GaCollector>();
        c->Install(s);
      }
      c->SetCredentials(m.Word(2), m.Word(3));
      return Encode({"ok"});
    }
    if (cmd == "server.gareports" || cmd == "server.gaclear") {
      auto c = collectors_.find(id);
      if (c == collectors_.end()) return Encode({"err", "no collector on server " + std::to_string(id)});
      if (cmd == "server.gaclear") {
        c->second->Clear();
        return Encode({"ok"});
      }
      const std::string text =
          zk::test::remote::EncodeGaReports(m.Word(2) == "rejected" ? c->second->Rejected() : c->second->Accepted());
      return Encode({"ok"}, &text);
    }
    if (cmd == "server.start") {
      if (!s.Start(m.Word(2), static_cast<uint16_t>(m.Number(3)), m.Word(4), m.Word(5))) return Encode({"err", "cannot start"});
      return number(s.Port());
    }
    if (cmd == "server.stop") {
      s.Stop();
      return Encode({"ok"});
    }
    if (cmd == "server.bytes") {
      s.AddBytes(m.Word(2), m.payload, m.Word(3));
      return Encode({"ok"});
    }
    if (cmd == "server.file") {
      s.AddFile(m.Word(2), m.Word(3), m.Word(4));
      return Encode({"ok"});
    }
    if (cmd == "server.redirect") {
      s.AddRedirect(m.Word(2), m.Word(3), static_cast<int>(m.Number(4)));
      return Encode({"ok"});
    }
    if (cmd == "server.faults") {
      s.SetFaults(zk::test::remote::DecodeFaults(m.payload));
      return Encode({"ok"});
    }
    if (cmd == "server.routefaults") {
      s.SetRouteFaults(m.Word(2), zk::test::remote::DecodeFaults(m.payload));
      return Encode({"ok"});
    }
    if (cmd == "server.clearroutefaults") {
      s.ClearRouteFaults(m.Word(2));
      return Encode({"ok"});
    }
    if (cmd == "server.requests") {
      const std::string text = zk::test::remote::EncodeRequests(s.Requests());
      return Encode({"ok"}, &text);
    }
    if (cmd == "server.count") return number(s.RequestCount(m.Word(2)));
    if (cmd == "server.bodybytes") return number(s.BodyBytesSent(m.Word(2)));
    if (cmd == "server.totalbody") return number(s.TotalBodyBytesSent());
    if (cmd == "server.connections") return number(s.ConnectionCount());
    if (cmd == "server.ranges") {
      std::vector<std::string> words = {"ok"};
      for (const auto& r : s.RangesServed(m.Word(2))) words.push_back(r);
      return Encode(words);
    }
    if (cmd == "server.current") {
      const std::string bytes = s.CurrentBytes(m.Word(2));
      return Encode({"ok"}, &bytes);
    }
    if (cmd == "server.clear") {
      s.ClearObservations();
      return Encode({"ok"});
    }
    return Encode({"err", "unknown command " + cmd});
  }

  bool names_;
  int next_ = 0;
  // Declared before the servers, so that a server (whose routes call its collector) ends first.
  std::map<int, std::unique_ptr<zk::test::GaCollector>> collectors_;
  std::map<int, std::unique_ptr<zk::test::TestServer>> servers_;
  std::map<int, std::unique_ptr<zk::test::TestCa>> cas_;
  std::map<int, std::unique_ptr<zk::test::NginxFixture>> nginxes_;
  std::map<int, std::unique_ptr<zk::test::TinyproxyFixture>> proxies_;
};

}  // namespace

int main(int argc, char** argv) {
  const long port = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: zk_server_host PORT (the test program's port on 127.0.0.1)\n");
    return 64;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("zk_server_host: cannot reach the test program");
    return 1;
  }
  Host host(SetUpHostNames());
  {
    Connection conn(fd);
    Message m;
    while (conn.Read(m))
      if (!conn.Write(host.Handle(m))) break;
  }
  // The servers, CAs and nginx instances end with the host object.
  return 0;
}
