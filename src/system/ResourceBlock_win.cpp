// The resources on Windows: a Windows program keeps them in its resource section (RCDATA 104-107,
// as the resource script and zkres put them there), found through the module's resource lookup. A
// file named to ReadFromFile is read for the appended block as on Linux, through the Win32 file
// interface.
#include <windows.h>

#include "base/TextConvert.h"
#include "base/UniqueHandle.h"
#include "log/Log.h"
#include "system/ResourceBlock.h"

namespace zk {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueWinHandle = UniqueHandle<HANDLE, HandleCloser, nullptr>;

// CreateFileW's failure as the owner's empty state.
HANDLE OrNull(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

bool ReadFileAt(HANDLE file, char* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(file, out, want, &got, &at) || got == 0) return false;  // the file ends first
    out += got;
    size -= got;
    offset += got;
  }
  return true;
}

// The RCDATA resources of the running program that the stub reads, in the order of ResourceId.
constexpr std::uint32_t kProgramResources[] = {kResSkin, kResConfig, kResDomain, kResSignerPins};

}  // namespace

bool ResourceBlock::ReadFromFile(const std::string& path, ResourceBlock& out, std::uint64_t* programSize,
                                 std::string* error) {
  out.entries_.clear();
  std::wstring wide;
  UniqueWinHandle file;
  if (TryUtf8ToWide(path, wide))
    file.reset(OrNull(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
  LARGE_INTEGER size = {};
  if (!file || GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) {
    if (error) *error = "cannot open the program file";
    return false;
  }
  HANDLE h = file.get();
  return ReadTail(
      static_cast<std::uint64_t>(size.QuadPart),
      [h](char* to, std::size_t n, std::uint64_t offset) { return ReadFileAt(h, to, n, offset); }, out, programSize,
      error);
}

const ResourceBlock& ResourceBlock::Self() {
  static const ResourceBlock self = [] {
    ResourceBlock b;
    for (std::uint32_t id : kProgramResources) {
      HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), RT_RCDATA);
      if (!found) continue;
      DWORD size = SizeofResource(nullptr, found);
      HGLOBAL loaded = LoadResource(nullptr, found);
      const void* data = loaded ? LockResource(loaded) : nullptr;
      if (!data && size > 0) {
        LOG_INFO("resource %u of the program cannot be loaded (error %lu)", id, GetLastError());
        continue;
      }
      if (size > kMaxResourceEntryBytes) {
        LOG_INFO("resource %u of the program is larger than allowed (%lu bytes): ignored", id, size);
        continue;
      }
      b.Set(id, std::string(static_cast<const char*>(data), size));
    }
    if (b.Empty()) LOG_INFO("the program carries none of the resources 104-107");
    return b;
  }();
  return self;
}

}  // namespace zk
