#include "core/listing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config.h"

namespace {

// What lampsrv itself lists for a house file of these bytes.
std::string LampsrvListing(const std::string& house_file) {
  static CompactedConfig config;
  CompactStart(&config);
  CompactBytes(&config, house_file.data(), house_file.size());
  CompactFinish(&config);
  static char pagesstring[kPageListingSize];
  std::memset(pagesstring, 0, sizeof pagesstring);
  testing::internal::CaptureStdout();
  BuildPageListing(config.bigstr, pagesstring);
  testing::internal::GetCapturedStdout();
  return pagesstring;
}

// A unit code of house `house`, cycling through units 1-16.
std::string Code(char house, int i) {
  return std::string(1, house) + std::to_string(i % 16 + 1);
}

struct HouseUnit {
  std::string code;  // as written in the house file
  std::string label;
};

std::string PageXml(const std::string& title,
                    const std::vector<HouseUnit>& units) {
  std::string xml = "<page>" + title;
  for (const HouseUnit& unit : units) {
    xml += "<unit=\"" + unit.code + "\">" + unit.label + "</unit>";
  }
  return xml + "</page>";
}

std::vector<HouseUnit> NumberedUnits(char house, int count) {
  std::vector<HouseUnit> units;
  for (int i = 0; i < count; ++i) {
    units.push_back({Code(house, i), "lamp" + std::to_string(i)});
  }
  return units;
}

std::vector<std::string> Codes(const Page& page) {
  std::vector<std::string> codes;
  for (const ListedUnit& unit : page.units) codes.push_back(unit.code.Text());
  return codes;
}

TEST(ParseUnitCode, TakesHouseAToPAndUnit1To16InEitherCase) {
  struct Case {
    const char* text;
    bool unit;
    char house;
    int number;
  } cases[] = {
      {"A1", true, 'A', 1},   {"p16", true, 'P', 16}, {"b9", true, 'B', 9},
      {"P10", true, 'P', 10}, {"A0", false, 0, 0},    {"A17", false, 0, 0},
      {"Q1", false, 0, 0},    {"A01", false, 0, 0},   {"A1ON", false, 0, 0},
      {"", false, 0, 0},      {"A", false, 0, 0},     {"1A", false, 0, 0},
      {"A 1", false, 0, 0},   {"A-1", false, 0, 0},   {"A100", false, 0, 0},
      {"@1", false, 0, 0},    {"A1\r", false, 0, 0},
  };
  for (const Case& c : cases) {
    std::optional<UnitCode> code = ParseUnitCode(c.text);
    ASSERT_EQ(code.has_value(), c.unit) << c.text;
    if (c.unit) {
      EXPECT_EQ(code->house, c.house) << c.text;
      EXPECT_EQ(code->unit, c.number) << c.text;
      EXPECT_EQ(code->Text(),
                std::string(1, c.house) + std::to_string(c.number));
    }
  }
}

// lampsrv repeats a page's header before units 22, 44, 66...; whatever the
// count, and with titles longer than the 34 characters a repeat carries,
// the page reads back as one page of all its units.
TEST(ParseListing, RepeatedHeadersContinueTheirPageAtEveryCount) {
  const std::string long_title(40, 'T');
  for (const std::string& title : {std::string("Garden"), long_title,
                                   std::string(34, 'x'), std::string()}) {
    for (int count : {1, 21, 22, 23, 43, 44, 45, 66, 67}) {
      std::vector<HouseUnit> units = NumberedUnits('c', count);
      std::string text =
          LampsrvListing("<House>" + PageXml(title, units) +
                         PageXml("Next", {{"D1", "after"}}) + "</House>");
      Listing listing = ParseListing(text);
      ASSERT_EQ(listing.pages.size(), 2u) << title << " " << count;
      const Page& page = listing.pages[0];
      EXPECT_EQ(page.title, title);
      ASSERT_EQ(page.units.size(), static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        EXPECT_EQ(page.units[i].code.Text(), Code('C', i));
        EXPECT_EQ(page.units[i].label, "lamp" + std::to_string(i));
      }
      EXPECT_EQ(listing.pages[1].title, "Next");
      EXPECT_EQ(Codes(listing.pages[1]), std::vector<std::string>{"D1"});
      EXPECT_TRUE(listing.notes.empty());
    }
  }
}

// A header is a repeat only where one is due and with the page's title.
TEST(ParseListing, HeadersElsewhereOrWithOtherTitlesBeginNewPages) {
  struct Case {
    const char* name;
    std::string house;
    std::vector<std::pair<std::string, size_t>> pages;  // title, units
  } cases[] = {
      {"same title, not where a repeat is due",
       PageXml("Porch", NumberedUnits('A', 3)) +
           PageXml("Porch", NumberedUnits('A', 2)),
       {{"Porch", 3}, {"Porch", 2}}},
      {"due after 21, another title",
       PageXml("Hall", NumberedUnits('A', 21)) +
           PageXml("Porch", NumberedUnits('B', 2)),
       {{"Hall", 21}, {"Porch", 2}}},
      {"due after 21 + 22, another title",
       PageXml("Hall", NumberedUnits('A', 43)) +
           PageXml("Hal", NumberedUnits('B', 22)),
       {{"Hall", 43}, {"Hal", 22}}},
      {"second page's repeat reads its own title",
       PageXml("Downstairs", NumberedUnits('A', 2)) +
           PageXml("Up", NumberedUnits('B', 25)),
       {{"Downstairs", 2}, {"Up", 25}}},
  };
  for (const Case& c : cases) {
    Listing listing =
        ParseListing(LampsrvListing("<House>" + c.house + "</House>"));
    ASSERT_EQ(listing.pages.size(), c.pages.size()) << c.name;
    for (size_t i = 0; i < c.pages.size(); ++i) {
      EXPECT_EQ(listing.pages[i].title, c.pages[i].first) << c.name;
      EXPECT_EQ(listing.pages[i].units.size(), c.pages[i].second) << c.name;
    }
  }
}

// Titles and labels are any bytes but the line feed: "--PAGE--" itself, a
// lone carriage return, bytes above 0x7F.
TEST(ParseListing, TitlesAndLabelsKeepEveryByte) {
  std::string house = "<House>" +
                      PageXml("--PAGE--", {{"A1", "--PAGE--"},
                                           {"a2", "caf\xC3\xA9\xFF"},
                                           {"A3", "cr\rhere"},
                                           {"A4", ""}}) +
                      "</House>";
  Listing listing = ParseListing(LampsrvListing(house));
  ASSERT_EQ(listing.pages.size(), 1u);
  const Page& page = listing.pages[0];
  EXPECT_EQ(page.title, "--PAGE--");
  ASSERT_EQ(page.units.size(), 4u);
  EXPECT_EQ(page.units[0].label, "--PAGE--");
  EXPECT_EQ(page.units[1].code.Text(), "A2");
  EXPECT_EQ(page.units[1].label, "caf\xC3\xA9\xFF");
  EXPECT_EQ(page.units[2].label, "cr\rhere");
  EXPECT_EQ(page.units[3].label, "");
}

// Codes that are no unit are left out with a note each, and still count
// towards the next repeated header.
TEST(ParseListing, LeavesOutCodesThatAreNoUnitButCountsThem) {
  std::vector<HouseUnit> units = NumberedUnits('E', 30);
  units[0].code = "ALLOFF";
  units[20].code = "";
  units[21].code = "Q1";
  Listing listing = ParseListing(
      LampsrvListing("<House>" + PageXml("Hall", units) + "</House>"));
  ASSERT_EQ(listing.pages.size(), 1u);
  EXPECT_EQ(listing.pages[0].units.size(), 27u);
  EXPECT_EQ(listing.pages[0].units[0].code.Text(), "E2");
  ASSERT_EQ(listing.notes.size(), 3u);
  EXPECT_EQ(listing.notes[0],
            "listing: left out \"ALLOFF\" on page \"Hall\": not a unit code");
  EXPECT_EQ(listing.notes[2],
            "listing: left out \"Q1\" on page \"Hall\": not a unit code");
}

TEST(ParseListing, PagesWithoutUnitsAreLeftOut) {
  Listing listing = ParseListing(
      LampsrvListing("<House>" + PageXml("Macros", {{"ALLOFF", "all off"}}) +
                     PageXml("Porch", {{"B1", "light"}}) + "</House>"));
  ASSERT_EQ(listing.pages.size(), 1u);
  EXPECT_EQ(listing.pages[0].title, "Porch");
  EXPECT_EQ(listing.notes.size(), 2u);  // the code, then the page
}

// lampsrv stops its 6399-character listing before the first unit that does
// not fit; every unit that made it is read.
TEST(ParseListing, ReadsAListingCutAtLampsrvsLimit) {
  std::string house = "<House>";
  int written = 0;
  for (int page = 0; page < 16; ++page) {
    std::vector<HouseUnit> units;
    for (int i = 0; i < 30; ++i, ++written) {
      units.push_back({Code('F', i), "label_" + std::to_string(written)});
    }
    house += PageXml("Page_" + std::to_string(page), units);
  }
  std::string text = LampsrvListing(house + "</House>");
  ASSERT_GT(text.size(), 6300u);
  Listing listing = ParseListing(text);
  size_t read = 0;
  for (const Page& page : listing.pages) read += page.units.size();
  size_t labels = 0;
  for (size_t at = text.find("label "); at != std::string::npos;
       at = text.find("label ", at + 1)) {
    ++labels;
  }
  EXPECT_EQ(read, labels);
  EXPECT_LT(read, 480u);  // of the 480 in the house file
  EXPECT_TRUE(listing.notes.empty());
  EXPECT_EQ(listing.pages.back().units.back().label,
            "label " + std::to_string(read - 1));
}

// A listing that ends on a code line (a unit without "</unit>" in the house
// file, or a cut in transit) loses that unit only.
TEST(ParseListing, LeavesOutALastCodeWithoutItsLabel) {
  std::string text = LampsrvListing(
      "<House><page>Hall<unit=\"A1\">one</unit><unit=\"A2\">two</page>"
      "</House>");
  ASSERT_EQ(text, "--PAGE--\nHall\nA1\none\nA2\n");
  Listing listing = ParseListing(text);
  ASSERT_EQ(listing.pages.size(), 1u);
  EXPECT_EQ(Codes(listing.pages[0]), std::vector<std::string>{"A1"});
  ASSERT_EQ(listing.notes.size(), 1u);
  EXPECT_NE(listing.notes[0].find("\"A2\""), std::string::npos);
  // A last label line without its line feed is still taken.
  Listing unterminated = ParseListing("--PAGE--\nHall\nA1\none");
  ASSERT_EQ(unterminated.pages.size(), 1u);
  EXPECT_EQ(unterminated.pages[0].units[0].label, "one");
}

// lampsrv ends every line with a line feed: a reply cut short or of
// something else is told from a whole listing, whatever pages it gives.
TEST(ParseListing, SaysWhenTheTextIsNoWholeListing) {
  struct Case {
    const char* text;
    const char* fault;
  } cases[] = {
      {"--PAGE--\nHall\nA1\none\n", ""},
      {"", ""},
      {"NOFILE", ""},
      {"--PAGE--\nHall\n", ""},  // lampsrv lists a page without units so
      {"--PAGE--\nHall\nA1\none\nA2\n",
       "it ends before the label of \"A2\" on page \"Hall\""},
      {"--PAGE--\nHall\nA1\non", "it ends inside a line"},
      {"--PAGE--\nHall\nA1\none\n--PAGE--\n",
       "it ends before the title of its last page"},
      {"--PAGE--\nHa", "it ends inside a line"},
      {"\xff\xfe<html>502</html>\r\n", "it does not begin with a page header"},
      {"junk\n--PAGE--\nHall\nb3\nx\n", "it does not begin with a page header"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseListing(c.text).fault, c.fault) << c.text;
  }
  // What lampsrv writes for a whole house file is never faulted.
  std::string house = "<House>";
  for (int page = 0; page < 3; ++page) {
    house += PageXml("Page_" + std::to_string(page), NumberedUnits('C', 45));
  }
  EXPECT_EQ(ParseListing(LampsrvListing(house + "</House>")).fault, "");
}

TEST(ParseListing, NothingToListGivesNoPages) {
  for (const char* text : {"", "NOFILE", "NOFILE\n", "\n", "--PAGE--\n",
                           "--PAGE--\nHall\n", "hello\nworld\n"}) {
    EXPECT_TRUE(ParseListing(text).pages.empty()) << text;
  }
  EXPECT_EQ(ParseListing("NOFILE").notes.size(), 1u);
  // Text before the first header is noted and skipped.
  Listing listing = ParseListing("junk\n--PAGE--\nHall\nb3\nx\n");
  ASSERT_EQ(listing.pages.size(), 1u);
  EXPECT_EQ(Codes(listing.pages[0]), std::vector<std::string>{"B3"});
  EXPECT_EQ(listing.notes.size(), 1u);
}

TEST(ParseListing, NotesEscapeBytesThatAreNotPrintable) {
  Listing listing = ParseListing("--PAGE--\nHa\"ll\nX\x1B[2J\nlabel\n");
  ASSERT_EQ(listing.notes.size(), 2u);
  EXPECT_EQ(listing.notes[0],
            "listing: left out \"X\\x1B[2J\" on page \"Ha\\x22ll\": not a "
            "unit code");
}

}  // namespace
