// The demo installer: installs the demo product that it carries inside itself.
//
//   <installer> /verysilent /zorkan_down /wait_run /path=DIR /progress=FILE
//       Installs the product as DIR/<ZK_DEMO_DIR1>/<ZK_DEMO_DIR2>/<ZK_DEMO_EXE>, writing its percentage
//       ("<n>\n") into FILE as it goes (each value replaces the file atomically). The work is done by
//       a helper process whose argv[0] is "zorkan-download.tmp"; the installer waits for it and
//       exits with its status: 0 installed, 1 failed, 2 bad command line.
//   <installer> --pack PRODUCT OUT
//       Build step: writes this program, then PRODUCT, then the payload trailer into OUT.
//
// File layout: program bytes, product bytes, trailer (u64 product size little-endian, "ZKDEMOP1"),
// optionally followed by the installer signature (system/InstallerSignature.h), which is skipped.
// Values may arrive wrapped in double quotes (a command line written for another platform); a
// matching pair around the whole value is removed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/FileUtil.h"
#include "base/UniqueHandle.h"
#include "system/InstallerSignature.h"

extern char** environ;

namespace {

constexpr char kPayloadMagic[8] = {'Z', 'K', 'D', 'E', 'M', 'O', 'P', '1'};
constexpr std::size_t kTrailerBytes = 16;
constexpr const char* kWorkerName = "zorkan-download.tmp";
constexpr int kSteps = 20;
constexpr auto kStepDelay = std::chrono::milliseconds(150);  // about three seconds in all

void Say(const std::string& text) { std::fprintf(stderr, "zkdemo-installer: %s\n", text.c_str()); }

// Where this program's own bytes end and the product lies, in the open file `fd`.
struct Layout {
  std::uint64_t programBytes = 0;
  std::uint64_t productOffset = 0;
  std::uint64_t productBytes = 0;  // 0: no product attached
};

bool ReadLayout(int fd, Layout& layout) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  std::uint64_t end = static_cast<std::uint64_t>(st.st_size);
  zk::SignedLayout signedLayout;
  std::string error;
  if (zk::ReadSignedLayout(fd, signedLayout, error) == zk::SignatureStatus::kValid) end = signedLayout.payloadBytes;
  layout = Layout{end, end, 0};
  if (end < kTrailerBytes) return true;
  unsigned char trailer[kTrailerBytes];
  if (!zk::ReadAllAt(fd, reinterpret_cast<char*>(trailer), kTrailerBytes, end - kTrailerBytes)) return false;
  if (std::memcmp(trailer + 8, kPayloadMagic, sizeof(kPayloadMagic)) != 0) return true;
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | trailer[i];
  if (size > end - kTrailerBytes) return false;
  layout.productBytes = size;
  layout.productOffset = end - kTrailerBytes - size;
  layout.programBytes = layout.productOffset;
  return true;
}

std::string Unquote(const std::string& v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

void WriteProgress(const std::string& file, int percent) {
  if (file.empty()) return;
  std::string error;
  if (!zk::ReplaceFile(file, std::to_string(percent) + "\n", 0644, error)) Say("cannot write progress: " + error);
}

int Pack(const std::string& productPath, const std::string& outPath) {
  zk::UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  zk::UniqueFd product(::open(productPath.c_str(), O_RDONLY | O_CLOEXEC));
  Layout layout;
  if (!self || !product || !ReadLayout(self.get(), layout)) {
    Say("pack: cannot read " + productPath + " or this program");
    return 1;
  }
  zk::UniqueFd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!out) {
    Say("pack: cannot create " + outPath);
    return 1;
  }
  std::vector<char> buf(1 << 16);
  std::uint64_t productBytes = 0;
  for (std::uint64_t off = 0; off < layout.programBytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), layout.programBytes - off));
    if (!zk::ReadAllAt(self.get(), buf.data(), n, off) || !zk::WriteAll(out.get(), buf.data(), n)) return Say("pack: copy failed"), 1;
    off += n;
  }
  for (;;) {
    ssize_t n = ::read(product.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Say("pack: cannot read " + productPath), 1;
    if (n == 0) break;
    if (!zk::WriteAll(out.get(), buf.data(), static_cast<std::size_t>(n))) return Say("pack: write failed"), 1;
    productBytes += static_cast<std::uint64_t>(n);
  }
  char trailer[kTrailerBytes];
  for (int i = 0; i < 8; ++i) trailer[i] = static_cast<char>(productBytes >> (8 * i));
  std::memcpy(trailer + 8, kPayloadMagic, sizeof(kPayloadMagic));
  if (!zk::WriteAll(out.get(), trailer, sizeof(trailer)) || ::close(out.release()) != 0) return Say("pack: write failed"), 1;
  return 0;
}

// The helper process: copies the product into place step by step, reporting progress.
int Work(const std::string& folder, const std::string& progress) {
  WriteProgress(progress, 0);
  zk::UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  Layout layout;
  if (!self || !ReadLayout(self.get(), layout) || layout.productBytes == 0) {
    Say("no product inside this installer");
    return 1;
  }
  std::string target = folder;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  target += std::string("/") + ZK_DEMO_DIR1 + "/" + ZK_DEMO_DIR2;
  if (!zk::CreateFolderTree(target)) {
    Say("cannot create " + target + ": " + std::strerror(errno));
    return 1;
  }
  const std::string exe = target + "/" + ZK_DEMO_EXE;
  zk::FileReplacer out;
  std::string error;
  if (!out.Open(exe, error)) {
    Say(error);
    return 1;
  }
  std::vector<char> buf;
  std::uint64_t done = 0;
  for (int step = 1; step <= kSteps; ++step) {
    std::uint64_t upto = layout.productBytes * static_cast<std::uint64_t>(step) / kSteps;
    buf.resize(static_cast<std::size_t>(upto - done));
    if (!zk::ReadAllAt(self.get(), buf.data(), buf.size(), layout.productOffset + done) ||
        !zk::WriteAll(out.fd(), buf.data(), buf.size())) {
      Say("copying the product failed: " + std::string(std::strerror(errno)));
      return 1;
    }
    done = upto;
    std::this_thread::sleep_for(kStepDelay);
    if (step < kSteps) WriteProgress(progress, step * 100 / kSteps - 5);
  }
  if (!out.Commit(0755, error)) {
    Say("cannot finish " + exe + ": " + error);
    return 1;
  }
  WriteProgress(progress, 100);
  Say("installed " + exe);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--pack") == 0) return Pack(argv[2], argv[3]);

  std::string folder, progress;
  bool worker = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("/path=", 0) == 0) {
      folder = Unquote(arg.substr(6));
    } else if (arg.rfind("/progress=", 0) == 0) {
      progress = Unquote(arg.substr(10));
    } else if (arg == "/worker") {
      worker = true;
    } else if (arg != "/verysilent" && arg != "/zorkan_down" && arg != "/wait_run") {
      Say("ignoring unknown argument " + arg);
    }
  }
  if (folder.empty() || folder[0] != '/') {
    Say("usage: /verysilent /zorkan_down /wait_run /path=DIR /progress=FILE (DIR absolute)");
    return 2;
  }
  if (worker) return Work(folder, progress);

  // The installer proper only starts the helper and waits for it.
  std::vector<std::string> args = {kWorkerName};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  args.emplace_back("/worker");
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) {
    Say(std::string("cannot start the helper: ") + std::strerror(rc));
    return 1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  Say("the helper ended abnormally");
  return 1;
}
