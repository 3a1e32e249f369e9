/*
 * Parses Windows PE images, reads and rebuilds their resource tree, and converts the stub's icon
 * and version resources to and from portable forms. Parse checks the headers and section table,
 * then ParseResources walks the three-level tree into flat PeResource records, each holding a copy
 * of its bytes. SetResources lays a given list out with BuildResourceSection, writes it over the
 * last .rsrc section or as a new section, patches header sizes, directories and checksum, and
 * parses the result again before replacing *this. The stub helpers map numeric ids onto tree
 * places, and the icon and VERSIONINFO converters translate between in-file formats and .ico files
 * or Key=Value text.
 */
#include "PeFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace zkres {
namespace {

// Little-endian reads with unchecked indexing: callers establish the bounds with Fits first.
std::uint16_t U16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
// Low word first: bytes 01 02 03 04 read as 0x04030201.
std::uint32_t U32(const std::string& b, std::size_t at) { return U16(b, at) | (static_cast<std::uint32_t>(U16(b, at + 2)) << 16); }
// Put16 and Put32 overwrite existing bytes; Add16 and Add32 grow the buffer and then write at its
// new end.
void Put16(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
void Add16(std::string& b, std::uint32_t v) {
  b.append(2, '\0');
  Put16(b, b.size() - 2, v);
}
void Add32(std::string& b, std::uint32_t v) {
  b.append(4, '\0');
  Put32(b, b.size() - 4, v);
}
// Whether [at, at + len) lies inside a buffer of `size` bytes, without overflow.
bool Fits(std::uint64_t at, std::uint64_t len, std::uint64_t size) { return at <= size && len <= size - at; }
// AlignUp(13, 8) is 16 and AlignUp(16, 8) stays 16; an alignment of 0 leaves the value as it is.
std::uint64_t AlignUp(std::uint64_t v, std::uint64_t a) { return a ? (v + a - 1) / a * a : v; }

// Indices into the optional header's data directory array, whose entries are 8 bytes each
// (address, size).
constexpr std::size_t kDirSecurity = 4;
constexpr std::size_t kDirResource = 2;
// Characteristics given to a newly added resource section.
constexpr std::uint32_t kSectionInitializedData = 0x00000040;
constexpr std::uint32_t kSectionRead = 0x40000000;

}  // namespace

// For messages only: ids print in decimal, string names show printable ASCII as itself and every
// other unit as '?'; an odd trailing byte is ignored.
std::string PeResName::Text() const {
  if (!isString) return std::to_string(id);
  std::string out = "\"";
  for (std::size_t i = 0; i + 1 < utf16.size(); i += 2) {
    std::uint16_t c = U16(utf16, i);
    out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return out + "\"";
}

// The 64-byte minimum covers the DOS header up to the 4-byte field at 0x3C, which gives the file
// offset of the "PE\0\0" signature.
bool PeFile::LooksLikePe(const std::string& b) {
  if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z') return false;
  std::uint32_t pe = U32(b, 0x3C);
  return Fits(pe, 4, b.size()) && std::memcmp(b.data() + pe, "PE\0\0", 4) == 0;
}

bool PeFile::Parse(const std::string& b, PeFile& out, std::string& error) {
  // Reset first so a failed parse leaves nothing of an earlier file behind.
  out = PeFile();
  if (!LooksLikePe(b)) {
    error = "not a Windows program (no MZ and PE headers)";
    return false;
  }
  out.bytes_ = b;
  out.peOffset_ = U32(b, 0x3C);
  // The 20-byte file header follows the 4-byte signature: machine at 0, section count at 2,
  // optional header size at 16, characteristics at 18.
  std::size_t fh = out.peOffset_ + 4;
  if (!Fits(fh, 20, b.size())) {
    error = "file header cut short";
    return false;
  }
  out.machine_ = U16(b, fh);
  std::size_t nsec = U16(b, fh + 2);
  out.optSize_ = U16(b, fh + 16);
  out.characteristics_ = U16(b, fh + 18);
  out.optOffset_ = fh + 20;
  // Fewer than 2 bytes would leave no room for the magic read next.
  if (!Fits(out.optOffset_, out.optSize_, b.size()) || out.optSize_ < 2) {
    error = "optional header cut short";
    return false;
  }
  std::uint16_t magic = U16(b, out.optOffset_);
  if (magic != 0x10B && magic != 0x20B) {
    error = "optional header magic is neither PE32 nor PE32+";
    return false;
  }
  out.is64_ = magic == 0x20B;
  // PE32+ widens some earlier fields, so the directories start at 112 instead of 96; the directory
  // count is the 4 bytes just before them.
  std::size_t dirs = out.is64_ ? 112 : 96;  // offset of the data directories in the optional header
  if (out.optSize_ < dirs) {
    error = "optional header too short";
    return false;
  }
  const std::size_t o = out.optOffset_;
  out.sectionAlignment_ = U32(b, o + 32);
  out.fileAlignment_ = U32(b, o + 36);
  out.sizeOfHeaders_ = U32(b, o + 60);
  out.subsystem_ = U16(b, o + 68);
  out.numberOfDirs_ = U32(b, o + dirs - 4);
  // Each directory takes 8 bytes: a PE32+ header of 240 bytes leaves 128 bytes past offset 112, so
  // at most 16 directories.
  if (out.numberOfDirs_ > (out.optSize_ - dirs) / 8) {
    error = "more data directories than the optional header holds";
    return false;
  }
  // File alignment must be a nonzero power of two of at most 64 KiB and section alignment no
  // smaller; later layout divides by both through AlignUp.
  if (out.fileAlignment_ == 0 || out.sectionAlignment_ == 0 || out.fileAlignment_ > 0x10000 ||
      (out.fileAlignment_ & (out.fileAlignment_ - 1)) || out.sectionAlignment_ < out.fileAlignment_) {
    error = "bad section or file alignment";
    return false;
  }
  if (nsec == 0 || nsec > kMaxPeSections) {
    error = "section count " + std::to_string(nsec) + " out of range";
    return false;
  }
  // The section table follows the optional header at the size the file header states, not the size
  // the magic implies.
  out.sectionTable_ = out.optOffset_ + out.optSize_;
  // The section count is capped above, so nsec * 40 cannot overflow.
  if (!Fits(out.sectionTable_, nsec * 40, b.size())) {
    error = "section table cut short";
    return false;
  }
  for (std::size_t i = 0; i < nsec; ++i) {
    std::size_t s = out.sectionTable_ + i * 40;
    Section sec;
    std::memcpy(sec.name, b.data() + s, 8);
    sec.virtualSize = U32(b, s + 8);
    sec.virtualAddress = U32(b, s + 12);
    sec.rawSize = U32(b, s + 16);
    sec.rawPointer = U32(b, s + 20);
    sec.characteristics = U32(b, s + 36);
    // Sections with no raw bytes occupy nothing in the file and are not checked against its size.
    if (sec.rawSize && !Fits(sec.rawPointer, sec.rawSize, b.size())) {
      error = std::string("section ") + sec.name + " lies outside the file";
      return false;
    }
    // In address order, the file bytes of one never mapped over the next (as Windows loads them).
    if (!out.sections_.empty()) {
      const Section& prev = out.sections_.back();
      // Virtual addresses must ascend and each section's raw bytes must end before the next
      // begins: a section at 0x1000 with 0x800 raw bytes lets the next start at 0x1800 or later.
      // The first test makes the subtraction safe.
      if (sec.virtualAddress < prev.virtualAddress || sec.virtualAddress - prev.virtualAddress < prev.rawSize) {
        error = std::string("section ") + sec.name + " overlaps the one before it";
        return false;
      }
    }
    out.sections_.push_back(sec);
  }
  // Directories past NumberOfRvaAndSizes read as absent, address and size 0.
  auto dir = [&](std::size_t index, std::uint32_t& rva, std::uint32_t& size) {
    rva = size = 0;
    if (index < out.numberOfDirs_) {
      rva = U32(b, o + dirs + index * 8);
      size = U32(b, o + dirs + index * 8 + 4);
    }
  };
  dir(kDirResource, out.resourceRva_, out.resourceSize_);
  dir(kDirSecurity, out.securityOffset_, out.securitySize_);
  // The certificate entry holds a file offset rather than an RVA, so it is checked against the
  // file size directly.
  if (out.securitySize_ && !Fits(out.securityOffset_, out.securitySize_, b.size())) {
    error = "certificate table lies outside the file";
    return false;
  }
  // Runs last because RvaToOffset needs the section list filled in.
  return out.ParseResources(error);
}

// Finds the section whose raw bytes contain `rva`, then requires the whole span to lie in those
// raw bytes; spans running into the next section, or into virtual size beyond the raw size, fail.
bool PeFile::RvaToOffset(std::uint32_t rva, std::uint32_t size, std::size_t& offset) const {
  for (const auto& s : sections_) {
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.rawSize) {
      std::uint32_t in = rva - s.virtualAddress;
      if (!Fits(in, size, s.rawSize)) return false;
      offset = s.rawPointer + in;
      return true;
    }
  }
  return false;
}

bool PeFile::ParseResources(std::string& error) {
  resources_.clear();
  // No resource directory means an empty list, not an error.
  if (resourceRva_ == 0 || resourceSize_ == 0) return true;
  std::size_t base;
  // 16 bytes are one directory table header, the least the root needs.
  if (!RvaToOffset(resourceRva_, 16, base)) {
    error = "resource directory lies outside every section";
    return false;
  }
  // The tree as mapped: offsets below are relative to the directory's start, within its section.
  std::uint64_t limit = 0;
  // limit is the number of raw bytes from the directory's start to its section's raw end, and
  // every tree offset is checked against it: a section with 0x2000 raw bytes at RVA 0x5000 and a
  // directory at 0x5400 give 0x1C00.
  for (const auto& s : sections_)
    if (resourceRva_ >= s.virtualAddress && resourceRva_ - s.virtualAddress < s.rawSize)
      limit = s.rawSize - (resourceRva_ - s.virtualAddress);
  const std::string& b = bytes_;
  // Shared by reference with every nested Table call, so the counts cover the whole tree and not
  // just one table.
  std::size_t visited = 0;
  std::uint64_t total = 0;
  // With the high bit set the field is an offset to a UTF-16 string prefixed by its unit count;
  // otherwise it is a numeric id.
  auto readName = [&](std::uint32_t field, PeResName& name) {
    if (!(field & 0x80000000u)) {
      name = PeResName::Id(field);
      return true;
    }
    std::uint32_t at = field & 0x7FFFFFFFu;
    if (!Fits(at, 2, limit)) return false;
    std::uint32_t len = U16(b, base + at);
    // at is below 2^31 and len below 2^16, so neither the sum nor the product overflows before
    // Fits sees them.
    if (!Fits(at + 2u, len * 2u, limit)) return false;
    name.isString = true;
    name.id = 0;
    name.utf16 = b.substr(base + at + 2, len * 2u);
    return true;
  };
  // Reads the table at `at`; `level` 0 types, 1 names, 2 languages.
  struct Walk {
    PeFile* self;
    std::size_t base;
    std::uint64_t limit;
    std::size_t& visited;
    std::uint64_t& total;
    decltype(readName)& name;
    // Recursive: each sub-table call gets a copy of `cur` with this level's field filled in, so a
    // leaf record carries the type, name and language of its path.
    bool Table(std::uint32_t at, int level, PeResource cur, std::string& error) {
      const std::string& b = self->bytes_;
      if (!Fits(at, 16, limit)) {
        error = "resource table lies outside its section";
        return false;
      }
      // Named and id entry counts together; the entries follow the 16-byte header at 8 bytes each.
      std::uint32_t n = static_cast<std::uint32_t>(U16(b, base + at + 12)) + U16(b, base + at + 14);
      if (!Fits(at + 16u, n * 8ull, limit)) {
        error = "resource table entries lie outside its section";
        return false;
      }
      for (std::uint32_t i = 0; i < n; ++i) {
        // The entry cap also bounds the recursion: tables pointing back at each other stop once
        // kMaxPeResources * 4 entries have been seen.
        if (++visited > kMaxPeResources * 4) {
          error = "resource tree has too many entries";
          return false;
        }
        std::size_t e = base + at + 16 + i * 8;
        std::uint32_t nameField = U32(b, e), target = U32(b, e + 4);
        bool sub = target & 0x80000000u;
        // Entries at levels 0 and 1 must lead to sub-tables (high bit set) and those at level 2 to
        // data entries; any other shape is refused.
        if (sub != (level < 2)) {
          error = "resource tree is not three levels deep";
          return false;
        }
        PeResource r = cur;
        PeResName nm;
        if (!name(nameField, nm)) {
          error = "resource name lies outside its section";
          return false;
        }
        if (level == 0) r.type = nm;
        else if (level == 1) r.name = nm;
        else if (nm.isString) {
          error = "resource language given as a string";
          return false;
        } else r.language = nm.id;
        if (sub) {
          if (!Table(target & 0x7FFFFFFFu, level + 1, r, error)) return false;
          continue;
        }
        if (!Fits(target, 16, limit)) {
          error = "resource data entry lies outside its section";
          return false;
        }
        // Unlike the other offsets in the tree, which count from the directory's start, the data
        // entry's first field is an image RVA and is resolved through the sections.
        std::uint32_t rva = U32(b, base + target), size = U32(b, base + target + 4);
        r.codePage = U32(b, base + target + 8);
        std::size_t off;
        // Checked before the lookup so an oversized entry gets this message rather than an
        // out-of-section one.
        if (size > kMaxPeResourceBytes) {
          error = "resource " + r.type.Text() + "/" + r.name.Text() + " is larger than 64 MiB";
          return false;
        }
        if (!self->RvaToOffset(rva, size, off)) {
          error = "resource " + r.type.Text() + "/" + r.name.Text() + " lies outside every section";
          return false;
        }
        if (self->resources_.size() >= kMaxPeResources) {
          error = "more than " + std::to_string(kMaxPeResources) + " resources";
          return false;
        }
        // Entries may share bytes: the copies together stay within the bound too.
        total += size;
        if (total > kMaxPeResourceBytes * 4ull) {
          error = "resources larger than 256 MiB together";
          return false;
        }
        r.data = b.substr(off, size);
        self->resources_.push_back(std::move(r));
      }
      return true;
    }
  } walk{this, base, limit, visited, total, readName};
  // A tree that fails part-way leaves no partial list behind.
  if (!walk.Table(0, 0, PeResource(), error)) {
    resources_.clear();
    return false;
  }
  return true;
}

std::vector<std::string> PeFile::SectionNames() const {
  std::vector<std::string> out;
  for (const auto& s : sections_) out.emplace_back(s.name);
  return out;
}

// The image checksum: little-endian 16-bit words added with the carry folded back after each
// addition, the 4-byte CheckSum field skipped, and the file length added at the end; an odd last
// byte counts as a word whose high byte is 0.
std::uint32_t PeFile::Checksum(const std::string& b, std::size_t checksumOffset) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    if (i == checksumOffset || i == checksumOffset + 2) continue;
    std::uint32_t w = static_cast<unsigned char>(b[i]);
    if (i + 1 < b.size()) w |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[i + 1])) << 8;
    sum += w;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + b.size());
}

