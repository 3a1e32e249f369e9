/*
 * Reads INI text the way the profile functions do. ReadText loads and decodes the whole file, and
 * FindSection walks it line by line, collecting the lines of the first matching section.
 * ReadIniSection rebuilds the zero-separated section buffer with its 4096-character cut and splits
 * it into the map. ReadIniValue picks one key, strips matching quotes and cuts the value to 255
 * characters.
 */
#include "common/IniFile.h"

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/TextConvert.h"

namespace {

// 16 << 20 bytes is 16 MiB; a larger file reads as no text, like an empty one.
constexpr std::streamoff kMaxIniFileBytes = 16 << 20;

struct IniLine {
  std::wstring key;
  std::wstring value;
  bool hasValue = false;
};

struct IniSection {
  std::wstring name;
  std::vector<IniLine> lines;
};

// Vertical tab and form feed count as blanks too; CR and LF never reach Trim because lines are
// split on them first.
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\v' || c == L'\f'; }

std::wstring Trim(const std::wstring& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Lengths must match first; each character pair is then compared after towlower, whose result
// depends on the current C locale.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  }
  return true;
}

std::wstring ReadText(const std::wstring& file) {
  // A UTF-8 path on every platform (on Windows it opens through the wide-character interface).
  std::ifstream in(std::filesystem::u8path(zk::WideToUtf8(file)), std::ios::binary);
  // An unopenable file, a failed read, an empty file and one over the limit all give empty text,
  // which FindSection treats as a file without sections.
  if (!in) return std::wstring();
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size <= 0 || size > kMaxIniFileBytes) return std::wstring();
  in.seekg(0, std::ios::beg);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(&bytes[0], size)) return std::wstring();
  // Only the FF FE mark selects UTF-16LE; the whole byte string, mark included, is handed to the
  // converter.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    return zk::Utf16LeToWide(bytes.data(), bytes.size());
  }
  // compare on fewer than three bytes is simply unequal, so a one- or two-byte file is left as it
  // is.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  return zk::Utf8ToWide(bytes);
}

// The first section named `section`, or false when the file has none.
bool FindSection(const std::wstring& file, const std::wstring& section, IniSection& out) {
  // Lines before the first header and lines of other sections are skipped; the walk stops at the
  // first header after the match, so a repeated section name is never read.
  const std::wstring text = ReadText(file);
  bool inside = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find_first_of(L"\r\n", pos);
    if (eol == std::wstring::npos) eol = text.size();
    std::wstring line = Trim(text.substr(pos, eol - pos));
    // Splitting on either CR or LF makes a CR LF pair yield an empty line between them, which the
    // empty-line check drops.
    pos = eol + 1;
    if (line.empty() || line[0] == L';') continue;
    if (line[0] == L'[') {
      if (inside) return true;  // the next section ends ours
      std::size_t close = line.find(L']');
      // A header without ']' takes the rest of the line as its name; "[ Main ]" gives the name
      // "Main".
      std::wstring name = Trim(line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
      if (EqualNoCase(name, section)) {
        inside = true;
        out.name = name;
      }
      continue;
    }
    if (!inside) continue;
    IniLine entry;
    std::size_t eq = line.find(L'=');
    // A line without '=' is kept as a bare key; hasValue keeps it apart from "key=" with an empty
    // value when the buffer is rebuilt.
    if (eq == std::wstring::npos) {
      entry.key = line;
    } else {
      entry.key = Trim(line.substr(0, eq));
      entry.value = Trim(line.substr(eq + 1));
      entry.hasValue = true;
    }
    out.lines.push_back(std::move(entry));
  }
  return inside;
}

}  // namespace

bool ReadIniSection(const std::wstring& file, const std::wstring& section,
                    std::map<std::wstring, std::wstring>& values) {
  IniSection found;
  // A missing file or section leaves `values` untouched and still reports success.
  if (!FindSection(file, section, found)) return true;
  // Lay the lines out as the profile function does: each line followed by a zero, the whole list by
  // a second zero, in a buffer of kIniSectionChars. A longer list is cut two characters before the
  // end of the buffer.
  std::wstring buffer;
  for (const IniLine& l : found.lines) {
    buffer += l.key;
    if (l.hasValue) buffer += L'=' + l.value;
    buffer += L'\0';
  }
  // Example: lines totalling 5000 characters are cut to 4094, and the two zeros below make 4096;
  // the line at the cut loses its tail, and the first added zero ends it.
  if (buffer.size() + 1 > kIniSectionChars) buffer.resize(kIniSectionChars - 2);
  buffer += L'\0';
  buffer += L'\0';

  std::size_t pos = 0;
  while (pos < buffer.size()) {
    std::size_t end = buffer.find(L'\0', pos);
    if (end == pos) break;  // the empty line that ends the list
    std::wstring line = buffer.substr(pos, end - pos);
    pos = end + 1;
    // operator[] adds or overwrites, so a key repeated in the section ends up with its last value.
    std::size_t eq = line.find(L'=');
    if (eq == std::wstring::npos) {
      values[line] = std::wstring();
    } else {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return true;
}

std::wstring ReadIniValue(const std::wstring& file, const std::wstring& section, const std::wstring& key) {
  IniSection found;
  if (!FindSection(file, section, found)) return std::wstring();
  for (const IniLine& l : found.lines) {
    if (!EqualNoCase(l.key, key)) continue;
    std::wstring value = l.value;
    // Quotes come off only when both ends hold the same quote character: 'abc' becomes abc, while
    // 'abc" is kept as written.
    if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The cut follows the quote removal, so up to 255 characters of the unquoted value are
    // returned.
    if (value.size() > kIniValueChars - 1) value.resize(kIniValueChars - 1);
    return value;
  }
  return std::wstring();
}
