// The single instance on Windows: a named mutex and WM_COPYDATA to the first copy's message-only
// window. Names carry the process id so that parallel test programs never meet.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Window/SingleInstance.h"

namespace {

std::string UniqueName(const std::string& base) { return base + " " + std::to_string(::GetCurrentProcessId()); }

// Titles the first copy received, waited for without a tight deadline.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> titles;

  void Add(const std::string& t) {
    std::lock_guard<std::mutex> lock(mu);
    titles.push_back(t);
    cv.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return titles.size() >= count; });
  }
};

TEST(SingleInstanceOnWindows, SecondCopyIsRefusedAndHandsItsTitleOver) {
  const std::string name = UniqueName("Zorkan Downloader");
  Received received;
  zk::SingleInstance first(name);
  ASSERT_TRUE(first.Acquire());
  ASSERT_TRUE(first.Listen([&](const std::string& t) { received.Add(t); }));
  EXPECT_EQ(first.LockPath(), "Local\\zorkan_down." + name);

  zk::SingleInstance second(name);
  EXPECT_FALSE(second.Acquire()) << "the mutex is taken";
  const std::string title = "Zorkan \xC3\xA9 Setup";
  ASSERT_TRUE(second.SendTitle(title));
  ASSERT_TRUE(second.SendTitle(std::string(10000, 't')));
  ASSERT_TRUE(second.SendTitle(""));
  ASSERT_TRUE(received.WaitFor(3));
  EXPECT_EQ(received.titles[0], title);
  EXPECT_EQ(received.titles[1], std::string(4096, 't')) << "cut at the largest title";
  EXPECT_EQ(received.titles[2], "");

  // Another name is another instance, and has nobody to hand over to.
  zk::SingleInstance other(UniqueName("Other Product"));
  EXPECT_TRUE(other.Acquire());
  EXPECT_FALSE(zk::SingleInstance(UniqueName("Nobody")).SendTitle("x"));
}

// Runs the driver (a later copy in a process of its own) and gives its exit status, -1 when it cannot run.
int RunLaterCopy(const std::string& name, const std::string& title) {
  std::wstring command = L"\"" + std::wstring(ZK_BIN_DIR, ZK_BIN_DIR + std::strlen(ZK_BIN_DIR)) +
                         L"/zk_single_instance_driver.exe\" \"" + std::wstring(name.begin(), name.end()) +
                         L"\" \"" + std::wstring(title.begin(), title.end()) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

TEST(SingleInstanceOnWindows, LaterCopyInAnotherProcessHandsItsTitleOver) {
  const std::string name = UniqueName("Zorkan Cross");
  EXPECT_EQ(RunLaterCopy(name, "nobody yet"), 2) << "with no first copy the driver gets the name";
  Received received;
  zk::SingleInstance first(name);
  ASSERT_TRUE(first.Acquire());
  ASSERT_TRUE(first.Listen([&](const std::string& t) { received.Add(t); }));
  EXPECT_EQ(RunLaterCopy(name, "from another process"), 0);
  ASSERT_TRUE(received.WaitFor(1));
  EXPECT_EQ(received.titles[0], "from another process");
}

TEST(SingleInstanceOnWindows, EndedFirstCopyFreesTheNameAndForeignMessagesAreIgnored) {
  const std::string name = UniqueName("Restarted \\ Product");  // a "\" is no namespace separator
  Received received;
  {
    zk::SingleInstance first(name);
    ASSERT_TRUE(first.Acquire());
    ASSERT_TRUE(first.Listen([&](const std::string& t) { received.Add(t); }));
    EXPECT_EQ(first.LockPath().find('\\', 6), std::string::npos) << first.LockPath();

    // WM_COPYDATA of another kind reaches the window but is not a title.
    HWND window = ::FindWindowExW(HWND_MESSAGE, nullptr, std::wstring(first.SocketPath().begin(),
                                                                      first.SocketPath().end()).c_str(), nullptr);
    ASSERT_NE(window, nullptr);
    char bytes[] = "not ours";
    COPYDATASTRUCT foreign{1, sizeof bytes, bytes};
    EXPECT_EQ(::SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&foreign)), FALSE);
  }
  EXPECT_TRUE(received.titles.empty());
  zk::SingleInstance again(name);
  EXPECT_TRUE(again.Acquire()) << "the first copy's end releases the name";
  EXPECT_FALSE(again.SendTitle("x")) << "its window is gone";
}

}  // namespace