namespace {

// Orders names as the resource tree must: strings first (by their UTF-16 code units), then ids.
bool NameLess(const PeResName& a, const PeResName& b) {
  // Strings sort before ids, and strings compare by code unit value rather than raw bytes: units
  // 0x0100 and 0x00FF are stored as 00 01 and FF 00, so a byte comparison would order them the
  // other way round.
  if (a.isString != b.isString) return a.isString;
  if (!a.isString) return a.id < b.id;
  std::u16string x, y;
  for (std::size_t i = 0; i + 1 < a.utf16.size(); i += 2) x += static_cast<char16_t>(U16(a.utf16, i));
  for (std::size_t i = 0; i + 1 < b.utf16.size(); i += 2) y += static_cast<char16_t>(U16(b.utf16, i));
  return x < y;
}

// Writes the resource section for a section at `rva`: the directory tables, then the data entries,
// the name strings and the data (each on an 8-byte boundary).
bool BuildResourceSection(std::vector<PeResource>& res, std::uint32_t rva, std::string& out, std::string& error) {
  // Sorting puts each type's names and each name's languages next to each other, which the
  // grouping below needs, in the order the tables list their entries.
  std::stable_sort(res.begin(), res.end(), [](const PeResource& a, const PeResource& b) {
    if (!(a.type == b.type)) return NameLess(a.type, b.type);
    if (!(a.name == b.name)) return NameLess(a.name, b.name);
    return a.language < b.language;
  });
  // After sorting, any two entries with the same type, name and language are neighbours.
  for (std::size_t i = 1; i < res.size(); ++i)
    if (res[i].type == res[i - 1].type && res[i].name == res[i - 1].name && res[i].language == res[i - 1].language) {
      error = "resource " + res[i].type.Text() + "/" + res[i].name.Text() + " appears twice in one language";
      return false;
    }
  // Group indices: types -> names -> languages.
  struct NameNode { PeResName name; std::vector<std::size_t> langs; };
  struct TypeNode { PeResName type; std::vector<NameNode> names; };
  std::vector<TypeNode> types;
  for (std::size_t i = 0; i < res.size(); ++i) {
    if (types.empty() || !(types.back().type == res[i].type)) types.push_back({res[i].type, {}});
    auto& names = types.back().names;
    if (names.empty() || !(names.back().name == res[i].name)) names.push_back({res[i].name, {}});
    names.back().langs.push_back(i);
  }
  auto tableSize = [](std::size_t n) { return 16 + 8 * n; };
  // Layout: root table, every type table, every language table, the 16-byte data entries, the
  // strings, then the data. With 2 types holding 3 and 1 names the root takes 32 bytes, the type
  // tables start at 32 and 72, and the language tables start at 96.
  std::uint32_t pos = static_cast<std::uint32_t>(tableSize(types.size()));
  std::vector<std::uint32_t> typeAt, nameAt;  // offsets of each type's and each name's table
  for (const auto& t : types) {
    typeAt.push_back(pos);
    pos += static_cast<std::uint32_t>(tableSize(t.names.size()));
  }
  for (const auto& t : types)
    for (const auto& n : t.names) {
      nameAt.push_back(pos);
      pos += static_cast<std::uint32_t>(tableSize(n.langs.size()));
    }
  std::uint32_t entriesAt = pos;
  // One entry per resource in sorted order, so resource i's entry sits at entriesAt + 16 * i.
  pos += static_cast<std::uint32_t>(16 * res.size());
  // Strings (each distinct one once).
  std::map<std::string, std::uint32_t> strings;
  // Keyed by the UTF-16 bytes, so a string used both as a type and as a name is stored once; each
  // takes a 2-byte count plus its units.
  auto addString = [&](const PeResName& n) {
    if (n.isString && !strings.count(n.utf16)) {
      strings[n.utf16] = pos;
      pos += static_cast<std::uint32_t>(2 + n.utf16.size());
    }
  };
  for (const auto& t : types) {
    addString(t.type);
    for (const auto& n : t.names) addString(n.name);
  }
  std::vector<std::uint32_t> dataAt;
  // Kept in 64 bits so a large total is caught below instead of wrapping.
  std::uint64_t p = pos;
  for (const auto& r : res) {
    // Each data block starts on an 8-byte boundary: strings ending at 0x9A put the first data at
    // 0xA0.
    p = AlignUp(p, 8);
    dataAt.push_back(static_cast<std::uint32_t>(p));
    p += r.data.size();
  }
  // Keeps every offset below the 0x80000000 flag bit that marks names and sub-tables.
  if (p > 0x7FFFFFFFull) {
    error = "resources too large";
    return false;
  }
  out.assign(static_cast<std::size_t>(p), '\0');
  // Every string name was added to `strings` above, so the lookup finds an existing offset.
  auto nameField = [&](const PeResName& n) { return n.isString ? (0x80000000u | strings[n.utf16]) : n.id; };
  // Fills only the named and id counts at 12 and 14; the table's other fields keep the zeros from
  // assign.
  auto table = [&](std::uint32_t at, std::size_t named, std::size_t ids) {
    Put16(out, at + 12, static_cast<std::uint32_t>(named));
    Put16(out, at + 14, static_cast<std::uint32_t>(ids));
  };
  auto countNamed = [](auto begin, auto end, auto get) {
    return static_cast<std::size_t>(std::count_if(begin, end, [&](const auto& x) { return get(x).isString; }));
  };
  // Named entries come first in the sort order, so the named count also tells where the id entries
  // begin.
  table(0, countNamed(types.begin(), types.end(), [](const TypeNode& t) -> const PeResName& { return t.type; }),
        types.size() - countNamed(types.begin(), types.end(), [](const TypeNode& t) -> const PeResName& { return t.type; }));
  // Walks nameAt in the order it was filled: every name of the first type, then of the next.
  std::size_t ni = 0;
  for (std::size_t ti = 0; ti < types.size(); ++ti) {
    const auto& t = types[ti];
    Put32(out, 16 + ti * 8, nameField(t.type));
    Put32(out, 16 + ti * 8 + 4, 0x80000000u | typeAt[ti]);
    std::size_t named = countNamed(t.names.begin(), t.names.end(), [](const NameNode& n) -> const PeResName& { return n.name; });
    table(typeAt[ti], named, t.names.size() - named);
    for (std::size_t k = 0; k < t.names.size(); ++k, ++ni) {
      const auto& n = t.names[k];
      Put32(out, typeAt[ti] + 16 + k * 8, nameField(n.name));
      Put32(out, typeAt[ti] + 16 + k * 8 + 4, 0x80000000u | nameAt[ni]);
      // Language tables hold only numeric ids, never named entries.
      table(nameAt[ni], 0, n.langs.size());
      for (std::size_t l = 0; l < n.langs.size(); ++l) {
        std::size_t ri = n.langs[l];
        Put32(out, nameAt[ni] + 16 + l * 8, res[ri].language);
        // Leaf entries lack the high bit and point at data entries by offset from the section's
        // start.
        Put32(out, nameAt[ni] + 16 + l * 8 + 4, static_cast<std::uint32_t>(entriesAt + ri * 16));
      }
    }
  }
  for (const auto& [utf16, at] : strings) {
    Put16(out, at, static_cast<std::uint32_t>(utf16.size() / 2));
    out.replace(at + 2, utf16.size(), utf16);
  }
  for (std::size_t i = 0; i < res.size(); ++i) {
    std::size_t e = entriesAt + i * 16;
    // The data field is an image RVA, so the section must end up placed at exactly `rva`.
    Put32(out, e, rva + dataAt[i]);
    Put32(out, e + 4, static_cast<std::uint32_t>(res[i].data.size()));
    Put32(out, e + 8, res[i].codePage);
    out.replace(dataAt[i], res[i].data.size(), res[i].data);
  }
  return true;
}

}  // namespace

