// Any reply to LOAD, of any bytes, parses without reading out of bounds into
// pages of valid, upper-case unit codes with labels and titles of one line.
// Written out again the way lampsrv lists (repeated headers with the title
// cut to 34 characters before units 22, 44...), the pages read back to the
// same units under the same titles (as far as the listing tells them
// apart).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/listing.h"

namespace {

std::string Render(const Listing& listing) {
  std::string text;
  for (const Page& page : listing.pages) {
    text += "--PAGE--\n" + page.title + "\n";
    std::size_t under_header = 0;
    std::size_t header_holds = 21;
    for (const ListedUnit& unit : page.units) {
      if (under_header == header_holds) {
        text += "--PAGE--\n" + page.title.substr(0, 34) + "\n";
        under_header = 0;
        header_holds = 22;
      }
      text += unit.code.Text() + "\n" + unit.label + "\n";
      ++under_header;
    }
  }
  return text;
}

// Every unit with its page's title cut to 34 characters: unchanged when a
// page of exactly 21 (43, 65...) units and the next one, of the same title
// or of the first's title cut to 34, read back as one.
std::vector<std::tuple<std::string, std::string, std::string>> Flat(
    const Listing& listing) {
  std::vector<std::tuple<std::string, std::string, std::string>> flat;
  for (const Page& page : listing.pages) {
    for (const ListedUnit& unit : page.units) {
      flat.emplace_back(page.title.substr(0, 34), unit.code.Text(), unit.label);
    }
  }
  return flat;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Listing listing = ParseListing(text);
  for (const Page& page : listing.pages) {
    if (page.units.empty()) abort();
    if (page.title.find('\n') != std::string::npos) abort();
    for (const ListedUnit& unit : page.units) {
      // A code that reads back as itself: house A-P in upper case, 1-16.
      if (ParseUnitCode(unit.code.Text()) != unit.code) abort();
      if (unit.label.find('\n') != std::string::npos) abort();
    }
  }
  Listing again = ParseListing(Render(listing));
  if (Flat(again) != Flat(listing)) abort();
  if (!again.notes.empty()) abort();
  return 0;
}
