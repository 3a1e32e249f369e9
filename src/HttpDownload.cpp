#include "HttpDownload.h"