// Taken by value because BuildResourceSection sorts and reads the list.
bool PeFile::SetResources(std::vector<PeResource> resources, bool& droppedSignature, std::string& error) {
  droppedSignature = false;
  if (resources.size() > kMaxPeResources) {
    error = "too many resources";
    return false;
  }
  // The image's end in the file, and what follows it besides the signature.
  std::uint64_t imageEnd = sizeOfHeaders_;
  std::size_t last = 0;
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    imageEnd = std::max<std::uint64_t>(imageEnd, std::uint64_t(sections_[i].rawPointer) + sections_[i].rawSize);
    if (sections_[i].virtualAddress >= sections_[last].virtualAddress) last = i;
  }
  // The bytes between the image's end and the certificate table (or the file's end) are kept and
  // appended again after the new section.
  std::uint64_t tailEnd = bytes_.size();
  if (securitySize_) {
    // The certificate table must sit past every section and end exactly at the file's end, so
    // leaving it out means cutting the file there.
    if (securityOffset_ < imageEnd || std::uint64_t(securityOffset_) + securitySize_ != bytes_.size()) {
      error = "the certificate table is not at the end of the file";
      return false;
    }
    tailEnd = securityOffset_;
  }
  if (imageEnd > tailEnd) {
    error = "sections run past the end of the file";
    return false;
  }
  std::string tail = bytes_.substr(static_cast<std::size_t>(imageEnd), static_cast<std::size_t>(tailEnd - imageEnd));
  // Rewrite the resource section in place when it is the last one, in memory and in the file.
  int reuse = -1;
  const Section& l = sections_[last];
  // Reused only when the resource directory starts the section with the highest virtual address,
  // that section's raw bytes end the image, and it is named .rsrc, so it can grow without running
  // into another section in either address space.
  if (resourceRva_ && resourceRva_ == l.virtualAddress && std::uint64_t(l.rawPointer) + l.rawSize == imageEnd &&
      std::strcmp(l.name, ".rsrc") == 0)
    reuse = static_cast<int>(last);
  std::string out = bytes_.substr(0, static_cast<std::size_t>(imageEnd));
  std::size_t tableAt;
  Section sec;
  std::uint32_t oldRaw = 0;
  if (reuse >= 0) {
    sec = sections_[static_cast<std::size_t>(reuse)];
    oldRaw = sec.rawSize;
    tableAt = sectionTable_ + static_cast<std::size_t>(reuse) * 40;
  } else {
    // A new entry goes right after the table and must fit below the first section's raw data and
    // within SizeOfHeaders; the 40 bytes must also be zero so nothing stored there is overwritten.
    tableAt = sectionTable_ + sections_.size() * 40;
    std::uint64_t firstRaw = sizeOfHeaders_;
    for (const auto& s : sections_)
      if (s.rawSize) firstRaw = std::min<std::uint64_t>(firstRaw, s.rawPointer);
    if (sections_.size() + 1 > kMaxPeSections || tableAt + 40 > firstRaw || tableAt + 40 > sizeOfHeaders_) {
      error = "no room for another section in the headers";
      return false;
    }
    for (std::size_t i = 0; i < 40; ++i)
      if (out[tableAt + i] != '\0') {
        error = "the headers hold data after the section table";
        return false;
      }
    std::strcpy(sec.name, ".rsrc");
    std::uint64_t end = 0;
    // The new section starts past the highest end of any section, measured by the larger of
    // virtual and raw size, rounded to SectionAlignment: a section at 0x3000 spanning 0x1234 with
    // alignment 0x1000 gives 0x5000.
    for (const auto& s : sections_)
      end = std::max<std::uint64_t>(end, std::uint64_t(s.virtualAddress) + std::max(s.virtualSize, s.rawSize));
    sec.virtualAddress = static_cast<std::uint32_t>(AlignUp(end, sectionAlignment_));
    sec.rawPointer = static_cast<std::uint32_t>(AlignUp(imageEnd, fileAlignment_));
    sec.characteristics = kSectionInitializedData | kSectionRead;
  }
  std::string rsrc;
  if (!BuildResourceSection(resources, sec.virtualAddress, rsrc, error)) return false;
  sec.virtualSize = static_cast<std::uint32_t>(rsrc.size());
  // Virtual size is exact; raw size is rounded to FileAlignment, so 0x1234 bytes with alignment
  // 0x200 take 0x1400.
  sec.rawSize = static_cast<std::uint32_t>(AlignUp(rsrc.size(), fileAlignment_));
  // Leaves room to round SizeOfImage up to SectionAlignment without passing 32 bits.
  if (std::uint64_t(sec.virtualAddress) + sec.virtualSize > 0xFFFFFFFFull - sectionAlignment_ ||
      std::uint64_t(sec.rawPointer) + sec.rawSize > 0xFFFFFFFFull) {
    error = "the image would be too large";
    return false;
  }
  // When reusing, this cuts off the old section bytes; otherwise it zero-pads up to the aligned
  // raw start.
  out.resize(sec.rawPointer, '\0');
  out += rsrc;
  out.resize(std::size_t(sec.rawPointer) + sec.rawSize, '\0');
  // The section table entry.
  std::memset(&out[tableAt], 0, 8);
  std::memcpy(&out[tableAt], sec.name, std::strlen(sec.name));
  Put32(out, tableAt + 8, sec.virtualSize);
  Put32(out, tableAt + 12, sec.virtualAddress);
  Put32(out, tableAt + 16, sec.rawSize);
  Put32(out, tableAt + 20, sec.rawPointer);
  Put32(out, tableAt + 36, sec.characteristics);
  // NumberOfSections, 2 bytes into the file header.
  if (reuse < 0) Put16(out, peOffset_ + 4 + 2, static_cast<std::uint32_t>(sections_.size() + 1));
  // Whatever followed the image (a COFF symbol table) follows it again.
  std::uint64_t shift = out.size() - imageEnd;
  // A symbol table inside the kept tail moves with it: an old image end of 0x8000 and a new one of
  // 0x8C00 turn an offset of 0x8100 into 0x8D00.
  std::uint32_t symbols = U32(out, peOffset_ + 4 + 8);
  if (symbols >= imageEnd && symbols < tailEnd) Put32(out, peOffset_ + 4 + 8, static_cast<std::uint32_t>(symbols + shift));
  out += tail;
  // Optional header: SizeOfInitializedData, SizeOfImage, directories, checksum.
  const std::size_t o = optOffset_;
  std::uint32_t initData = U32(out, o + 8);
  // The reused section's old raw size is swapped for the new one; for an added section oldRaw is 0
  // and the total only grows.
  Put32(out, o + 8, initData - oldRaw + sec.rawSize);
  std::uint64_t imageSize = 0;
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    // The reused section's old sizes no longer apply; its new extent is counted right after the
    // loop.
    if (static_cast<int>(i) == reuse) continue;
    imageSize = std::max<std::uint64_t>(imageSize, sections_[i].virtualAddress + std::uint64_t(std::max(sections_[i].virtualSize, sections_[i].rawSize)));
  }
  imageSize = std::max<std::uint64_t>(imageSize, std::uint64_t(sec.virtualAddress) + sec.virtualSize);
  Put32(out, o + 56, static_cast<std::uint32_t>(AlignUp(imageSize, sectionAlignment_)));
  std::size_t dirs = o + (is64_ ? 112 : 96);
  // Refuses images whose directory array has no resource slot, before any directory is written.
  if (numberOfDirs_ <= kDirResource) {
    error = "the program has no resource directory entry";
    return false;
  }
  Put32(out, dirs + kDirResource * 8, sec.virtualAddress);
  Put32(out, dirs + kDirResource * 8 + 4, static_cast<std::uint32_t>(rsrc.size()));
  if (securitySize_) {
    // The certificate table was cut off with the tail, so its directory is cleared and the caller
    // told the signature is gone.
    Put32(out, dirs + kDirSecurity * 8, 0);
    Put32(out, dirs + kDirSecurity * 8 + 4, 0);
    droppedSignature = true;
  }
  // A checksum is recomputed only when the file had one; zero stays zero.
  if (U32(out, o + 64) != 0) Put32(out, o + 64, Checksum(out, o + 64));
  PeFile again;
  // Parsing the output again checks the whole rebuild; *this changes only if it reads back with
  // the same number of resources.
  if (!Parse(out, again, error)) {
    error = "the rebuilt program does not parse: " + error;
    return false;
  }
  if (again.resources_.size() != resources.size()) {
    error = "the rebuilt resource section does not read back (sections overlap?)";
    return false;
  }
  *this = std::move(again);
  return true;
}

