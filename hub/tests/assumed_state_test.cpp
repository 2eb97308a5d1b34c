#include "core/assumed_state.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codes.h"
#include "core/stored_listing.h"

namespace {

class AssumedStateTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/hub_state_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/state.json";
  }
  void TearDown() override {
    for (const std::string& name : Files()) unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }

  std::set<std::string> Files() const {
    std::set<std::string> names;
    DIR* dir = opendir(dir_.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
    return names;
  }

  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream file(dir_ + "/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  AssumedState LoadClean() {
    std::string error = "untouched";
    AssumedState state = AssumedState::Load(path_, &error);
    EXPECT_EQ(error, "");
    return state;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(AssumedStateTest, SavedStateLoadsBackInTheDocumentedForm) {
  AssumedState state = LoadClean();  // no file yet: nothing assumed
  EXPECT_EQ(state.Get(Code("A1")), UnitState{});
  EXPECT_FALSE(state.LastAddressed(House("A")).has_value());
  state.Set(Code("A1"), {true, 20});
  state.Set(Code("b2"), {false, std::nullopt});
  state.Set(Code("C3"), {std::nullopt, 7});
  state.Set(Code("D4"), {true, 1});
  state.Set(Code("D4"), {});  // forgotten
  state.SetLastAddressed(Code("a1"));
  state.SetLastAddressed(Code("C3"));
  std::string error;
  ASSERT_TRUE(state.Save(&error)) << error;

  AssumedState loaded = LoadClean();
  EXPECT_EQ(loaded.Get(Code("a1")), (UnitState{true, 20}));
  EXPECT_EQ(loaded.Get(Code("B2")), (UnitState{false, std::nullopt}));
  EXPECT_EQ(loaded.Get(Code("C3")), (UnitState{std::nullopt, 7}));
  EXPECT_EQ(loaded.Get(Code("D4")), UnitState{});
  EXPECT_EQ(loaded.LastAddressed(House("A")), Code("A1"));
  EXPECT_EQ(loaded.LastAddressed(House("c")), Code("C3"));
  EXPECT_FALSE(loaded.LastAddressed(House("B")).has_value());

  nlohmann::json file = nlohmann::json::parse(Read("state.json"));
  EXPECT_EQ(file, nlohmann::json::parse(R"({
      "units": {"A1": {"on": true, "level": 20},
                "B2": {"on": false, "level": null},
                "C3": {"on": null, "level": 7}},
      "last_addressed": {"A": "A1", "C": "C3"}})"));
  EXPECT_EQ(Files(), (std::set<std::string>{"state.json"}));
}

// A file the hub did not write whole is kept aside for a look, and the hub
// starts with nothing assumed.
TEST_F(AssumedStateTest, FileThatDoesNotParseIsMovedAside) {
  const std::string good =
      R"({"units":{"A1":{"on":true,"level":3}},"last_addressed":{"A":"A1"}})";
  for (const std::string& bad : {
           std::string(""),
           good.substr(0, good.size() / 2),
           std::string("[]"),
           std::string(R"({"units":{}})"),
           std::string(R"({"units":{"A1":{"on":"yes","level":3}},)"
                       R"("last_addressed":{}})"),
           std::string(R"({"units":{"A1":{"on":true,"level":-1}},)"
                       R"("last_addressed":{}})"),
           std::string(R"({"units":{"A1":{"on":true}},"last_addressed":{}})"),
           std::string(R"({"units":{},"last_addressed":{"AB":"A1"}})"),
           // Codes and houses the hub never writes.
           std::string(R"({"units":{"Z9":{"on":true,"level":3}},)"
                       R"("last_addressed":{}})"),
           std::string(R"({"units":{},"last_addressed":{"Q":"A1"}})"),
           std::string(R"({"units":{},"last_addressed":{"A":"A0"}})"),
       }) {
    Write("state.json", bad);
    std::string error;
    AssumedState state = AssumedState::Load(path_, &error);
    EXPECT_NE(error.find("state.json.bad"), std::string::npos) << bad;
    EXPECT_EQ(state.Get(Code("A1")), UnitState{}) << bad;
    EXPECT_FALSE(state.LastAddressed(House("A")).has_value()) << bad;
    EXPECT_EQ(Read("state.json.bad"), bad);
    EXPECT_EQ(Files(), (std::set<std::string>{"state.json.bad"})) << bad;
    // It saves afresh where the bad file was.
    ASSERT_TRUE(state.Save(&error)) << error;
    EXPECT_EQ(LoadClean().Get(Code("A1")), UnitState{});
  }
}

TEST_F(AssumedStateTest, SaveNamesTheCallThatFailed) {
  AssumedState state = AssumedState::Load(dir_ + "/gone/state.json", nullptr);
  state.Set(Code("A1"), {true, 2});
  std::string error;
  EXPECT_FALSE(state.Save(&error));
  EXPECT_EQ(error,
            "open " + dir_ + "/gone/state.json.tmp: No such file or directory");
}

// Whatever has the temporary file's name when a save begins (a link some
// other user put in the state folder) is replaced, never written through:
// its target stays as it was, and the state is saved.
TEST_F(AssumedStateTest, ASaveNeverWritesThroughWhatHasTheTemporaryName) {
  char outside_pattern[] = "/tmp/hub_outside_XXXXXX";
  ASSERT_NE(mkdtemp(outside_pattern), nullptr);
  const std::string outside = outside_pattern;
  const std::string target = outside + "/precious";
  const std::string temporary = path_ + ".tmp";
  struct Case {
    const char* name;
    bool target_exists;
    int (*make)(const char* target, const char* name);
  };
  for (const Case& c : {Case{"a link to a file", true, symlink},
                        Case{"a link to no file yet", false, symlink},
                        Case{"a second name of a file", true, link}}) {
    unlink(target.c_str());
    if (c.target_exists) std::ofstream(target) << "not the hub's\n";
    ASSERT_EQ(c.make(target.c_str(), temporary.c_str()), 0) << c.name;
    AssumedState state = LoadClean();
    state.Set(Code("A1"), {true, 5});
    std::string error;
    ASSERT_TRUE(state.Save(&error)) << c.name << ": " << error;

    std::ifstream kept(target, std::ios::binary);
    std::stringstream text;
    text << kept.rdbuf();
    EXPECT_EQ(bool(kept), c.target_exists) << c.name;
    EXPECT_EQ(text.str(), c.target_exists ? "not the hub's\n" : "") << c.name;
    struct stat saved {};
    ASSERT_EQ(lstat(path_.c_str(), &saved), 0);
    EXPECT_TRUE(S_ISREG(saved.st_mode)) << c.name;
    EXPECT_EQ(saved.st_nlink, 1u) << c.name;
    EXPECT_EQ(LoadClean().Get(Code("A1")), (UnitState{true, 5})) << c.name;
    EXPECT_EQ(Files(), std::set<std::string>{"state.json"}) << c.name;
    unlink(path_.c_str());
  }
  unlink(target.c_str());
  rmdir(outside.c_str());
}

// Runs `body` in a child, which ends when `body` returns; true when it
// returned true within a few seconds (a read that blocks never does).
bool ReturnsTrueWithoutBlocking(const std::function<bool()>& body) {
  pid_t child = fork();
  if (child == 0) _exit(body() ? 0 : 1);
  int status = 0;
  for (int tick = 0; tick < 500; ++tick) {
    if (waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  ADD_FAILURE() << "still blocked after 5 s";
  return false;
}

// What takes the name of a file the hub reads back from its state folder,
// and is no regular file, is not read at all (a FIFO would hold the hub in
// its open before it answers anything): it is said, and left where it is.
// A link to a regular file is read as the file.
TEST_F(AssumedStateTest, FilesInTheStateFolderAreReadOnlyWhenRegular) {
  const std::string listing = dir_ + "/listing.txt";
  struct Reader {
    const char* name;
    std::string path;
    std::function<std::string()> error;  // what the read says
  };
  const std::vector<Reader> readers = {
      {"state.json", path_,
       [&] {
         std::string error;
         AssumedState::Load(path_, &error);
         return error;
       }},
      {"listing.txt", listing,
       [&] {
         std::string error;
         std::optional<std::string> text = LoadStoredListing(listing, &error);
         return text ? "read " + std::to_string(text->size()) + " bytes"
                     : error;
       }},
  };
  struct Kind {
    const char* name;
    std::function<int(const std::string& path)> make;
  };
  const std::vector<Kind> kinds = {
      {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0644); }},
      {"a folder", [](const std::string& p) { return mkdir(p.c_str(), 0755); }},
      {"a link to a device",
       [](const std::string& p) { return symlink("/dev/null", p.c_str()); }},
  };
  for (const Reader& reader : readers) {
    for (const Kind& kind : kinds) {
      std::string what = std::string(reader.name) + " as " + kind.name;
      ASSERT_EQ(kind.make(reader.path), 0) << what;
      std::string expected = reader.path + " is no regular file";
      if (reader.path == path_) expected += "; starting with nothing assumed";
      EXPECT_TRUE(ReturnsTrueWithoutBlocking([&] {
        return reader.error() == expected;
      })) << what;
      struct stat left {};
      EXPECT_EQ(lstat(reader.path.c_str(), &left), 0) << what << " removed";
      EXPECT_EQ(Files().size(), 1u) << what;
      std::filesystem::remove(reader.path);
    }
  }
  // Through a link, a regular file is read.
  Write("elsewhere", R"({"units":{"A1":{"on":true,"level":3}},)"
                     R"("last_addressed":{}})");
  ASSERT_EQ(symlink("elsewhere", path_.c_str()), 0);
  EXPECT_EQ(LoadClean().Get(Code("A1")), (UnitState{true, 3}));
}

// A disk that fills up mid-write (here: a file size limit) leaves the old
// state whole and no temporary file behind, and says why in errno's words.
TEST_F(AssumedStateTest, AWriteCutShortLeavesNoTemporaryFile) {
  AssumedState state = LoadClean();
  state.Set(Code("A1"), {true, 2});
  std::string error;
  ASSERT_TRUE(state.Save(&error)) << error;
  for (int unit = 1; unit <= 16; ++unit) {
    state.Set(Code("B" + std::to_string(unit)), {true, unit});
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = 40;  // less than the new state, more than nothing
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  int error_number = 0;
  bool saved = state.Save(&error, &error_number);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(saved);
  EXPECT_EQ(error_number, EFBIG);
  EXPECT_EQ(error, "write " + path_ + ".tmp: " + std::strerror(EFBIG));
  EXPECT_EQ(Files(), std::set<std::string>{"state.json"});
  EXPECT_EQ(LoadClean().Get(Code("B1")), UnitState{});
  EXPECT_EQ(LoadClean().Get(Code("A1")), (UnitState{true, 2}));
}

// A child saves states in a loop and is killed at varied moments, while
// this process reads the file: every read, and the read after the kill,
// finds a whole state, never a mix of two, and at most the one temporary
// file is left.
TEST_F(AssumedStateTest, KilledWriterNeverLeavesATornFile) {
  const int kUnits = 40;
  auto StateNumber = [&](int n) {
    AssumedState state = AssumedState::Load(path_, nullptr);
    for (int unit = 0; unit < kUnits; ++unit) {
      UnitCode code{static_cast<char>('A' + unit % 16), unit / 16 + 1};
      state.Set(code, {n % 2 == 0, n});
    }
    state.SetLastAddressed(UnitCode{'A', n % 16 + 1});
    return state;
  };
  // Every unit of state n is at level n: a mixed file would show two.
  auto ExpectWhole = [&](const AssumedState& state) {
    std::set<int> levels;
    for (int unit = 0; unit < kUnits; ++unit) {
      UnitCode code{static_cast<char>('A' + unit % 16), unit / 16 + 1};
      UnitState got = state.Get(code);
      ASSERT_TRUE(got.level.has_value()) << code.Text();
      ASSERT_EQ(got.on, *got.level % 2 == 0) << code.Text();
      levels.insert(*got.level);
    }
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(state.LastAddressed(House("A")),
              (UnitCode{'A', *levels.begin() % 16 + 1}));
  };
  ASSERT_TRUE(StateNumber(0).Save(nullptr));

  std::set<int> seen;
  for (int round = 0; round < 40; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int n = 1000 * (round + 1);; ++n) StateNumber(n).Save(nullptr);
    }
    // Varied moments: from straight away to a few dozen saves in.
    useconds_t wait = static_cast<useconds_t>((round * 7919) % 20000);
    for (int read = 0; read < 3; ++read) {
      usleep(wait / 3);
      AssumedState during = LoadClean();
      ExpectWhole(during);
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    AssumedState after = LoadClean();
    ExpectWhole(after);
    seen.insert(*after.Get(Code("A1")).level);
    std::set<std::string> files = Files();
    files.erase("state.json.tmp");
    ASSERT_EQ(files, (std::set<std::string>{"state.json"}));
  }
  // The kills did land at different points of the child's work.
  EXPECT_GT(seen.size(), 10u);
}

}  // namespace
