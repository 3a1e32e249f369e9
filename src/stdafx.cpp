#include "stdafx.h"

#include <cstring>

void ShowApiError(const char* apiName, int32_t errorCode, ApiErrorTextFn module, const char* caller) {
  // A fixed 260-byte text buffer, like the message-table lookup it stands in for.
  char text[260] = {0};
  if (module) {
    const char* found = module(errorCode);
    if (found) std::strncpy(text, found, sizeof(text) - 1);
  }
  int tid = static_cast<int>(CurrentThreadNumber());
  if (!apiName) apiName = "";
  if (caller) {
    LOG_INFO("[Thread][%d] [%s]call %s fail %d, %s\n", tid, caller, apiName, errorCode, text);
  } else {
    LOG_INFO("[Thread][%d] call %s fail %d, %s\n", tid, apiName, errorCode, text);
  }
}
