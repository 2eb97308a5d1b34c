#include "config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <direct.h>
#define chdir _chdir
#else
#include <unistd.h>
#endif

namespace {

struct Listed {
  std::string listing;
  std::string console;
};

// The listing and console lines for a house file of these bytes.
Listed ListFile(const std::string& file) {
  static CompactedConfig config;
  CompactStart(&config);
  CompactBytes(&config, file.data(), file.size());
  CompactFinish(&config);
  static char pagesstring[kPageListingSize];
  memset(pagesstring, 0, sizeof pagesstring);
  testing::internal::CaptureStdout();
  BuildPageListing(config.bigstr, pagesstring);
  fflush(stdout);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(pagesstring[kPageListingSize - 1], '\0');
  return {pagesstring, console};
}

std::string Units(const std::string& house, int from, int to) {
  std::string units;
  for (int i = from; i <= to; ++i) {
    units += "<unit=\"" + house + std::to_string(i) + "\">L" +
             std::to_string(i) + "</unit>";
  }
  return units;
}

std::string ListedUnits(const std::string& house, int from, int to) {
  std::string lines;
  for (int i = from; i <= to; ++i) {
    lines += house + std::to_string(i) + "\nL" + std::to_string(i) + "\n";
  }
  return lines;
}

std::string House(const std::string& pages) {
  return "<House>" + pages + "</House>";
}

const char kWorkedExample[] =
    "<House>\r\n"
    "  <page>Living_room\r\n"
    "    <unit=\"A1\">Floor_lamp</unit>\r\n"
    "    <unit=\"A2\">TV</unit>\r\n"
    "  </page>\r\n"
    "  <page>Porch\r\n"
    "    <unit=\"B1\">Porch_light</unit>\r\n"
    "  </page>\r\n"
    "</House>\r\n";

const char kWorkedListing[] =
    "--PAGE--\nLiving room\nA1\nFloor lamp\nA2\nTV\n"
    "--PAGE--\nPorch\nB1\nPorch light\n";

}  // namespace

TEST(Compaction, DropsWhiteSpaceAndLineEndsAndEndsAtCtrlZ) {
  const struct {
    const char* name;
    std::string file;
    std::string text;
  } kCases[] = {
      {"worked example", kWorkedExample,
       "<House><page>Living room<unit=\"A1\">Floor lamp</unit><unit=\"A2\">"
       "TV</unit></page><page>Porch<unit=\"B1\">Porch light</unit></page>"
       "</House>"},
      {"tabs and spaces inside tags", "< p a g e >\t_x_\n", "<page> x "},
      {"lone CR kept, CR LF dropped", "a\rb\r\nc\r",
       "a\rb"
       "c\r"},
      {"CR CR LF keeps the first CR", "a\r\r\nb", "a\rb"},
      {"Ctrl-Z ends the file", "ab\x1A<House>", "ab"},
      {"CR before Ctrl-Z stays",
       "a\r\x1A"
       "b",
       "a\r"},
      {"high bytes and controls stay", "\xFF\x01\x7F", "\xFF\x01\x7F"},
  };
  for (const auto& c : kCases) {
    CompactedConfig config;
    CompactStart(&config);
    // Byte by byte, so a CR and its LF may fall into separate reads.
    for (char byte : c.file) CompactBytes(&config, &byte, 1);
    CompactFinish(&config);
    EXPECT_EQ(std::string(config.bigstr, config.bigcount), c.text) << c.name;
  }
}

TEST(Compaction, LongFileIsCutAt16383Characters) {
  static CompactedConfig config;
  CompactStart(&config);
  std::string file(20000, 'x');
  CompactBytes(&config, file.data(), file.size());
  CompactFinish(&config);
  EXPECT_EQ(config.bigcount, kCompactedTextSize - 1);
  EXPECT_EQ(strlen(config.bigstr), static_cast<size_t>(kCompactedTextSize - 1));
}

// Where the file is cut, for readconfig's line: the line of the first
// character left out, counting line feeds (CR LF as one) and nothing else.
TEST(Compaction, RemembersTheLineWhereTheFileIsCut) {
  static CompactedConfig config;
  const struct {
    const char* name;
    std::string file;
    int cutLine;
  } cases[] = {
      {"fits exactly", std::string(kCompactedTextSize - 1, 'x') + "\n\n", 0},
      {"blanks do not count",
       std::string(kCompactedTextSize - 1, 'x') + " \t\n  \r\n", 0},
      {"one over, on line 1", std::string(kCompactedTextSize, 'x'), 1},
      {"cut on line 3",
       "ab\r\ncd\n" + std::string(kCompactedTextSize, 'x') + "\nmore", 3},
      {"a Ctrl-Z ends it first",
       std::string(100, 'x') + "\x1A" + std::string(kCompactedTextSize, 'x'),
       0},
  };
  for (const auto& c : cases) {
    CompactStart(&config);
    // In pieces, as the file is read.
    for (size_t at = 0; at < c.file.size(); at += 4096) {
      size_t size = c.file.size() - at < 4096 ? c.file.size() - at : 4096;
      CompactBytes(&config, c.file.data() + at, size);
    }
    CompactFinish(&config);
    EXPECT_EQ(config.cutLine, c.cutLine) << c.name;
  }
}

