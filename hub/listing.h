#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// lampsrv's page listing, as a LOAD request returns it: for each page a
// "--PAGE--" line and the title, then a code line and a label line per unit.
// A page of more than 21 units repeats its header (the title cut to 34
// characters) before units 22, 44, 66...; such a repeat continues its page.

// A unit address: house letter 'A'-'P' and unit 1-16.
struct UnitCode {
  char house;
  int unit;
  bool operator==(const UnitCode& other) const {
    return house == other.house && unit == other.unit;
  }
};

// "A1", "p16" (either case) to a code; anything else, such as "A0", "A17",
// "Q1", "A01", "A1ON" or "", gives nothing.
std::optional<UnitCode> ParseUnitCode(std::string_view text);
// "A1": the house in upper case.
std::string UnitCodeText(UnitCode code);

struct ListedUnit {
  std::string code;  // upper case, "A1"
  std::string label;
};

struct Page {
  std::string title;
  std::vector<ListedUnit> units;
};

struct Listing {
  std::vector<Page> pages;  // in listing order, repeats merged
  // One line for each thing left out, for the log: a code that is no unit
  // ("listing: left out \"XYZ\" on page \"Porch\": not a unit code"), a
  // truncated last unit.
  std::vector<std::string> notes;
};

// "NOFILE", an empty text and a text without pages give no pages.
Listing ParseListing(std::string_view text);
