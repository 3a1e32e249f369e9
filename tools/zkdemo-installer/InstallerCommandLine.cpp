#include "InstallerCommandLine.h"

#include <cstddef>

namespace zk::demo {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

wchar_t Lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool SameName(const std::wstring& a, const wchar_t* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return i == a.size() && !b[i];
}

// Index just past the program name at the start of `text`.
std::size_t SkipProgramName(const std::wstring& text) {
  if (text.empty() || IsBlank(text[0])) return 0;
  std::size_t i = 0;
  if (text[0] == L'"') {
    std::size_t close = text.find(L'"', 1);
    return close == std::wstring::npos ? text.size() : close + 1;
  }
  while (i < text.size() && !IsBlank(text[i])) ++i;
  return i;
}

}  // namespace

std::wstring ArgumentsOf(const std::wstring& text) {
  std::size_t i = SkipProgramName(text);
  while (i < text.size() && IsBlank(text[i])) ++i;
  return text.substr(i);
}

InstallerCommandLine ParseInstallerCommandLine(const std::wstring& text) {
  InstallerCommandLine out;
  std::size_t i = SkipProgramName(text);
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i == text.size()) break;
    const std::size_t start = i;
    // One token: a quoted stretch runs to its closing quote, blanks inside included.
    std::wstring name, value;
    bool hasValue = false;
    while (i < text.size() && !IsBlank(text[i])) {
      if (!hasValue && text[i] == L'=') {
        hasValue = true;
        ++i;
        continue;
      }
      if (hasValue && text[i] == L'"') {
        std::size_t close = text.find(L'"', i + 1);
        if (close == std::wstring::npos) close = text.size();
        value.append(text, i + 1, close - i - 1);
        i = close < text.size() ? close + 1 : close;
        continue;
      }
      (hasValue ? value : name).push_back(text[i]);
      ++i;
    }
    const std::wstring token = text.substr(start, i - start);
    if (name.size() < 2 || name[0] != L'/') {
      out.unknown.push_back(token);
      continue;
    }
    const std::wstring bare = name.substr(1);
    if (hasValue && SameName(bare, L"path")) {
      out.folder = value;
    } else if (hasValue && SameName(bare, L"progress")) {
      out.progress = value;
    } else if (!hasValue && SameName(bare, L"worker")) {
      out.worker = true;
    } else if (hasValue || !(SameName(bare, L"verysilent") || SameName(bare, L"zorkan_down") ||
                             SameName(bare, L"wait_run"))) {
      out.unknown.push_back(token);
    }
  }
  return out;
}

bool IsAbsoluteWindowsPath(const std::wstring& path) {
  auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && sep(path[2]))
    return true;
  // A share: "\\server\..." with a server name.
  return path.size() >= 3 && sep(path[0]) && sep(path[1]) && !sep(path[2]);
}

std::wstring JoinWindowsPath(const std::wstring& folder, const std::wstring& rest) {
  std::wstring out = folder;
  while (!out.empty() && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
  std::size_t from = 0;
  while (from < rest.size() && (rest[from] == L'\\' || rest[from] == L'/')) ++from;
  return out + L"\\" + rest.substr(from);
}

}  // namespace zk::demo