// ---- The stub's ids over the tree ----

namespace {

constexpr std::uint32_t kLangNeutral = 0;
constexpr std::uint32_t kLangEnUs = 0x0409;

bool IsType(const PeResource& r, std::uint32_t type) { return !r.type.isString && r.type.id == type; }
bool IsName(const PeResource& r, std::uint32_t name) { return !r.name.isString && r.name.id == name; }

struct Place {
  std::uint32_t type, name;
};
// Maps the stub's ids to a type and name: 104 to 107 are RCDATA under the same number, 101 the
// icon group 101, 16 the version resource named 1; any other id is refused.
bool PlaceOf(std::uint32_t id, Place& p) {
  switch (id) {
    case 104: case 105: case 106: case 107: p = {kRtRcData, id}; return true;
    case 101: p = {kRtGroupIcon, 101}; return true;
    case 16: p = {kRtVersion, 1}; return true;
    default: return false;
  }
}

// The first match in any language; further languages of the same place are not looked at.
const PeResource* FindFirst(const std::vector<PeResource>& tree, std::uint32_t type, std::uint32_t name) {
  for (const auto& r : tree)
    if (IsType(r, type) && IsName(r, name)) return &r;
  return nullptr;
}

// The image ids an icon group names.
std::vector<std::uint16_t> GroupIds(const std::string& group) {
  std::vector<std::uint16_t> ids;
  if (group.size() < 6) return ids;
  std::size_t n = U16(group, 4);
  for (std::size_t i = 0; i < n && 6 + i * 14 + 14 <= group.size(); ++i) ids.push_back(U16(group, 6 + i * 14 + 12));
  return ids;
}

}  // namespace

