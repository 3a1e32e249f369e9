#include "common/WorkEnvironment.h"

#include <atomic>
#include <cwchar>

#include "base/FileUtil.h"
#include "base/TextConvert.h"
#include "common/MemZip.h"
#include "log/Log.h"
#include "system/SystemInfo.h"

namespace zk {
namespace {

// Bounds for what one package may unpack: a damaged or hostile archive must not fill the disk or
// the memory (a deflate stream expands up to about 1000:1).
constexpr std::uint64_t kMaxEntryBytes = 64ull << 20;
constexpr std::uint64_t kMaxPackageBytes = 256ull << 20;
constexpr std::size_t kDomainBufferBytes = 255;

// The entry's path below the target folder, "/" separated, without empty or "." parts. False for
// names that are absolute or climb out of the folder, and for names with a ":" (on Windows a drive
// or a file's alternate stream; no package entry needs one).
bool SafeRelativeName(std::string name, std::string& out) {
  for (char& c : name)
    if (c == '\\') c = '/';
  out.clear();
  if (name.empty() || name[0] == '/' || name.find(':') != std::string::npos) return false;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    if (!out.empty()) out += '/';
    out += part;
  }
  return !out.empty();
}

std::string ParentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::wstring ComputeWorkFolder(const std::wstring& progFilesFolder, const std::wstring& programPath) {
  std::wstring name = programPath;
  std::size_t slash = name.find_last_of(kFolderSeparators);
  if (slash != std::wstring::npos) name.erase(0, slash + 1);
  std::size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos && dot > 0) name.erase(dot);
  std::wstring folder = progFilesFolder;
  if (folder.empty() || std::wcschr(kFolderSeparators, folder.back()) == nullptr) folder += L'/';
  return folder + L"zorkan_down/" + name + L"/";
}

std::wstring ComputeWorkFolder(const std::wstring& programPath) {
  return ComputeWorkFolder(GetProgFilesFolder(), programPath);
}

bool UnzipResourceToFolder(const void* data, std::size_t size, const std::wstring& folder) {
  std::string root = WideToUtf8(folder);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!CreateFolderTree(root)) LOG_INFO("cannot create the folder %s", root.c_str());

  MemZipReader zip(data, size);
  if (!zip.IsOpen()) {
    LOG_INFO("package of %zu bytes is not a zip archive; nothing unpacked", size);
    return false;
  }
  std::uint64_t total = 0;
  bool complete = zip.ForEach([&](const ZipEntryInfo& entry) {
    std::string relative;
    if (!SafeRelativeName(entry.name, relative)) {
      LOG_INFO("skipped archive entry \"%s\": its name leaves the target folder", entry.name.c_str());
      return true;
    }
    const std::string path = root + "/" + relative;
    if (entry.size == 0) {
      if (!IsDirectory(path) && !CreateFolderTree(path)) {
        LOG_INFO("cannot create the folder %s", path.c_str());
      }
      return true;
    }
    if (total + entry.size > kMaxPackageBytes) {
      LOG_INFO("archive unpacks to more than %llu bytes; stopped before \"%s\"",
               static_cast<unsigned long long>(kMaxPackageBytes), entry.name.c_str());
      return false;
    }
    std::string bytes, why;
    if (!zip.ReadCurrent(entry, bytes, kMaxEntryBytes, &why)) {
      LOG_INFO("skipped archive entry \"%s\": %s", entry.name.c_str(), why.c_str());
      return true;
    }
    total += bytes.size();
    std::string parent = ParentOf(path);
    if (!IsDirectory(parent)) CreateFolderTree(parent);
    // The package is unpacked at every start: a file that already holds these bytes stays as it is.
    // A changed one is replaced atomically (a reader never sees half of it) but not flushed: the
    // next start compares it again and rewrites whatever a crash lost, so the flushes (two per file,
    // each a journal commit on a busy disk) would only delay the first frame.
    std::string current;
    if (ReadWholeFile(path, current, why) && current == bytes) return true;
    if (!ReplaceFileUnflushed(path, bytes, 0644, why)) LOG_INFO("cannot write %s: %s", path.c_str(), why.c_str());
    return true;
  });
  if (!complete) LOG_INFO("archive directory is damaged or too large; unpacking stopped");
  return true;
}

void LoadResZipFile(const std::wstring& workFolder, const ResourceBlock& block) {
  LOG_INFO("LoadResZipFile");
  const std::string* package = block.Find(kResConfig);
  if (!package) {
    LOG_INFO("the program carries no configuration package");
    return;
  }
  UnzipResourceToFolder(package->data(), package->size(), workFolder + L"language/");
}

void LoadResZipFile(const std::wstring& workFolder) { LoadResZipFile(workFolder, ResourceBlock::Self()); }

std::wstring LoadDomainToken(const ResourceBlock& block) {
  LOG_INFO("LoadDomainFile");
  const std::string* resource = block.Find(kResDomain);
  if (!resource) {
    LOG_INFO("the program carries no domain token");
    return std::wstring();
  }
  // At most one byte less than the buffer, up to the first zero byte.
  std::string narrow = resource->substr(0, kDomainBufferBytes - 1);
  std::size_t zero = narrow.find('\0');
  if (zero != std::string::npos) narrow.erase(zero);
  if (narrow.size() == kDomainBufferBytes - 1) {
    // Do not keep half a character where the bound cut one.
    std::size_t end = narrow.size();
    std::size_t start = end;
    while (start > 0 && (static_cast<unsigned char>(narrow[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0) {
      unsigned char lead = static_cast<unsigned char>(narrow[start - 1]);
      std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (end - (start - 1) < need) narrow.erase(start - 1);
    }
  }
  std::wstring token = Utf8ToWide(narrow);
  // Until none is left: removing one pair can join a CR and an LF into another ("\r\r\n\n").
  while (token.find(L"\r\n") != std::wstring::npos) ReplaceAll(token, L"\r\n", L"");
  LOG_INFO("Domain:%s", narrow.c_str());
  return token;
}

std::wstring LoadDomainToken() { return LoadDomainToken(ResourceBlock::Self()); }

void PrepareWorkEnvironment(const std::wstring& workFolder, const ResourceBlock& block, LanguageManager& lang,
                            const std::wstring& uiLanguageCode) {
  const std::string privacy = MakeWorkFolderPrivate(workFolder);
  InitLogger(L"zorkan_down.log", (workFolder + L"Log").c_str());
  if (!privacy.empty()) LOG_INFO("work folder: %s", privacy.c_str());
  LoadResZipFile(workFolder, block);
  lang.LoadPackageFolder(workFolder + L"language/", uiLanguageCode.empty() ? GetUiLanguageCode() : uiLanguageCode);
}

bool InitWorkEnvironment(std::wstring& workFolder, LanguageManager& lang) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return false;
  workFolder = ComputeWorkFolder(Utf8ToWide(ProgramPath()));
  // The log must be open before anything logs (reading the block may), or the default file is used;
  // its folder is private from the start.
  const std::string privacy = MakeWorkFolderPrivate(workFolder);
  InitLogger(L"zorkan_down.log", (workFolder + L"Log").c_str());
  if (!privacy.empty()) LOG_INFO("work folder: %s", privacy.c_str());
  PrepareWorkEnvironment(workFolder, ResourceBlock::Self(), lang);
  return true;
}

}  // namespace zk
