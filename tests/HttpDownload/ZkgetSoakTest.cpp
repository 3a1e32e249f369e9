// Crash-resume soak: zkget is killed with SIGKILL at random moments while it downloads from a
// rate-limited nginx (127.0.2.8:8080), and restarted until it completes. Every completed file must
// equal the source, and no run may ask again for a piece that the resume data, as left on disk by
// the killed run, records as written. Bounded to about a minute (two under sanitizers).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ZkgetProcess.h"
#include "support/TestFiles.h"
#include "support/server/TestCerts.h"

namespace fs = std::filesystem;
using zk::test::ReadAll;
using zk::test::ZkgetProcess;

namespace {

constexpr const char* kAddress = "127.0.2.8";
constexpr int kPort = 8080;
constexpr int kKilledRuns = 8;

std::string Sha256(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// nginx serving `root` on kAddress:kPort with every connection limited to 1 MiB/s; the access log
// records the Range header and the body bytes sent of every request.
class Nginx {
 public:
  bool Start(const std::string& dir, const std::string& root) {
    log_ = dir + "/access.log";
    const std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir
                        << "/nginx.pid;\nerror_log " << dir << "/error.log warn;\n"
                        << "events { worker_connections 256; }\nhttp {\n"
                        << "  log_format ranges '\"$http_range\" $status $body_bytes_sent';\n"
                        << "  access_log " << log_ << " ranges;\n"
                        << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
                        << "  fastcgi_temp_path " << dir << "/fcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
                        << "  scgi_temp_path " << dir << "/scgi;\n"
                        << "  server {\n    listen " << kAddress << ":" << kPort << " sndbuf=32k;\n"
                        << "    root " << root << ";\n    limit_rate 1m;\n  }\n}\n";
    const char* argv[] = {"nginx", "-c", conf.c_str(), "-p", dir.c_str(), nullptr};
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    for (int i = 0; i < 100; ++i) {  // until the port accepts
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kPort);
      inet_pton(AF_INET, kAddress, &sa.sin_addr);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  // Access log lines written since the last call.
  std::vector<std::string> NewLogLines() {
    std::ifstream in(log_);
    in.seekg(static_cast<std::streamoff>(logOffset_));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      logOffset_ += line.size() + 1;
      lines.push_back(line);
    }
    return lines;
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
  size_t logOffset_ = 0;
};

// Pieces that a resume data file records as written; empty when there is none or it does not parse.
struct Recorded {
  int64_t pieceSize = 0;
  std::vector<bool> pieces;
};

bool FindInt(const std::string& s, const std::string& key, int64_t& v) {
  const size_t at = s.find(key + "i");
  if (at == std::string::npos) return false;
  v = std::stoll(s.substr(at + key.size() + 1));
  return true;
}

Recorded ReadRecorded(const fs::path& cfg) {
  Recorded r;
  const std::string s = ReadAll(cfg);
  int64_t num = 0;
  const size_t at = s.find("8:bitfield");
  if (at == std::string::npos || !FindInt(s, "10:piece_size", r.pieceSize) || !FindInt(s, "9:piece_num", num))
    return {};
  size_t colon = s.find(':', at + 10);
  const size_t len = std::stoul(s.substr(at + 10, colon - at - 10));
  const std::string bits = s.substr(colon + 1, len);
  for (int64_t i = 0; i < num && static_cast<size_t>(i / 8) < bits.size(); ++i)
    r.pieces.push_back((static_cast<unsigned char>(bits[i / 8]) & (0x80 >> (i % 8))) != 0);
  return r;
}

}  // namespace

TEST(ZkgetSoakTest, SigkillAtRandomMomentsThenResumeToIdenticalFile) {
  const std::string dir = zk::test::MakeTempFolder("zk-soak");
  ASSERT_FALSE(dir.empty());
  fs::create_directories(dir + "/www");
  std::mt19937 rng(std::random_device{}());
  std::string body(16 << 20, '\0');
  for (auto& c : body) c = static_cast<char>(rng());
  std::ofstream(dir + "/www/file.bin", std::ios::binary) << body;
  const std::string source = Sha256(body);

  Nginx nginx;
  ASSERT_TRUE(nginx.Start(dir, dir + "/www")) << ReadAll(dir + "/error.log");
  const std::string url = "http://" + std::string(kAddress) + ":" + std::to_string(kPort) + "/file.bin";
  const std::string out = dir + "/out.bin";

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(110);
  int completed = 0, kills = 0;
  for (int round = 0; round < 2 && std::chrono::steady_clock::now() < deadline; ++round) {
    const int connections = round == 0 ? 4 : 8;
    for (int run = 0;; ++run) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "round " << round << " did not complete";
      const Recorded before = ReadRecorded(out + ".cfg");
      ZkgetProcess p(dir, {"-c", std::to_string(connections), url, out});
      ASSERT_TRUE(p.Started());
      // The first kKilledRuns runs of a round are killed at a random moment (unless they finish
      // first); the next one is left to complete, which bounds the test's time.
      const int ms = run < kKilledRuns ? std::uniform_int_distribution<int>(200, 2000)(rng) : 60000;
      int code = p.WaitMs(ms);
      if (code < 0) {
        p.Signal(SIGKILL);
        code = p.WaitMs(10000);
        ++kills;
      }
      ASSERT_TRUE(code == 0 || code == 128 + SIGKILL) << code << "\n" << p.Stderr();
      // nginx logs a request once it notices the client is gone: within a few of its 32 KiB sends.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));

      // No ranged request of this run asked for a piece the run found recorded as written.
      for (const std::string& line : nginx.NewLogLines()) {
        long long first = 0, last = 0;
        if (std::sscanf(line.c_str(), "\"bytes=%lld-%lld\"", &first, &last) != 2 || before.pieceSize <= 0) continue;
        for (int64_t i = (first + before.pieceSize - 1) / before.pieceSize;
             i < static_cast<int64_t>(before.pieces.size()) && (i + 1) * before.pieceSize - 1 <= last; ++i)
          ASSERT_FALSE(before.pieces[static_cast<size_t>(i)])
              << "run " << run << " asked again for recorded piece " << i << ": " << line;
      }

      if (fs::exists(out)) {
        ASSERT_TRUE(Sha256(ReadAll(out)) == source) << "round " << round << " after " << run << " runs";
        EXPECT_FALSE(fs::exists(out + ".tmp"));
        EXPECT_FALSE(fs::exists(out + ".cfg"));
        fs::remove(out);
        ++completed;
        break;
      }
    }
  }
  std::printf("soak: %d complete downloads, %d runs killed\n", completed, kills);
  EXPECT_EQ(completed, 2);
  EXPECT_GT(kills, 0);
  zk::test::RemoveTree(dir);
}
