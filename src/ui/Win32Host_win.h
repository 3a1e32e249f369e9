// The system side of the Win32 host, shared by its files (Win32Host_win.cpp: window and loop;
// Win32Dialogs_win.cpp: message boxes and the folder chooser; Win32Accessible_win.cpp: MSAA).
// Window thread only.
#pragma once

#include <windows.h>
// The host's member of that name, not the system's macro (the system call is spelled MessageBoxW).
#undef MessageBox

#include <memory>
#include <string>

#include "ui/Win32Host.h"

struct ID2D1HwndRenderTarget;

namespace zk {
namespace ui {

class WinAccessibleTree;

// UTF-8 <-> UTF-16 for the system calls (invalid UTF-8 becomes U+FFFD, never an error).
std::wstring Utf16Of(const std::string& utf8);
std::string Utf8Of(const wchar_t* utf16);

struct Win32Host::Native {
  HWND hwnd = nullptr;       // the skin's window
  HWND queueWnd = nullptr;   // message-only: queued calls and timers
  ID2D1HwndRenderTarget* target = nullptr;
  double scale = 1.0;        // device pixels per logical pixel
  HICON icons[2] = {nullptr, nullptr};  // from SetIcon: big, small (ours to destroy)
  bool comInitialised = false;
  bool trackingLeave = false;
  wchar_t highSurrogate = 0;  // the first half of a character that WM_CHAR sends in two
  std::shared_ptr<WinAccessibleTree> accessible;

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK QueueProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
};

// --- accessibility (Win32Accessible_win.cpp)

// The controls of `skin` as IAccessible objects below the client area of `hwnd`. `scale` is read on
// every location query. The host answers WM_GETOBJECT with AccessibleGetObject and tells changes
// with AccessibleChanged (the objects are compared and the differences announced with WinEvents on
// the next queued call of `host`).
std::shared_ptr<WinAccessibleTree> NewWinAccessibleTree(SkinWindow& skin, IWindowHost& host, HWND hwnd,
                                                        const double* scale);
LRESULT AccessibleGetObject(WinAccessibleTree& tree, WPARAM wp, LPARAM lp);
void AccessibleChanged(const std::shared_ptr<WinAccessibleTree>& tree);
// The window goes away: every object handed out answers "disconnected" from now on.
void AccessibleDetach(WinAccessibleTree& tree);

}  // namespace ui
}  // namespace zk