TEST(PageListing, WorkedExampleByteForByte) {
  Listed listed = ListFile(kWorkedExample);
  EXPECT_EQ(listed.listing, kWorkedListing);
  EXPECT_EQ(listed.listing.size(), 71u);
  EXPECT_EQ(listed.console, "");
  // Unix line ends and other indentation list the same.
  std::string unix =
      "<House>\n\t<page>  Living_room\n<unit=\"A1\" >Floor_lamp"
      "</unit>\n\n<unit = \"A2\">TV</unit></page>  <page>\n"
      "Porch<unit=\"B1\">Porch_light</u nit></page></House>";
  EXPECT_EQ(ListFile(unix).listing, kWorkedListing);
}

TEST(PageListing, PageHeaderRepeatsBeforeUnits22And44) {
  const struct {
    int units;
    std::string listing;
  } kCases[] = {
      {21, "--PAGE--\nG\n" + ListedUnits("A", 1, 21)},
      {22, "--PAGE--\nG\n" + ListedUnits("A", 1, 21) + "--PAGE--\nG\n" +
               ListedUnits("A", 22, 22)},
      {23, "--PAGE--\nG\n" + ListedUnits("A", 1, 21) + "--PAGE--\nG\n" +
               ListedUnits("A", 22, 23)},
      {43, "--PAGE--\nG\n" + ListedUnits("A", 1, 21) + "--PAGE--\nG\n" +
               ListedUnits("A", 22, 43)},
      {44, "--PAGE--\nG\n" + ListedUnits("A", 1, 21) + "--PAGE--\nG\n" +
               ListedUnits("A", 22, 43) + "--PAGE--\nG\n" +
               ListedUnits("A", 44, 44)},
  };
  for (const auto& c : kCases) {
    std::string file = House("<page>G" + Units("A", 1, c.units) + "</page>");
    EXPECT_EQ(ListFile(file).listing, c.listing) << c.units << " units";
  }
}

TEST(PageListing, CountStartsAfreshOnEveryPageAndRepeatsItsOwnTitle) {
  std::string file = House("<page>Downstairs" + Units("A", 1, 3) +
                           "</page><page>Up" + Units("B", 1, 25) + "</page>");
  EXPECT_EQ(ListFile(file).listing,
            "--PAGE--\nDownstairs\n" + ListedUnits("A", 1, 3) +
                "--PAGE--\nUp\n" + ListedUnits("B", 1, 21) + "--PAGE--\nUp\n" +
                ListedUnits("B", 22, 25));
}

TEST(PageListing, HouseFilesAtTheEdges) {
  const struct {
    const char* name;
    std::string file;
    std::string listing;
    std::string console;
  } kCases[] = {
      {"empty house", "<House></House>", "", "<page> not found\n"},
      {"no <House>", "<page>T<unit=\"A1\">x</unit></page></House>", "",
       "<House> not found\n"},
      {"no </House>", "<House><page>T<unit=\"A1\">x</unit></page>", "",
       "</House> not found\n"},
      {"tags are case-sensitive", "<house></house>", "", "<House> not found\n"},
      {"</House> first", "</House><House><page>T<unit=\"A1\">x</unit></page>",
       "--PAGE--\nT\nA1\nx\n", ""},
      {"page after </House> is listed, page before <House> is not",
       "<page>Early<unit=\"Z1\">z</unit></page><House></House>"
       "<page>Late<unit=\"A1\">x</unit></page>",
       "--PAGE--\nLate\nA1\nx\n", ""},
      {"second page without </page>",
       House("<page>One<unit=\"A1\">x</unit></page><page>Two<unit=\"A2\">y"
             "</unit>"),
       "--PAGE--\nOne\nA1\nx\n", "</page> not found\n"},
      {"last unit without </unit>, after one with it",
       House("<page>T<unit=\"A1\">x</unit><unit=\"A2\">y</page>"),
       "--PAGE--\nT\nA1\nx\nA2\n", ""},
      {"only unit of its page without </unit>",
       House("<page>T<unit=\"A1\">x</page>"), "--PAGE--\nT\n", ""},
      {"empty title, code and label", House("<page><unit=\"\"></unit></page>"),
       "--PAGE--\n\n\n\n", ""},
      {"underscore lists as a space, a blank disappears",
       House("<page>T<unit=\"A_1 B\">x</unit></page>"),
       "--PAGE--\nT\nA 1B\nx\n", ""},
      {"NUL byte hides the rest",
       std::string("<House><page>T<unit=\"A1\">x</unit></page>\0</House>", 50),
       "", "</House> not found\n"},
      {"byte 0xFF in a label", House("<page>T<unit=\"A1\">\xFF</unit></page>"),
       "--PAGE--\nT\nA1\n\xFF\n", ""},
      {"CR without LF stays in its label",
       House("<page>T<unit=\"A1\">x\ry</unit></page>"),
       "--PAGE--\nT\nA1\nx\ry\n", ""},
      {"page without units of its own is left out",
       House("<page>Empty</page><page>Full<unit=\"A1\">x</unit></page>"),
       "--PAGE--\nFull\nA1\nx\n", ""},
      {"unit without its code end stops the listing",
       House("<page>T<unit=\"A1\">x</unit><unit=\"A2</unit></page>"),
       "--PAGE--\nT\nA1\nx\n", ""},
      {"text between pages is ignored",
       House("<page>A<unit=\"A1\">x</unit></page>junk<page>B<unit=\"B1\">y"
             "</unit></page>"),
       "--PAGE--\nA\nA1\nx\n--PAGE--\nB\nB1\ny\n", ""},
  };
  for (const auto& c : kCases) {
    Listed listed = ListFile(c.file);
    EXPECT_EQ(listed.listing, c.listing) << c.name;
    EXPECT_EQ(listed.console, c.console) << c.name;
  }
}

