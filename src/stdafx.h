// Shared includes of the program and ShowApiError, the log line for a failing library call.
#pragma once

#include <cstdint>
#include <string>

#include "log/Log.h"
