/*
 * Creates one HTTP client on the heap for the requested type (Socket, WinInet or WinHttp); any
 * other type, or a null out, returns false, and an unknown type also sets *out to null.
 */
#include "tool/http/HttpSocket.h"
#include "tool/http/IHttpBase.h"
#include "tool/http/WinHttp.h"
#include "tool/http/WininetHttp.h"

bool CreateHttpInstance(IHttpBase** out, int32_t type) {
  if (!out) return false;
  switch (type) {
    case Socket:
      *out = new CHttpSocket();
      return true;
    case WinInet:
      *out = new CWininetHttp();
      return true;
    case WinHttp:
      *out = new CWinHttp();
      return true;
    default:
      *out = nullptr;
      return false;
  }
}
