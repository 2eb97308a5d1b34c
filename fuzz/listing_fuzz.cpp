// Any house file, of any bytes, gives a listing of at most 6399 characters
// and never reads or writes out of bounds.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CompactedConfig config;
  CompactStart(&config);
  CompactBytes(&config, reinterpret_cast<const char*>(data), size);
  CompactFinish(&config);
  static char pagesstring[kPageListingSize];
  memset(pagesstring, 0, sizeof pagesstring);
  BuildPageListing(config.bigstr, pagesstring);
  size_t length = strnlen(pagesstring, sizeof pagesstring);
  if (length >= sizeof pagesstring) abort();
  if (length > 0 && pagesstring[length - 1] != '\n') abort();
  return 0;
}
