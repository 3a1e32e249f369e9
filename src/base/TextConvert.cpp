/*
 * Converts text between UTF-8, wide strings and UTF-16LE bytes by decoding the input into Unicode
 * scalar values one at a time and encoding each one again. The decode helpers advance a
 * caller-owned index and report whether the value is valid. The append helpers encode one value.
 * Each public function loops decode then append: the Try variants stop at the first failure, and
 * the others substitute U+FFFD. kWideIsUtf16 selects, at compile time, whether wide text is read
 * and written as surrogate pairs.
 */
#include "base/TextConvert.h"

namespace zk {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalar(char32_t c) { return c < 0x110000 && (c < 0xD800 || c > 0xDFFF); }

// c must not exceed 0x10FFFF, which holds because callers pass only values that passed IsScalar,
// or kReplacement. Example: U+00E9 gives 0xC0|0x03 = C3, then 0x80|0x29 = A9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at text[i]; advances i. Returns false for an invalid sequence
// (overlong forms, surrogates and values past U+10FFFF included), advancing past one byte.
bool DecodeUtf8(const std::string& text, std::size_t& i, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  int extra;
  char32_t min;
  if (b0 < 0x80) {
    c = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1; c = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2; c = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    // Lead bytes F5 to F7 also land here; the values they build exceed 0x10FFFF, so IsScalar
    // rejects them at the end.
    extra = 3; c = b0 & 0x07; min = 0x10000;
  } else {
    ++i;
    return false;
  }
  // The last continuation byte sits at i + extra, so that index must be below the size for the
  // whole sequence to fit.
  if (i + extra >= text.size()) {
    ++i;
    return false;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the offending byte is read again as the start of the
      // next sequence.
      ++i;
      return false;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // A well-formed but overlong, surrogate or out-of-range sequence is consumed whole before the
  // range check, so the lenient conversion emits a single U+FFFD for it. Example: C0 80 builds 0,
  // which is below min 0x80, and both bytes are passed.
  i += extra + 1;
  return c >= min && IsScalar(c);
}

// Wide text holds UTF-32 where wchar_t has 32 bits (Linux) and UTF-16 where it has 16 (Windows).
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

void AppendWide(std::wstring& out, char32_t c) {
  if (kWideIsUtf16 && c >= 0x10000) {
    // Example: U+1F600 minus 0x10000 is 0xF600, giving D800+0x3D = D83D and DC00+0x200 = DE00.
    c -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<wchar_t>(c));
  }
}

// Decodes one code point of wide text at text[i]; advances i. False for a value that is not a Unicode
// scalar value (in UTF-16: a surrogate without its partner), advancing past one element.
bool DecodeWide(const std::wstring& text, std::size_t& i, char32_t& c) {
  c = static_cast<char32_t>(text[i++]);
  if (kWideIsUtf16) {
    c &= 0xFFFF;
    // A high surrogate joins only with a low one that follows it directly. Otherwise it stays a
    // surrogate value and fails IsScalar, and the next element is left for the next call.
    if (c >= 0xD800 && c <= 0xDBFF && i < text.size()) {
      const auto lo = static_cast<char32_t>(text[i]) & 0xFFFF;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        ++i;
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      }
    }
  }
  return IsScalar(c);
}

}  // namespace

bool TryUtf8ToWide(const std::string& text, std::wstring& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    if (!DecodeUtf8(text, i, c)) return false;
    AppendWide(out, c);
  }
  return true;
}

std::wstring Utf8ToWide(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    AppendWide(out, DecodeUtf8(text, i, c) ? c : kReplacement);
  }
  return out;
}

bool TryWideToUtf8(const std::wstring& text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    if (!DecodeWide(text, i, c)) return false;
    AppendUtf8(out, c);
  }
  return true;
}

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    AppendUtf8(out, DecodeWide(text, i, c) ? c : kReplacement);
  }
  return out;
}

std::wstring Utf16LeToWide(const void* data, std::size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t units = bytes / 2;
  std::size_t i = 0;
  // The units > 0 test guarantees that p[1] exists; a BOM is dropped by starting at unit 1.
  if (units > 0 && p[0] == 0xFF && p[1] == 0xFE) i = 1;
  std::wstring out;
  out.reserve(units);
  auto unit = [p](std::size_t k) { return static_cast<char32_t>(p[2 * k] | (p[2 * k + 1] << 8)); };
  while (i < units) {
    char32_t u = unit(i++);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i < units) {
        char32_t lo = unit(i);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          ++i;
          AppendWide(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          continue;
        }
      }
      // A high surrogate with no low partner becomes U+FFFD, and the unit after it is decoded on
      // its own.
      out.push_back(static_cast<wchar_t>(kReplacement));
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(kReplacement));
    } else {
      out.push_back(static_cast<wchar_t>(u));
    }
  }
  return out;
}

std::string WideToUtf16Le(const std::wstring& text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto put = [&out](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    // Replacing invalid values first means each put receives at most 0xFFFF.
    if (!DecodeWide(text, i, c)) c = kReplacement;
    if (c >= 0x10000) {
      c -= 0x10000;
      put(0xD800 + (c >> 10));
      put(0xDC00 + (c & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

}  // namespace zk
