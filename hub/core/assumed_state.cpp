/*
 * Loads assumed states from JSON, changes them in memory and writes them back. When the file is
 * missing, unreadable or malformed, Load returns an object with both maps empty but its path set,
 * so Save still has a target. The setters touch only memory and report whether something changed;
 * the disk is written when Save is called or a caller writes out Text itself.
 */
#include "core/assumed_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/regular_file.h"

namespace {

using nlohmann::json;

// 256 units and 16 houses take under 16 KiB: a file over a megabyte is none
// of ours.
constexpr std::size_t kLongestFile = 1 << 20;

std::string Failed(const std::string& call, const std::string& path) {
  return call + " " + path + ": " + std::strerror(errno);
}

// An empty value is written as null instead of being left out, because StateFromJson reads both
// keys with at(), which throws on a missing key.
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
    // The type is checked first because get<int>() would quietly turn 20.5 into 20. No upper limit
    // is applied here; ClampLevels lowers levels that exceed the dim steps.
    if (!level.is_number_integer() || level.get<int>() < 0) {
      throw std::invalid_argument("level is no level");
    }
    state.level = level.get<int>();
  }
  return state;
}

// The file's codes, in either case; throws on a text that is no code.
UnitCode CodeFromJson(const std::string& text) {
  std::optional<UnitCode> code = ParseUnitCode(text);
  if (!code) throw std::invalid_argument(text + " is no unit code");
  return *code;
}

}  // namespace

AssumedState AssumedState::Load(const std::string& path, std::string* error) {
  AssumedState state;
  state.path_ = path;
  if (error) error->clear();
  std::string unread;
  std::optional<std::string> text =
      ReadRegularFile(path, kLongestFile, "a state file", &unread);
  // No text and an empty `unread` means there is no file yet, which is not reported as an error.
  if (!text) {
    // Left where it is: the next save puts a state file in its place.
    if (!unread.empty() && error) {
      *error = unread + "; starting with nothing assumed";
    }
    return state;
  }
  try {
    json document = json::parse(*text);
    for (const auto& [code, entry] : document.at("units").items()) {
      state.units_[CodeFromJson(code)] = StateFromJson(entry);
    }
    for (const auto& [house, code] : document.at("last_addressed").items()) {
      std::optional<HouseCode> letter = ParseHouseCode(house);
      if (!letter) throw std::invalid_argument("house is no letter");
      state.last_addressed_[*letter] = CodeFromJson(code.get<std::string>());
    }
  } catch (const std::exception& e) {
    // Never a torn write (saves are atomic), so a hand edit or a failing
    // disk: keep the file for a look, and start afresh.
    std::string bad = path + ".bad";
    // A failed rename does not stop the load; its reason only becomes part of the message. On
    // POSIX a successful one replaces an earlier .bad file.
    std::string moved = std::rename(path.c_str(), bad.c_str()) == 0
                            ? "moved to " + bad
                            : Failed("rename to", bad);
    if (error) {
      *error = path + " is no state file (" + e.what() + "); " + moved +
               ", starting with nothing assumed";
    }
    // Entries read before the bad one are already in the maps, so both are emptied rather than
    // keeping half a file.
    state.units_.clear();
    state.last_addressed_.clear();
  }
  return state;
}

UnitState AssumedState::Get(UnitCode code) const {
  auto found = units_.find(code);
  return found == units_.end() ? UnitState{} : found->second;
}

bool AssumedState::Set(UnitCode code, const UnitState& state) {
  // A state with neither part is never stored; erase returns 0 for a unit that was not there,
  // which counts as no change.
  if (!state.on && !state.level) return units_.erase(code) > 0;
  auto found = units_.find(code);
  if (found != units_.end() && found->second == state) return false;
  units_[code] = state;
  return true;
}

// With `dim_steps` 20, a level of 25 becomes 20 and is counted, while a level of 20 or an empty
// one is left alone.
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

std::optional<UnitCode> AssumedState::LastAddressed(HouseCode house) const {
  auto found = last_addressed_.find(house);
  if (found == last_addressed_.end()) return std::nullopt;
  return found->second;
}

bool AssumedState::SetLastAddressed(UnitCode code) {
  // emplace leaves an existing entry as it is and gives its position, so one lookup serves both to
  // compare the old unit and to overwrite it.
  auto [last, added] = last_addressed_.emplace(code.House(), code);
  if (!added && last->second == code) return false;
  last->second = code;
  return true;
}

std::string AssumedState::Text() const {
  json units = json::object();
  for (const auto& [code, state] : units_) {
    units[code.Text()] = {{"on", OptionalJson(state.on)},
                          {"level", OptionalJson(state.level)}};
  }
  json last = json::object();
  for (const auto& [house, code] : last_addressed_) {
    last[house.Text()] = code.Text();
  }
  return json{{"units", units}, {"last_addressed", last}}.dump() + "\n";
}

bool AssumedState::Save(std::string* error, int* error_number) const {
  return WriteFileAtomically(path_, Text(), error, error_number);
}
