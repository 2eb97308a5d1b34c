#include "config.h"

#include <cstdio>
#include <cstring>

static const char fname[] = "lampsrv.xml";

static const char housestr[] = "<House>";
static const char houseendstr[] = "</House>";
static const char pagestr[] = "<page>";
static const char pageendstr[] = "</page>";
static const char unitstr[] = "<unit";
static const char unitcodestr[] = "unit=\"";
static const char unitcodeendstr[] = "\">";
static const char unitendstr[] = "</unit>";

// Lengths of the tags that the reader steps over.
static const int kHouseTagLength = sizeof housestr - 1;
static const int kPageTagLength = sizeof pagestr - 1;
static const int kPageEndTagLength = sizeof pageendstr - 1;
static const int kUnitCodeTagLength = sizeof unitcodestr - 1;
static const int kCodeEndTagLength = sizeof unitcodeendstr - 1;

static const char kPageHeader[] = "--PAGE--\n";
// The page header is repeated before units 22, 44, 66 ... (protocol.h).
static const int kRepeatHeaderAt = kListingRepeatHeaderAt;
static const int kRepeatedTitleMax = kListingRepeatedTitleMax;

// ---- Reading and compaction ----

void CompactStart(CompactedConfig* config) {
  config->bigcount = 0;
  config->pendingCr = false;
  config->ended = false;
  config->line = 1;
  config->cutLine = 0;
}

static void Store(CompactedConfig* config, char c) {
  if (config->bigcount < kCompactedTextSize - 1) {
    config->bigstr[config->bigcount++] = c;
  } else if (config->cutLine == 0) {
    config->cutLine = config->line;
  }
}

void CompactBytes(CompactedConfig* config, const char* bytes, size_t size) {
  for (size_t i = 0; i < size && !config->ended; ++i) {
    char c = bytes[i];
    if (config->pendingCr) {
      config->pendingCr = false;
      if (c != '\n') Store(config, '\r');  // a lone CR stays
    }
    switch (c) {
      case '\x1A':  // Ctrl-Z: end of a DOS text file
        config->ended = true;
        break;
      case '\r':
        config->pendingCr = true;
        break;
      case '\n':
        ++config->line;
        break;
      case '\t':
      case ' ':
        break;
      case '_':
        Store(config, ' ');
        break;
      default:
        Store(config, c);
    }
  }
}

void CompactFinish(CompactedConfig* config) {
  if (config->pendingCr) Store(config, '\r');
  config->pendingCr = false;
  config->bigstr[config->bigcount] = '\0';
}

static bool ReadCompacted(FILE* file, CompactedConfig* config) {
  CompactStart(config);
  char chunk[4096];
  size_t got;
  while (!config->ended && (got = fread(chunk, 1, sizeof chunk, file)) > 0) {
    CompactBytes(config, chunk, got);
  }
  CompactFinish(config);
  return ferror(file) == 0;
}

void readconfig(char* pagesstring) {
  printf("file=%s\n\n", fname);
  // Binary mode: the CR LF and Ctrl-Z rules are applied the same way on
  // every platform by the compaction.
  FILE* file = fopen(fname, "rb");
  if (file == nullptr) {
    printf("/nNo config file:%s\n", fname);
    strcpy(pagesstring, "NOFILE");
    return;
  }
  CompactedConfig config;
  ReadCompacted(file, &config);
  fclose(file);
  if (config.cutLine != 0) {
    // Cut, the file most often loses its "</House>" and lists nothing: the
    // reason is said first, with the line where reading stopped.
    printf(
        "%s is too long: lampsrv reads its first %d characters (not counting "
        "spaces, tabs and line ends), and cuts it in line %d\n",
        fname, kCompactedTextSize - 1, config.cutLine);
  }
  BuildPageListing(config.bigstr, pagesstring);
}

// ---- The page listing ----

static const int kNotFound = -1;

// Offset of the first `tag` at or after `from`, or kNotFound.
static int Find(const char* text, int from, const char* tag) {
  const char* found = strstr(text + from, tag);
  return found == nullptr ? kNotFound : static_cast<int>(found - text);
}

static int Length(int from, int to) { return to > from ? to - from : 0; }

// The listing being written. It never holds more than its 6399 characters:
// what does not fit as a whole is not begun.
struct Listing {
  char* text;
  int pagesstringcnt;
};

static bool Fits(const Listing& listing, int characters) {
  return listing.pagesstringcnt + characters <= kPageListingSize - 1;
}

