// Conversions between wide text (std::wstring: UTF-32, one code point per element, where wchar_t has
// 32 bits as on Linux; UTF-16 where it has 16 as on Windows) and narrow text.
// Narrow text is UTF-8 everywhere in this program; UTF-16LE appears only in configuration files.
// These are the only conversion routines in the program: every folder goes through them.
#pragma once

#include <cstddef>
#include <string>

namespace zk {

// UTF-8 -> wide. Invalid sequences become U+FFFD; never fails.
std::wstring Utf8ToWide(const std::string& text);
// wide -> UTF-8. Code points that are not valid Unicode scalar values (and in UTF-16 surrogates
// without their partner) become U+FFFD; never fails.
std::string WideToUtf8(const std::wstring& text);

// Strict variants for callers that must know when text does not convert (the log's fatal line).
// Return false and leave `out` unspecified on the first invalid sequence or code point.
bool TryUtf8ToWide(const std::string& text, std::wstring& out);
bool TryWideToUtf8(const std::wstring& text, std::string& out);

// UTF-16LE bytes (optionally starting with the BOM FF FE, which is dropped) -> wide. Surrogate pairs
// are joined; a lone surrogate becomes U+FFFD. An odd trailing byte is ignored.
std::wstring Utf16LeToWide(const void* data, std::size_t bytes);
// wide -> UTF-16LE bytes without BOM.
std::string WideToUtf16Le(const std::wstring& text);

}  // namespace zk
