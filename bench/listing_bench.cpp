// Times building the page listing: from a house file that fills the whole
// 16383-character compacted text, and from one whose listing is the largest.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"

namespace {

std::string Units(int count, const std::string& code,
                  const std::string& label) {
  std::string units;
  for (int i = 0; i < count; ++i) {
    units += "<unit=\"" + code + "\">" + label + "</unit>";
  }
  return units;
}

// Mean microseconds for one compaction and listing of `file`.
double TimeListing(const std::string& file, size_t* listingLength) {
  static CompactedConfig config;
  static char pagesstring[kPageListingSize];
  const int kRounds = 2000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    CompactStart(&config);
    CompactBytes(&config, file.data(), file.size());
    CompactFinish(&config);
    memset(pagesstring, 0, sizeof pagesstring);
    BuildPageListing(config.bigstr, pagesstring);
  }
  std::chrono::duration<double, std::micro> took =
      std::chrono::steady_clock::now() - start;
  *listingLength = strlen(pagesstring);
  return took.count() / kRounds;
}

void Report(const char* name, const std::string& file) {
  size_t listingLength = 0;
  double us = TimeListing(file, &listingLength);
  printf("%-34s file %5zu bytes  listing %4zu chars  %8.2f us\n", name,
         file.size(), listingLength, us);
}

}  // namespace

int main() {
  // 16383 compacted characters: pages of 20 ordinary units.
  std::string page =
      "<page>Living room" + Units(20, "A1", "Floor lamp") + "</page>";
  std::string full = "<House>";
  while (full.size() + page.size() + 8 < kCompactedTextSize - 1) full += page;
  full += "</House>";
  full.resize(kCompactedTextSize - 1, ' ');
  Report("16383-character house file", full);
  // The largest listing: long codes and labels, cut at 6399 characters.
  Report("largest listing (6399 limit)",
         "<House><page>T" +
             Units(40, std::string(100, 'c'), std::string(100, 'l')) +
             "</page></House>");
  return 0;
}