namespace {
bool SetStubResourceIn(std::vector<PeResource>& tree, std::uint32_t id, const std::string& data, std::string& error);
}  // namespace

bool GetStubResource(const std::vector<PeResource>& tree, std::uint32_t id, std::string& out, std::string& error) {
  Place p;
  if (!PlaceOf(id, p)) {
    error = "resource " + std::to_string(id) + " is not one of the stub's";
    return false;
  }
  const PeResource* r = FindFirst(tree, p.type, p.name);
  if (!r) {
    error = "no resource " + std::to_string(id);
    return false;
  }
  // The version and icon are converted to their portable forms; data resources come back as
  // stored.
  if (id == 16) return VersionInfoToRecord(r->data, out, error);
  if (id == 101) {
    std::vector<std::string> images;
    for (std::uint16_t img : GroupIds(r->data)) {
      const PeResource* i = FindFirst(tree, kRtIcon, img);
      if (!i) {
        error = "icon group names image " + std::to_string(img) + ", which is missing";
        return false;
      }
      images.push_back(i->data);
    }
    return GroupToIco(r->data, images, out, error);
  }
  out = r->data;
  return true;
}

// Removes every language of the place and, for the icon group, the images it names unless another
// group also names them; returns whether anything matched.
bool RemoveStubResource(std::vector<PeResource>& tree, std::uint32_t id) {
  Place p;
  if (!PlaceOf(id, p)) return false;
  std::set<std::uint16_t> icons;
  bool found = false;
  for (const auto& r : tree)
    if (IsType(r, p.type) && IsName(r, p.name)) {
      found = true;
      if (id == 101)
        for (auto i : GroupIds(r.data)) icons.insert(i);
    }
  // Images another group still uses stay.
  for (const auto& r : tree)
    if (IsType(r, kRtGroupIcon) && !(IsName(r, p.name) && id == 101))
      for (auto i : GroupIds(r.data)) icons.erase(i);
  // One pass removes the place's entries together with the icon images left in `icons`.
  tree.erase(std::remove_if(tree.begin(), tree.end(), [&](const PeResource& r) {
               return (IsType(r, p.type) && IsName(r, p.name)) ||
                      (id == 101 && IsType(r, kRtIcon) && !r.name.isString && icons.count(static_cast<std::uint16_t>(r.name.id)));
             }),
             tree.end());
  return found;
}