TEST(PageListing, LongTitleIsCutOnlyInRepeatedHeaders) {
  std::string title(50, 't');
  std::string file = House("<page>" + title + Units("A", 1, 22) + "</page>");
  EXPECT_EQ(ListFile(file).listing, "--PAGE--\n" + title + "\n" +
                                        ListedUnits("A", 1, 21) + "--PAGE--\n" +
                                        title.substr(0, 34) + "\n" +
                                        ListedUnits("A", 22, 22));
}

TEST(PageListing, FullListingStopsBeforeTheFirstUnitThatDoesNotFit) {
  // Each unit lists as 20 + 1 + 10 + 1 = 32 characters.
  std::string code(20, 'c'), label(10, 'l');
  std::string units;
  for (int i = 0; i < 300; ++i) {
    units += "<unit=\"" + code + "\">" + label + "</unit>";
  }
  std::string listing = ListFile(House("<page>T" + units + "</page>")).listing;
  ASSERT_LE(listing.size(), 6399u);
  EXPECT_GT(listing.size(), 6399u - 32 - 11);
  EXPECT_EQ(listing.back(), '\n');
  // Whole units only: the last two lines are a code and a label.
  size_t labelLine = listing.rfind('\n', listing.size() - 2);
  EXPECT_EQ(listing.substr(labelLine + 1), label + "\n");
  EXPECT_EQ(listing.substr(labelLine - code.size(), code.size()), code);
}

TEST(PageListing, TitleTooLongForTheListingListsNothing) {
  std::string file =
      House("<page>" + std::string(7000, 't') + "<unit=\"A1\">x</unit></page>");
  EXPECT_EQ(ListFile(file).listing, "");
}

class ReadConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chdir(testing::TempDir().c_str()), 0);
    remove("lampsrv.xml");
  }
  void TearDown() override { remove("lampsrv.xml"); }

  Listed Read() {
    static char pagesstring[kPageListingSize];
    memset(pagesstring, 0, sizeof pagesstring);
    testing::internal::CaptureStdout();
    readconfig(pagesstring);
    fflush(stdout);
    std::string console = testing::internal::GetCapturedStdout();
    return {pagesstring, console};
  }
};

TEST_F(ReadConfigFile, MissingFileListsNofile) {
  Listed listed = Read();
  EXPECT_EQ(listed.listing, "NOFILE");
  EXPECT_EQ(listed.console,
            "file=lampsrv.xml\n\n/nNo config file:lampsrv.xml\n");
}

// A comment before <House> counts towards the file's 16383 characters: an
// 18 KB one leaves no "</House>" in them. lampsrv says why, in one line,
// before the line for the missing tag.
TEST_F(ReadConfigFile, AFileOverTheLimitIsSaidWithTheLineOfTheCut) {
  FILE* file = fopen("lampsrv.xml", "wb");
  ASSERT_NE(file, nullptr);
  fputs("<!-- notes\r\n", file);
  for (int i = 0; i < 370; ++i) {
    fputs("   kept here for the next owner of the house, line by line  \r\n",
          file);
  }
  fputs("-->\r\n", file);
  fputs(kWorkedExample, file);
  fclose(file);
  Listed listed = Read();
  EXPECT_EQ(listed.listing, "");
  // "<!--notes" is 9 characters, each line after it 44, "-->" 3: <House>
  // begins at the 16293rd, and the 16384th is the "u" of B1's "<unit" in
  // line 379.
  EXPECT_EQ(listed.console,
            "file=lampsrv.xml\n\n"
            "lampsrv.xml is too long: lampsrv reads its first 16383 "
            "characters (not counting spaces, tabs and line ends), and cuts "
            "it in line 379\n"
            "</House> not found\n");
}

TEST_F(ReadConfigFile, WorkedExampleFromDisk) {
  FILE* file = fopen("lampsrv.xml", "wb");
  ASSERT_NE(file, nullptr);
  fputs(kWorkedExample, file);
  fclose(file);
  Listed listed = Read();
  EXPECT_EQ(listed.listing, kWorkedListing);
  EXPECT_EQ(listed.console, "file=lampsrv.xml\n\n");
}
