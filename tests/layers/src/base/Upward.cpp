// A fixture for the layer check, never compiled: the lowest layer including one above it must fail.
#include "base/TextConvert.h"
#include "log/Log.h"