bool SetStubResource(std::vector<PeResource>& tree, std::uint32_t id, const std::string& data, std::string& error) {
  // Changed on a copy, so that content refused half-way leaves the tree as it was.
  std::vector<PeResource> work = tree;
  if (!SetStubResourceIn(work, id, data, error)) return false;
  tree = std::move(work);
  return true;
}

namespace {
bool SetStubResourceIn(std::vector<PeResource>& tree, std::uint32_t id, const std::string& data, std::string& error) {
  Place p;
  if (!PlaceOf(id, p)) {
    error = "resource " + std::to_string(id) + " is not one of the stub's";
    return false;
  }
  // The language the program had for it, else US English for the version and icon, neutral for data.
  std::uint32_t lang = p.type == kRtRcData ? kLangNeutral : kLangEnUs;
  // The first match's language is taken before the old entries are removed, so the replacement
  // keeps it.
  if (const PeResource* old = FindFirst(tree, p.type, p.name)) lang = old->language;
  std::string bytes = data;
  std::vector<std::string> images;
  if (id == 16) {
    // The record is converted before anything is removed, so bad text fails with the tree
    // untouched.
    if (!VersionInfoFromRecord(data, bytes, error)) return false;
  }
  // Image ids are chosen after removal, one past the highest id left: with images 1 to 3 remaining
  // the new ones get 4, 5 and so on.
  RemoveStubResource(tree, id);
  if (id == 101) {
    std::uint32_t next = 1;
    for (const auto& r : tree)
      if (IsType(r, kRtIcon) && !r.name.isString) next = std::max(next, r.name.id + 1);
    // IcoToGroup accepts at most 64 images, so ids starting at or below 0xFF00 stay within 16
    // bits.
    if (next > 0xFF00) {
      error = "no free icon image id";
      return false;
    }
    if (!IcoToGroup(data, static_cast<std::uint16_t>(next), bytes, images, error)) return false;
    for (std::size_t i = 0; i < images.size(); ++i)
      tree.push_back(PeResource{PeResName::Id(kRtIcon), PeResName::Id(static_cast<std::uint32_t>(next + i)), lang, 0, images[i]});
  }
  // Added last in both cases, with code page 0.
  tree.push_back(PeResource{PeResName::Id(p.type), PeResName::Id(p.name), lang, 0, std::move(bytes)});
  return true;
}
}  // namespace

// ---- Icons ----

bool IcoToGroup(const std::string& ico, std::uint16_t firstId, std::string& group, std::vector<std::string>& images,
                std::string& error) {
  group.clear();
  images.clear();
  // PNG: the 8-byte signature, a chunk length, "IHDR", then big-endian width and height at 16 and
  // 20.
  if (ico.size() >= 24 && ico.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && ico.compare(12, 4, "IHDR") == 0) {
    std::uint32_t w = (std::uint32_t(static_cast<unsigned char>(ico[16])) << 24) | (std::uint32_t(static_cast<unsigned char>(ico[17])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(ico[18])) << 8) | static_cast<unsigned char>(ico[19]);
    std::uint32_t h = (std::uint32_t(static_cast<unsigned char>(ico[20])) << 24) | (std::uint32_t(static_cast<unsigned char>(ico[21])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(ico[22])) << 8) | static_cast<unsigned char>(ico[23]);
    if (w == 0 || h == 0 || w > 256 || h > 256) {
      error = "an icon picture must be 1 to 256 pixels wide and high";
      return false;
    }
    // A one-entry group (reserved 0, type 1, count 1) whose entry gives the size, colours 0,
    // planes 1, 32 bits, the byte count and the id; the whole PNG becomes the single image.
    Add16(group, 0);
    Add16(group, 1);
    Add16(group, 1);
    group += static_cast<char>(w & 0xFF);  // 256 is written as 0
    group += static_cast<char>(h & 0xFF);
    group += '\0';
    group += '\0';
    Add16(group, 1);
    Add16(group, 32);
    Add32(group, static_cast<std::uint32_t>(ico.size()));
    Add16(group, firstId);
    images.push_back(ico);
    return true;
  }
  // An .ico starts with reserved 0, type 1 and the image count.
  if (ico.size() < 6 || U16(ico, 0) != 0 || U16(ico, 2) != 1) {
    error = "neither an .ico file nor a PNG picture";
    return false;
  }
  std::size_t n = U16(ico, 4);
  // At most 64 images, and the whole directory must lie in the file.
  if (n == 0 || n > 64 || !Fits(6, n * 16, ico.size())) {
    error = "icon directory holds no image or is cut short";
    return false;
  }
  Add16(group, 0);
  Add16(group, 1);
  Add16(group, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t e = 6 + i * 16;
    std::uint32_t size = U32(ico, e + 8), at = U32(ico, e + 12);
    if (size == 0 || !Fits(at, size, ico.size())) {
      error = "icon image " + std::to_string(i) + " lies outside the file";
      return false;
    }
    // The first 12 bytes of the file's directory entry are kept and its 4-byte file offset is
    // replaced by the 2-byte resource id, giving the group's 14-byte entry.
    group += ico.substr(e, 12);
    Add16(group, static_cast<std::uint32_t>(firstId + i));
    images.push_back(ico.substr(at, size));
  }
  return true;
}

bool GroupToIco(const std::string& group, const std::vector<std::string>& images, std::string& ico, std::string& error) {
  if (group.size() < 6 || U16(group, 2) != 1) {
    error = "icon group header is not an icon's";
    return false;
  }
  std::size_t n = U16(group, 4);
  // One image per group entry is required, in the group's order.
  if (!Fits(6, n * 14, group.size()) || images.size() != n) {
    error = "icon group is cut short";
    return false;
  }
  ico.clear();
  Add16(ico, 0);
  Add16(ico, 1);
  Add16(ico, static_cast<std::uint32_t>(n));
  // Images follow the directory: for two images of 100 and 200 bytes the offsets are 38 and 138.
  std::uint32_t at = static_cast<std::uint32_t>(6 + 16 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // Size and offset are recomputed from the actual images rather than copied from the group.
    ico += group.substr(6 + i * 14, 8);  // sizes, colours, planes, bits
    Add32(ico, static_cast<std::uint32_t>(images[i].size()));
    Add32(ico, at);
    at += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& img : images) ico += img;
  return true;
}

