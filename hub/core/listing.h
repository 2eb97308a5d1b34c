#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unit_code.h"

// lampsrv's page listing, as a LOAD request returns it: for each page a
// "--PAGE--" line and the title, then a code line and a label line per unit.
// A page of more than 21 units repeats its header (the title cut to 34
// characters) before units 22, 44, 66...; such a repeat continues its page.

struct ListedUnit {
  UnitCode code;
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
  // "" or why the text is no whole listing as lampsrv sends one: the reply
  // was cut short or is something else ("it ends before the label of
  // \"A2\" on page \"Hall\""). The pages then hold what could be read, but
  // no unit may be dropped for what such a reply lacks.
  std::string fault;
};

// "NOFILE", an empty text and a text without pages give no pages.
//
// The listing is read by position, since titles, codes and labels may hold
// any byte but the line feed ("--PAGE--" too): a header line, its title,
// then code and label lines until the next header. A header is a repeat,
// and continues its page, only where one is due (after 21 units under the
// first header, 22 under a repeat) and when its title is the page's title,
// whole or cut to 34 characters; so two pages of the same title, the first
// of exactly 21 units, read as one. Every entry counts towards the next
// repeat, listed or not. Left out, each with a note: entries whose code is
// no unit code, a last code without its label line (a listing cut short),
// pages left without units, and text before the first header.
//
// lampsrv ends every line with a line feed, so a text that ends inside a
// line, a header without its title, a code without its label and text
// before the first header each give a `fault`. (A house file whose last
// unit lacks "</unit>" makes lampsrv itself end its listing on a code line;
// that, too, is no listing to trust.)
Listing ParseListing(std::string_view text);
