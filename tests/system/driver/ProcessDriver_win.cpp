// A small program the Windows process tests start under other names:
//   sleep MS               waits MS milliseconds, exit code 0
//   exit CODE              exit code CODE
//   args FILE ARG...       writes every argument it was given (as the C runtime split its command
//                          line), each ended by a zero byte, UTF-8, to FILE
//   helper FILE PROGRAM MS starts PROGRAM ("sleep MS") and writes its pid to FILE; then, with
//                          "helper", exits at once, with "helper-wait", waits MS milliseconds
//   /verysilent ...        as an installer: writes its arguments as "args" does to the file of its
//                          "/progress=" argument
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.pop_back();
  return out;
}

bool WriteTo(const wchar_t* path, const std::string& data) {
  FILE* f = _wfopen(path, L"wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wcscmp(argv[1], L"sleep") == 0) {
    Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return 0;
  }
  if (argc >= 3 && std::wcscmp(argv[1], L"exit") == 0) return _wtoi(argv[2]);
  if (argc >= 3 && std::wcscmp(argv[1], L"args") == 0) {
    std::string all;
    for (int i = 0; i < argc; ++i) all += Utf8(argv[i]) + '\0';
    return WriteTo(argv[2], all) ? 0 : 2;
  }
  if (argc >= 2 && std::wcscmp(argv[1], L"/verysilent") == 0) {
    std::string all;
    const wchar_t* progress = nullptr;
    for (int i = 0; i < argc; ++i) {
      all += Utf8(argv[i]) + '\0';
      if (std::wcsncmp(argv[i], L"/progress=", 10) == 0) progress = argv[i] + 10;
    }
    return progress && WriteTo(progress, all) ? 0 : 2;
  }
  if (argc >= 5 && (std::wcscmp(argv[1], L"helper") == 0 || std::wcscmp(argv[1], L"helper-wait") == 0)) {
    std::wstring line = L"helper sleep " + std::wstring(argv[4]);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(argv[3], &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return 3;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    if (!WriteTo(argv[2], std::to_string(info.dwProcessId))) return 2;
    if (std::wcscmp(argv[1], L"helper-wait") == 0) Sleep(static_cast<DWORD>(_wtoi(argv[4])));
    return 0;
  }
  return 100;
}