// ---- VERSIONINFO ----

namespace {

// UTF-8 to UTF-16LE ending in a NUL unit; a bad lead byte, a missing continuation byte, U+0000, a
// surrogate or anything above U+10FFFF clears `ok` and returns what was converted so far.
std::string Utf8ToUtf16z(const std::string& s, bool& ok) {
  std::string out;
  ok = true;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    int extra;
    if (c < 0x80) { cp = c; extra = 0; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
    else { ok = false; return out; }
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) { ok = false; return out; }
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += extra + 1;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) { ok = false; return out; }
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600, giving the pair 0xD83D, 0xDE00.
      cp -= 0x10000;
      Add16(out, 0xD800 + (cp >> 10));
      Add16(out, 0xDC00 + (cp & 0x3FF));
    } else {
      Add16(out, cp);
    }
  }
  Add16(out, 0);
  return out;
}

// Converts `units` units starting at `at`, which callers keep in bounds; pairs are joined and a
// lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const std::string& b, std::size_t at, std::size_t units) {
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t c = U16(b, at + 2 * i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
      std::uint32_t d = U16(b, at + 2 * i + 2);
      if (d >= 0xDC00 && d < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        ++i;
      }
    }
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0x800) { out += static_cast<char>(0xC0 | (c >> 6)); out += static_cast<char>(0x80 | (c & 0x3F)); }
    else if (c < 0x10000) { out += static_cast<char>(0xE0 | (c >> 12)); out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); out += static_cast<char>(0x80 | (c & 0x3F)); }
    else { out += static_cast<char>(0xF0 | (c >> 18)); out += static_cast<char>(0x80 | ((c >> 12) & 0x3F)); out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); out += static_cast<char>(0x80 | (c & 0x3F)); }
  }
  return out;
}

// Pads relative to the string's own start, so each built piece must itself be placed at a 4-byte
// boundary of the final output.
void Pad4(std::string& b) {
  while (b.size() % 4) b += '\0';
}

// One node: header, key, value (already encoded), children; wValueLength as given.
std::string Node(const std::string& key, std::uint32_t type, const std::string& value, std::uint32_t valueLength,
                 const std::string& children) {
  // Layout: length, value length, type, key, padding, value, padding, children; the length is
  // written last, once the total is known.
  bool ok;
  std::string n(6, '\0');
  n += Utf8ToUtf16z(key, ok);
  Pad4(n);
  n += value;
  if (!children.empty()) {
    Pad4(n);
    n += children;
  }
  // The length excludes padding after the node; callers pad before appending the next sibling.
  Put16(n, 0, static_cast<std::uint32_t>(n.size()));
  Put16(n, 2, valueLength);
  Put16(n, 4, type);
  return n;
}

bool ParseVersion(const std::string& text, std::uint32_t& ms, std::uint32_t& ls) {
  std::uint32_t part[4] = {};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t end = text.find('.', pos);
    if ((i < 3) != (end != std::string::npos)) return false;
    std::string num = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (num.empty() || num.size() > 5 || num.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long v = std::stoul(num);
    if (v > 0xFFFF) return false;
    part[i] = static_cast<std::uint32_t>(v);
    pos = end + 1;
  }
  ms = (part[0] << 16) | part[1];
  ls = (part[2] << 16) | part[3];
  return true;
}

