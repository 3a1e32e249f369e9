#include "system/RootEnvironment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "base/UniqueHandle.h"

namespace zk {
namespace {

constexpr std::size_t kMaxConfigBytes = 64 * 1024;

bool ValidName(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '_')) return false;
  return true;
}

std::string Trim(const std::string& text) {
  std::size_t start = 0, end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(start, end - start);
}

// The text of root's configuration file, or nothing when it is missing, not a plain file, not root's,
// open to writers other than root, or too large.
std::string ReadRootsFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0) ||
      st.st_size > static_cast<off_t>(kMaxConfigBytes))
    return {};
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd.get(), &text[done], text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

// Whether sudo or pkexec started us for a user other than root: whatever id they name, even one the
// user database does not know, the environment may have come from that user.
bool ActsForAnotherUser() {
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    const char* value = std::getenv(name);
    if (value && *value && std::string(value) != "0") return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& RootSensitiveVariables() {
  static const std::vector<std::string> names = {
      // Trust stores and the TLS library's configuration and modules.
      "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES",
      // Proxies.
      "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
      "GIO_USE_PROXY_RESOLVER",
      // Loadable modules of the toolkit, GIO, the image loaders and the character-set converters.
      "GTK_MODULES", "GTK3_MODULES", "GTK_PATH", "GTK_EXE_PREFIX", "GTK_DATA_PREFIX", "GTK_IM_MODULE",
      "GTK_IM_MODULE_FILE", "GIO_MODULE_DIR", "GIO_EXTRA_MODULES", "GIO_USE_VFS", "GIO_USE_VOLUME_MONITOR",
      "GSETTINGS_BACKEND", "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR", "GCONV_PATH",
      // The loader's (for the programs we start).
      "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"};
  return names;
}

std::map<std::string, std::string> ParseEnvironmentFile(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.compare(0, 7, "export ") == 0) line = Trim(line.substr(7));
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    if (!ValidName(name)) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    out[name] = value;
  }
  return out;
}

std::vector<std::string> KeepRootsOwnEnvironment(const std::string& rootConfig) {
  std::vector<std::string> removed;
  if (::geteuid() != 0 || !ActsForAnotherUser()) return removed;
  const std::map<std::string, std::string> roots = ParseEnvironmentFile(ReadRootsFile(rootConfig));
  for (const std::string& name : RootSensitiveVariables()) {
    const char* value = std::getenv(name.c_str());
    if (!value) continue;
    auto it = roots.find(name);
    if (it != roots.end() && it->second == value) continue;
    ::unsetenv(name.c_str());
    removed.push_back(name);
  }
  return removed;
}

}  // namespace zk