static void AppendLine(Listing* listing, const char* bytes, int count) {
  memcpy(listing->text + listing->pagesstringcnt, bytes, count);
  listing->pagesstringcnt += count;
  listing->text[listing->pagesstringcnt++] = '\n';
}

static int HeaderLength(int titleLength) {
  return static_cast<int>(sizeof kPageHeader - 1) + titleLength + 1;
}

static void AppendHeader(Listing* listing, const char* title, int titleLength) {
  AppendLine(listing, kPageHeader, static_cast<int>(sizeof kPageHeader - 2));
  AppendLine(listing, title, titleLength);
}

// One page, from `pageStart` (its "<page>") to `pageEnd` (its "</page>").
// False when the listing is to end here: it is full, or a unit has no end.
static bool ListPage(const char* bigstr, int pageStart, int pageEnd,
                     Listing* listing) {
  int firstUnit = Find(bigstr, pageStart, unitcodestr);
  int unitTag = Find(bigstr, pageStart, unitstr);
  // A page with no unit of its own is left out, rather than given a title
  // that runs on into the next page.
  if (unitTag == kNotFound || unitTag >= pageEnd || firstUnit == kNotFound ||
      firstUnit >= pageEnd) {
    return true;
  }
  // The title ends where the "<" before the first "unit=\"" begins.
  const char* title = bigstr + pageStart + kPageTagLength;
  int titleLength = Length(pageStart + kPageTagLength, firstUnit - 1);
  if (!Fits(*listing, HeaderLength(titleLength))) return false;
  AppendHeader(listing, title, titleLength);
  char temppagetitle[kRepeatedTitleMax + 1] = {};
  int repeatedLength =
      titleLength < kRepeatedTitleMax ? titleLength : kRepeatedTitleMax;
  memcpy(temppagetitle, title, repeatedLength);

  if (Find(bigstr, pageStart, unitendstr) == kNotFound) return true;
  int linecount = 0;
  for (int unitptr = firstUnit; unitptr < pageEnd;) {
    bool repeatHeader = ++linecount == kRepeatHeaderAt;
    int codeEnd = Find(bigstr, unitptr, unitcodeendstr);
    if (codeEnd == kNotFound) return false;  // no code end: reading stops
    int codeStart = unitptr + kUnitCodeTagLength;
    int codeLength = Length(codeStart, codeEnd);
    int unitEnd = Find(bigstr, unitptr, unitendstr);
    int labelStart =
        (codeEnd > codeStart ? codeEnd : codeStart) + kCodeEndTagLength;
    int labelLength = unitEnd == kNotFound ? 0 : Length(labelStart, unitEnd);
    int need = codeLength + 1 + (unitEnd == kNotFound ? 0 : labelLength + 1) +
               (repeatHeader ? HeaderLength(repeatedLength) : 0);
    if (!Fits(*listing, need)) return false;
    if (repeatHeader) {
      AppendHeader(listing, temppagetitle, repeatedLength);
      linecount = 0;
    }
    AppendLine(listing, bigstr + codeStart, codeLength);
    // Without its "</unit>" the unit ends the listing at its code line.
    if (unitEnd == kNotFound) return false;
    AppendLine(listing, bigstr + labelStart, labelLength);
    // The next unit is not searched for: it begins right after "</unit>"
    // and the "<" of its own opening.
    unitptr = unitEnd + static_cast<int>(sizeof unitendstr - 1) + 1;
  }
  return true;
}

void BuildPageListing(const char* bigstr, char* pagesstring) {
  int house = Find(bigstr, 0, housestr);
  if (house == kNotFound) {
    printf("%s not found\n", housestr);
    return;
  }
  if (Find(bigstr, 0, houseendstr) == kNotFound) {
    printf("%s not found\n", houseendstr);
    return;
  }
  Listing listing = {pagesstring, 0};
  int pagescount = 0;
  for (int pageptr = house + kHouseTagLength;; ++pagescount) {
    int pageStart = Find(bigstr, pageptr, pagestr);
    if (pageStart == kNotFound) {
      if (pagescount == 0) printf("%s not found\n", pagestr);
      break;
    }
    int pageEnd = Find(bigstr, pageStart, pageendstr);
    if (pageEnd == kNotFound) {
      printf("%s not found\n", pageendstr);
      break;
    }
    if (!ListPage(bigstr, pageStart, pageEnd, &listing)) break;
    pageptr = pageEnd + kPageEndTagLength;
  }
  pagesstring[listing.pagesstringcnt] = '\0';
}
