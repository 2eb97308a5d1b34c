#include "base/version.h"

#ifndef LAMPSRV_VERSION
#define LAMPSRV_VERSION "1.0.0"
#endif

const char kHubVersion[] = "lampsrv-hub " LAMPSRV_VERSION;
