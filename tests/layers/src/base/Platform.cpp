// A fixture for the layer check, never compiled: a portable file of a layer that builds for both
// platforms must not include a platform's header.
#include <unistd.h>

#include "base/TextConvert.h"
