// Shared includes of the program and ShowApiError, the log line for a failing library call.
#pragma once

#include <cstdint>
#include <string>

#include "log/Log.h"

// Turns a library's error number into its own text ("" or null when it has none). Stands in for
// the module whose message table holds a library's error texts.
using ApiErrorTextFn = const char* (*)(int32_t errorCode);

// The calling thread's number as the system shows it (Linux: the kernel's thread id; Windows:
// GetCurrentThreadId). Any thread.
int32_t CurrentThreadNumber();

// Writes one log line (function "ShowApiError", level Info) for a failing library call:
//   with a caller:    "[Thread][<tid>] [<caller>]call <apiName> fail <errorCode>, <text>\n"
//   without a caller: "[Thread][<tid>] call <apiName> fail <errorCode>, <text>\n"
// The text comes from module (empty when module is null or knows no text; at most 259 bytes).
// Any thread may call it.
void ShowApiError(const char* apiName, int32_t errorCode, ApiErrorTextFn module, const char* caller);
