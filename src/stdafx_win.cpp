/*
 * Windows CurrentThreadNumber: the calling thread's id from GetCurrentThreadId, cast to int32_t.
 */
#include "stdafx.h"

#include <windows.h>

int32_t CurrentThreadNumber() { return static_cast<int32_t>(GetCurrentThreadId()); }