// A language and code page pair written as 8 hex digits.
bool IsTable(const std::string& t) {
  return t.size() == 8 && t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

bool VersionInfoFromRecord(const std::string& record, std::string& out, std::string& error) {
  // The record's own parser (system/ResourceBlock) would pull in the system layer; its rules are
  // simple: "Key=Value" lines, '#' comments and empty lines skipped, CRs at line ends dropped.
  std::vector<std::pair<std::string, std::string>> values;
  std::size_t pos = 0;
  // Lines keep their order; for the single keys a later line overrides an earlier one.
  while (pos < record.size()) {
    std::size_t eol = record.find('\n', pos);
    if (eol == std::string::npos) eol = record.size();
    std::string line = record.substr(pos, eol - pos);
    pos = eol + 1;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      error = "version record line is not Key=Value: " + line;
      return false;
    }
    values.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  std::string fileVersion, productVersion, translations;
  std::vector<std::string> tables;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> strings;
  for (const auto& [k, v] : values) {
    if (k == "FileVersion") fileVersion = v;
    else if (k == "ProductVersion") productVersion = v;
    else if (k == "Translation") translations = v;
    else if (k.compare(0, 15, "StringFileInfo/") == 0) {
      std::size_t slash = k.find('/', 15);
      std::string table = k.substr(15, slash == std::string::npos ? std::string::npos : slash - 15);
      if (slash == std::string::npos || !IsTable(table) || slash + 1 == k.size()) {
        error = "version record key is not StringFileInfo/<8 hex digits>/<name>: " + k;
        return false;
      }
      // `tables` keeps first-seen order, which the map alone would lose by sorting.
      if (!strings.count(table)) tables.push_back(table);
      strings[table].emplace_back(k.substr(slash + 1), v);
    } else {
      error = "version record key not known: " + k;
      return false;
    }
  }
  std::uint32_t fms = 0, fls = 0, pms, pls;
  if (!ParseVersion(fileVersion, fms, fls)) {
    error = "version record needs FileVersion=a.b.c.d (numbers 0 to 65535)";
    return false;
  }
  // The product version defaults to the file version.
  pms = fms;
  pls = fls;
  if (!productVersion.empty() && !ParseVersion(productVersion, pms, pls)) {
    error = "ProductVersion must be a.b.c.d (numbers 0 to 65535)";
    return false;
  }
  std::string fixed;
  // Thirteen 4-byte fields, 52 bytes in all, matching the value length given to the root node
  // below.
  for (std::uint32_t v : {0xFEEF04BDu, 0x00010000u, fms, fls, pms, pls, 0x3Fu, 0u, 0x00040004u, 1u, 0u, 0u, 0u}) Add32(fixed, v);
  std::string children;
  if (!tables.empty()) {
    std::string tableNodes;
    for (const auto& t : tables) {
      std::string strs;
      for (const auto& [name, value] : strings[t]) {
        bool okValue, okName;
        std::string v = Utf8ToUtf16z(value, okValue);
        // Only checked here: Node encodes the name again itself.
        Utf8ToUtf16z(name, okName);
        if (!okValue || !okName || name.size() > 200) {
          error = "version record value or name is not UTF-8 text: " + name;
          return false;
        }
        Pad4(strs);
        // A text value's length counts UTF-16 units, the terminating NUL included.
        strs += Node(name, 1, v, static_cast<std::uint32_t>(v.size() / 2), "");
      }
      Pad4(tableNodes);
      tableNodes += Node(t, 1, "", 0, strs);
    }
    children += Node("StringFileInfo", 1, "", 0, tableNodes);
  }
  // Translation: one or more 8-hex-digit tables separated by spaces; default: the string tables'.
  std::vector<std::string> trans;
  std::size_t p = 0;
  while (p < translations.size()) {
    // Spaces and commas both separate tables; empty pieces are skipped.
    std::size_t sp = translations.find_first_of(" ,", p);
    std::string t = translations.substr(p, sp == std::string::npos ? std::string::npos : sp - p);
    if (!t.empty()) {
      if (!IsTable(t)) {
        error = "Translation must be 8 hex digits (language and code page): " + t;
        return false;
      }
      trans.push_back(t);
    }
    if (sp == std::string::npos) break;
    p = sp + 1;
  }
  if (trans.empty()) trans = tables;
  if (!trans.empty()) {
    std::string var;
    for (const auto& t : trans) {
      // The high 16 bits are written as the language word and the low 16 as the code page word.
      std::uint32_t v = static_cast<std::uint32_t>(std::stoul(t, nullptr, 16));
      Add16(var, v >> 16);     // language
      Add16(var, v & 0xFFFF);  // code page
    }
    Pad4(children);
    // Translation is a binary value (type 0), so its length counts bytes.
    children += Node("VarFileInfo", 1, "", 0, Node("Translation", 0, var, static_cast<std::uint32_t>(var.size()), ""));
  }
  out = Node("VS_VERSION_INFO", 0, fixed, 52, children);
  // A node's length field is 16 bits, so a larger tree cannot be stated.
  if (out.size() > 0xFFFF) {
    error = "version record too long for a VERSIONINFO (64 KiB)";
    return false;
  }
  return true;
}

// Reads the versions back from the fixed block and the string tables and translations from the
// children; a node that does not parse ends the walk at its level instead of failing, and `budget`
// caps the nodes visited at 4096.
bool VersionInfoToRecord(const std::string& b, std::string& out, std::string& error) {
  // Walks one node: returns its key, value span and children span, bounded by `end`.
  struct N {
    std::size_t at, len, valueAt, valueLen, childAt;
    std::uint16_t type;
    std::string key;
  };
  auto read = [&](std::size_t at, std::size_t end, N& n) {
    if (!Fits(at, 6, end)) return false;
    n.at = at;
    n.len = U16(b, at);
    n.type = U16(b, at + 4);
    std::size_t vl = U16(b, at + 2);
    if (n.len < 6 || !Fits(at, n.len, end)) return false;
    std::size_t k = at + 6, nodeEnd = at + n.len;
    std::size_t units = 0;
    while (true) {
      // The key must end with a NUL inside the node and be at most 256 units.
      if (k + 2 * units + 2 > nodeEnd) return false;
      if (U16(b, k + 2 * units) == 0) break;
      if (++units > 256) return false;
    }
    n.key = Utf16ToUtf8(b, k, units);
    n.valueAt = AlignUp(k + 2 * units + 2, 4);
    // Text values (type 1) count their length in 2-byte units.
    n.valueLen = n.type == 1 ? vl * 2 : vl;
    if (n.valueAt > nodeEnd || n.valueLen > nodeEnd - n.valueAt) {
      // Some writers count text values in bytes, others give no value at all: clamp to the node.
      n.valueLen = n.valueAt > nodeEnd ? 0 : std::min(n.valueLen, nodeEnd - n.valueAt);
      if (n.valueAt > nodeEnd) n.valueAt = nodeEnd;
    }
    n.childAt = AlignUp(n.valueAt + n.valueLen, 4);
    return true;
  };
  N root;
  // The fixed block must be at least 52 bytes and start with its signature.
  if (!read(0, b.size(), root) || root.key != "VS_VERSION_INFO" || root.valueLen < 52 || U32(b, root.valueAt) != 0xFEEF04BDu) {
    error = "not a VERSIONINFO resource";
    return false;
  }
  auto ver = [&](std::uint32_t ms, std::uint32_t ls) {
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF);
  };
  std::uint32_t fms = U32(b, root.valueAt + 8), fls = U32(b, root.valueAt + 12);
  std::uint32_t pms = U32(b, root.valueAt + 16), pls = U32(b, root.valueAt + 20);
  std::string text = "FileVersion=" + ver(fms, fls) + "\n";
  // Left out when equal, mirroring VersionInfoFromRecord's default, so the text round-trips
  // unchanged.
  if (pms != fms || pls != fls) text += "ProductVersion=" + ver(pms, pls) + "\n";
  std::string trans, strs;
  std::size_t rootEnd = root.at + root.len;
  int budget = 4096;
  for (std::size_t c = root.childAt; c + 6 <= rootEnd && budget-- > 0;) {
    N child;
    if (!read(c, rootEnd, child)) break;
    std::size_t childEnd = child.at + child.len;
    for (std::size_t t = child.childAt; t + 6 <= childEnd && budget-- > 0;) {
      N table;
      if (!read(t, childEnd, table)) break;
      std::size_t tableEnd = table.at + table.len;
      if (child.key == "StringFileInfo") {
        for (std::size_t s = table.childAt; s + 6 <= tableEnd && budget-- > 0;) {
          N str;
          if (!read(s, tableEnd, str)) break;
          std::size_t units = str.valueLen / 2;
          while (units && U16(b, str.valueAt + 2 * (units - 1)) == 0) --units;  // the terminating NULs
          std::string value = Utf16ToUtf8(b, str.valueAt, units);
          // Strings that could not be read back as one Key=Value line (a line break in the value,
          // '=' or a line break in the key, an empty key, or a table key that is not 8 hex digits)
          // are left out.
          if (value.find_first_of("\r\n") == std::string::npos && str.key.find_first_of("=\r\n") == std::string::npos &&
              !str.key.empty() && IsTable(table.key))
            strs += "StringFileInfo/" + table.key + "/" + str.key + "=" + value + "\n";
          // Siblings start on 4-byte boundaries counted from the buffer's start.
          s = AlignUp(s + str.len, 4);
        }
      } else if (child.key == "VarFileInfo" && table.key == "Translation") {
        for (std::size_t v = 0; v + 4 <= table.valueLen; v += 4) {
          char hex[9];
          // Each 4-byte pair prints as language then code page, the form the Translation line
          // takes.
          std::snprintf(hex, sizeof hex, "%04x%04x", U16(b, table.valueAt + v), U16(b, table.valueAt + v + 2));
          trans += (trans.empty() ? "" : " ") + std::string(hex);
        }
      }
      t = AlignUp(t + table.len, 4);
    }
    c = AlignUp(c + child.len, 4);
  }
  if (!trans.empty()) text += "Translation=" + trans + "\n";
  out = text + strs;
  return true;
}

}  // namespace zkres
