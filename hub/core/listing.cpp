#include "core/listing.h"

#include <cstdio>

#include "protocol.h"

namespace {

const std::string_view kPageLine = "--PAGE--";
// lampsrv's first header of a page stands over at most 21 units, each
// repeated header over at most 22; a repeat carries the title cut to 34.
const std::size_t kUnitsUnderFirstHeader = kListingUnitsUnderFirstHeader;
const std::size_t kUnitsUnderRepeat = kListingUnitsUnderRepeat;
const std::size_t kRepeatedTitleMax = kListingRepeatedTitleMax;

// A label or code for a log line: printable ASCII as it is, the rest (and
// the backslash and the quote) escaped, so no byte of a house file reaches
// the journal raw.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

// The listing cut into lines at every line feed. A last line without its
// line feed still counts (lampsrv ends every line with one, but a listing
// cut short may lack it); the empty rest after a final line feed does not.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool IsRepeatTitle(std::string_view line, const std::string& title) {
  // lampsrv cuts the title of a repeat to 34 characters; a server that
  // repeats it whole is understood too.
  return line == title ||
         (title.size() > kRepeatedTitleMax &&
          line == std::string_view(title).substr(0, kRepeatedTitleMax));
}

class Parser {
 public:
  explicit Parser(std::string_view text) : lines_(Lines(text)) {}

  Listing Run() {
    SkipToFirstHeader();
    while (at_ < lines_.size()) ReadPage();  // lines_[at_] is a header
    return std::move(listing_);
  }

 private:
  void SkipToFirstHeader() {
    if (at_ >= lines_.size() || lines_[at_] == kPageLine) return;
    Note("listing: left out the text before the first page");
    Fault("it does not begin with a page header");
    while (at_ < lines_.size() && lines_[at_] != kPageLine) ++at_;
  }

  // A header and its title, then the page's entries up to a header that
  // is no repeat of it (or the end).
  void ReadPage() {
    if (at_ + 1 >= lines_.size()) {
      Note("listing: left out a page header without its title");
      Fault("it ends before the title of its last page");
      at_ = lines_.size();
      return;
    }
    Page page{std::string(lines_[at_ + 1]), {}};
    at_ += 2;
    std::size_t under_header = 0;
    std::size_t header_holds = kUnitsUnderFirstHeader;
    while (at_ < lines_.size()) {
      if (lines_[at_] == kPageLine) {
        // A repeat comes exactly where one is due and carries this page's
        // title; any other header begins a new page.
        if (under_header != header_holds || at_ + 1 >= lines_.size() ||
            !IsRepeatTitle(lines_[at_ + 1], page.title)) {
          break;
        }
        at_ += 2;
        under_header = 0;
        header_holds = kUnitsUnderRepeat;
        continue;
      }
      // Every entry counts towards the next repeat, listed or not.
      ++under_header;
      if (!ReadEntry(&page)) break;
    }
    if (page.units.empty()) {
      Note("listing: left out page \"" + Printable(page.title) +
           "\": it has no units");
    } else {
      listing_.pages.push_back(std::move(page));
    }
  }

  // A code line and its label: the unit, or a note when the code is no
  // unit code. False when the listing ends before the label.
  bool ReadEntry(Page* page) {
    std::string_view code = lines_[at_];
    if (at_ + 1 >= lines_.size()) {
      Note("listing: left out \"" + Printable(code) + "\" on page \"" +
           Printable(page->title) + "\": the listing ends before its label");
      Fault("it ends before the label of \"" + Printable(code) +
            "\" on page \"" + Printable(page->title) + "\"");
      at_ += 1;
      return false;
    }
    std::string_view label = lines_[at_ + 1];
    at_ += 2;
    std::optional<UnitCode> unit = ParseUnitCode(code);
    if (!unit) {
      Note("listing: left out \"" + Printable(code) + "\" on page \"" +
           Printable(page->title) + "\": not a unit code");
      return true;
    }
    page->units.push_back({*unit, std::string(label)});
    return true;
  }

  void Note(std::string note) { listing_.notes.push_back(std::move(note)); }
  // The first fault found is the one told.
  void Fault(const std::string& fault) {
    if (listing_.fault.empty()) listing_.fault = fault;
  }

  std::vector<std::string_view> lines_;
  std::size_t at_ = 0;  // the line read next
  Listing listing_;
};

}  // namespace

Listing ParseListing(std::string_view text) {
  if (text == "NOFILE" || text == "NOFILE\n") {
    Listing listing;
    listing.notes.push_back("listing: lampsrv has no house file (NOFILE)");
    return listing;
  }
  Listing listing = Parser(text).Run();
  if (!text.empty() && text.back() != '\n' && listing.fault.empty()) {
    listing.fault = "it ends inside a line";
  }
  return listing;
}
