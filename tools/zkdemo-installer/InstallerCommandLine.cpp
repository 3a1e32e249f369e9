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

// One argument by the C runtime's rules, from `i` (moved past it): quotes group blanks, 2n
// backslashes before a quote stand for n, 2n+1 for n and a literal quote, other backslashes for
// themselves.
std::wstring ReadRuntimeArgument(const std::wstring& text, std::size_t& i) {
  std::wstring arg;
  bool quoted = false;
  while (i < text.size() && (quoted || !IsBlank(text[i]))) {
    if (text[i] == L'\\') {
      std::size_t count = 0;
      while (i < text.size() && text[i] == L'\\') ++count, ++i;
      if (i < text.size() && text[i] == L'"') {
        arg.append(count / 2, L'\\');
        if (count % 2) arg.push_back(L'"'), ++i;
      } else {
        arg.append(count, L'\\');
      }
      continue;
    }
    if (text[i] == L'"') {
      quoted = !quoted;
      ++i;
      continue;
    }
    arg.push_back(text[i++]);
  }
  return arg;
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
    std::wstring name, value;
    bool hasValue = false;
    if (text[i] == L'"') {
      // The whole argument quoted: the C runtime's rules.
      const std::wstring arg = ReadRuntimeArgument(text, i);
      const std::size_t eq = arg.find(L'=');
      name = arg.substr(0, eq);
      hasValue = eq != std::wstring::npos;
      if (hasValue) value = arg.substr(eq + 1);
    }
    // Otherwise one token as the stub writes it: a quoted value runs to its closing quote, blanks
    // and a backslash before that quote included.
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
