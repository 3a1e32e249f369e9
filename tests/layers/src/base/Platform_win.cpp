// A fixture for the layer check, never compiled: a platform file may include its platform's headers.
#include <windows.h>

#include "base/TextConvert.h"
