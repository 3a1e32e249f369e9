// A Windows program file (PE32 or PE32+) as the resource packer sees it: its headers, the resource
// tree of its .rsrc section, its Authenticode signature, and a rebuild that writes a new resource
// section while keeping the file loadable.
//
// Reading is bounded: every offset, size and count of the file is checked against the file before
// use (at most kMaxPeSections sections, kMaxPeResources resources of at most kMaxPeResourceBytes each
// and four times that together);
// a file that breaks a rule is refused with a message, never read past its end.
//
// Rebuilding (SetResources) writes the whole resource tree again. When the resource section is the
// last section of the image it is rewritten in place; otherwise a new ".rsrc" section is added after
// the last one (the old section's bytes stay, unused), which needs room for one more entry in the
// section table. Then the resource directory, SizeOfImage, SizeOfInitializedData and, when the file
// has one, the header checksum are set again. A signature no longer matches the changed file, so
// it is dropped (security directory cleared, certificate table cut off) and `droppedSignature` says
// so; the file must be signed again. Bytes after the image other than the signature (a COFF symbol
// table of an unstripped program) are kept and moved behind the new section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zkres {

inline constexpr std::size_t kMaxPeSections = 96;
inline constexpr std::size_t kMaxPeResources = 4096;
inline constexpr std::uint32_t kMaxPeResourceBytes = 64u << 20;

// Resource types of the program (winuser.h).
enum : std::uint32_t {
  kRtIcon = 3,
  kRtRcData = 10,
  kRtGroupIcon = 14,
  kRtVersion = 16,
  kRtManifest = 24,
};

// A resource's type or name: a number, or a string (UTF-16LE bytes, kept as they were).
struct PeResName {
  bool isString = false;
  std::uint32_t id = 0;
  std::string utf16;
  bool operator==(const PeResName& o) const { return isString == o.isString && id == o.id && utf16 == o.utf16; }
  static PeResName Id(std::uint32_t v) { return PeResName{false, v, {}}; }
  std::string Text() const;  // "10" or "\"NAME\"" (non-ASCII as '?')
};

struct PeResource {
  PeResName type;
  PeResName name;
  std::uint32_t language = 0;
  std::uint32_t codePage = 0;
  std::string data;
};

class PeFile {
 public:
  // True when `bytes` start like a PE image ("MZ" with a "PE\0\0" header where it points).
  static bool LooksLikePe(const std::string& bytes);
  // Parses the headers, the section table, the resource tree and the security directory.
  static bool Parse(const std::string& bytes, PeFile& out, std::string& error);

  bool Is64() const { return is64_; }
  std::uint16_t Machine() const { return machine_; }
  std::uint16_t Subsystem() const { return subsystem_; }
  std::uint16_t Characteristics() const { return characteristics_; }
  bool Signed() const { return securitySize_ != 0; }
  const std::vector<PeResource>& Resources() const { return resources_; }
  const std::string& Bytes() const { return bytes_; }

  // Section names, in table order.
  std::vector<std::string> SectionNames() const;

  // Writes `resources` as the program's whole resource tree (see the file comment). On success the
  // object describes the new file (Bytes()).
  bool SetResources(std::vector<PeResource> resources, bool& droppedSignature, std::string& error);

  // The PE header checksum of `bytes` whose checksum field is at `checksumOffset`.
  static std::uint32_t Checksum(const std::string& bytes, std::size_t checksumOffset);

 private:
  struct Section {
    char name[9] = {};
    std::uint32_t virtualSize = 0, virtualAddress = 0, rawSize = 0, rawPointer = 0, characteristics = 0;
  };
  bool RvaToOffset(std::uint32_t rva, std::uint32_t size, std::size_t& offset) const;
  bool ParseResources(std::string& error);

  std::string bytes_;
  bool is64_ = false;
  std::uint16_t machine_ = 0, subsystem_ = 0, characteristics_ = 0;
  std::size_t peOffset_ = 0, optOffset_ = 0, optSize_ = 0, sectionTable_ = 0;
  std::uint32_t sectionAlignment_ = 0, fileAlignment_ = 0, sizeOfHeaders_ = 0, numberOfDirs_ = 0;
  std::vector<Section> sections_;
  std::uint32_t resourceRva_ = 0, resourceSize_ = 0;
  std::uint32_t securityOffset_ = 0, securitySize_ = 0;
  std::vector<PeResource> resources_;
};

// The stub's resource ids (16, 101, 104-107) over a program's resource tree: 104-107 are RCDATA
// resources of those names; 101 is the program's icon group (its images RT_ICON); 16 is the
// VERSIONINFO (RT_VERSION, name 1), turned into and from the version record's text.
// Each returns false with `error` when the content cannot be used.
bool GetStubResource(const std::vector<PeResource>& tree, std::uint32_t id, std::string& out, std::string& error);
bool SetStubResource(std::vector<PeResource>& tree, std::uint32_t id, const std::string& data, std::string& error);
bool RemoveStubResource(std::vector<PeResource>& tree, std::uint32_t id);

// VERSIONINFO <-> version record text ("FileVersion=1.0.0.0", "Translation=040904b0",
// "StringFileInfo/040904b0/ProductName=..."; an optional "ProductVersion=" sets the fixed product
// version, which is the file version otherwise).
bool VersionInfoFromRecord(const std::string& record, std::string& out, std::string& error);
bool VersionInfoToRecord(const std::string& versionInfo, std::string& out, std::string& error);

// An icon group and its images <-> an .ico file. A PNG file becomes a one-image icon (Windows Vista
// and later draw PNG images in icons).
bool IcoToGroup(const std::string& ico, std::uint16_t firstId, std::string& group, std::vector<std::string>& images, std::string& error);
bool GroupToIco(const std::string& group, const std::vector<std::string>& images, std::string& ico, std::string& error);

}  // namespace zkres
