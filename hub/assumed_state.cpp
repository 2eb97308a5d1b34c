#include "assumed_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using nlohmann::json;

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

char UpperHouse(char house) {
  return (house >= 'a' && house <= 'z') ? static_cast<char>(house - 'a' + 'A')
                                        : house;
}

std::string Failed(const std::string& call, const std::string& path) {
  return call + " " + path + ": " + std::strerror(errno);
}

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

json OptionalJson(const std::optional<bool>& value) {
  return value ? json(*value) : json(nullptr);
}
json OptionalJson(const std::optional<int>& value) {
  return value ? json(*value) : json(nullptr);
}

// Reads one unit's state; throws json errors on a wrong shape.
UnitState StateFromJson(const json& entry) {
  UnitState state;
  const json& on = entry.at("on");
  if (!on.is_null()) state.on = on.get<bool>();
  const json& level = entry.at("level");
  if (!level.is_null()) {
    if (!level.is_number_integer() || level.get<int>() < 0) {
      throw std::invalid_argument("level is no level");
    }
    state.level = level.get<int>();
  }
  return state;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

AssumedState AssumedState::Load(const std::string& path, std::string* error) {
  AssumedState state;
  state.path_ = path;
  if (error) error->clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (errno != ENOENT && error) *error = Failed("open", path);
    return state;
  }
  std::stringstream text;
  text << file.rdbuf();
  try {
    json document = json::parse(text.str());
    for (const auto& [code, entry] : document.at("units").items()) {
      state.units_[Upper(code)] = StateFromJson(entry);
    }
    for (const auto& [house, code] : document.at("last_addressed").items()) {
      if (house.size() != 1) throw std::invalid_argument("house is no letter");
      state.last_addressed_[UpperHouse(house[0])] =
          Upper(code.get<std::string>());
    }
  } catch (const std::exception& e) {
    // Never a torn write (saves are atomic), so a hand edit or a failing
    // disk: keep the file for a look, and start afresh.
    std::string bad = path + ".bad";
    std::string moved = std::rename(path.c_str(), bad.c_str()) == 0
                            ? "moved to " + bad
                            : Failed("rename to", bad);
    if (error) {
      *error = path + " is no state file (" + e.what() + "); " + moved +
               ", starting with nothing assumed";
    }
    state.units_.clear();
    state.last_addressed_.clear();
  }
  return state;
}

UnitState AssumedState::Get(const std::string& code) const {
  auto found = units_.find(Upper(code));
  return found == units_.end() ? UnitState{} : found->second;
}

bool AssumedState::Set(const std::string& code, const UnitState& state) {
  std::string unit = Upper(code);
  if (!state.on && !state.level) return units_.erase(unit) > 0;
  auto found = units_.find(unit);
  if (found != units_.end() && found->second == state) return false;
  units_[unit] = state;
  return true;
}

int AssumedState::ClampLevels(int dim_steps) {
  int lowered = 0;
  for (auto& [code, state] : units_) {
    if (state.level && *state.level > dim_steps) {
      state.level = dim_steps;
      ++lowered;
    }
  }
  return lowered;
}

std::optional<std::string> AssumedState::LastAddressed(char house) const {
  auto found = last_addressed_.find(UpperHouse(house));
  if (found == last_addressed_.end()) return std::nullopt;
  return found->second;
}

bool AssumedState::SetLastAddressed(char house, const std::string& code) {
  std::string& last = last_addressed_[UpperHouse(house)];
  std::string unit = Upper(code);
  if (last == unit) return false;
  last = unit;
  return true;
}

bool AssumedState::Save(std::string* error, int* error_number) const {
  json units = json::object();
  for (const auto& [code, state] : units_) {
    units[code] = {{"on", OptionalJson(state.on)},
                   {"level", OptionalJson(state.level)}};
  }
  json last = json::object();
  for (const auto& [house, code] : last_addressed_) {
    last[std::string(1, house)] = code;
  }
  std::string text =
      json{{"units", units}, {"last_addressed", last}}.dump() + "\n";

  // Each failure is told right after its call, while errno is its own.
  auto fail = [error, error_number](std::string message) {
    if (error_number) *error_number = errno;
    if (error) *error = std::move(message);
    return false;
  };
  // Written beside the file and renamed over it: a reader sees the old or
  // the new state whole. The fsyncs order the data before the rename on
  // disk, and the rename itself before we report success.
  std::string temporary = path_ + ".tmp";
  int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Failed("open", temporary));
  // A temporary file not renamed is of no use to anyone: it goes.
  auto fail_and_remove = [&](const std::string& call, int open_fd) {
    int saved = errno;
    std::string message = Failed(call, temporary);
    if (open_fd >= 0) close(open_fd);
    unlink(temporary.c_str());
    errno = saved;
    return fail(message);
  };
  if (!WriteAll(fd, text)) return fail_and_remove("write", fd);
  if (fsync(fd) != 0) return fail_and_remove("fsync", fd);
  if (close(fd) != 0) return fail_and_remove("close", -1);
  if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
    int saved = errno;
    std::string message = Failed("rename " + temporary + " to", path_);
    unlink(temporary.c_str());
    errno = saved;
    return fail(message);
  }
  std::string directory = DirectoryOf(path_);
  int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(Failed("open", directory));
  bool synced = fsync(dir) == 0;
  std::string message = synced ? "" : Failed("fsync", directory);
  close(dir);
  if (!synced) return fail(message);
  return true;
}
