#pragma once

#include <cstddef>

#include "protocol.h"

// The house file lampsrv.xml and the page listing made from it: for each
// page "--PAGE--", its title, then a code line and a label line per unit.

// kPageListingSize (protocol.h) is the caller's buffer: 6399 characters.
const int kCompactedTextSize = 16384;  // 16383 characters and the NUL

// Reads lampsrv.xml in the working directory into `pagesstring`, a zeroed
// buffer of kPageListingSize bytes, printing its console lines. The listing
// is "NOFILE" when the file cannot be opened.
void readconfig(char* pagesstring);

// The house file as it is read: every tab, line feed and space dropped, every
// underscore made a space, CR LF read as LF, and a Ctrl-Z ending the file.
// A file longer than the buffer holds is cut there (readconfig says so).
struct CompactedConfig {
  char bigstr[kCompactedTextSize];
  int bigcount;    // characters stored
  bool pendingCr;  // a CR whose next byte decides whether it is kept
  bool ended;      // a Ctrl-Z has been read
  int line;        // the file's line being read, from 1
  int cutLine;     // 0, or the line of the first character left out
};

void CompactStart(CompactedConfig* config);
void CompactBytes(CompactedConfig* config, const char* bytes, size_t size);
// Stores a CR left at the very end and ends the text with a NUL.
void CompactFinish(CompactedConfig* config);

// Builds the page listing from compacted text `bigstr` into `pagesstring`
// (kPageListingSize bytes, zeroed), printing "%s not found" for missing tags.
void BuildPageListing(const char* bigstr, char* pagesstring);
