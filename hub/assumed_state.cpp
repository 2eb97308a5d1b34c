#include "assumed_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "atomic_file.h"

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

std::string AssumedState::Text() const {
  json units = json::object();
  for (const auto& [code, state] : units_) {
    units[code] = {{"on", OptionalJson(state.on)},
                   {"level", OptionalJson(state.level)}};
  }
  json last = json::object();
  for (const auto& [house, code] : last_addressed_) {
    last[std::string(1, house)] = code;
  }
  return json{{"units", units}, {"last_addressed", last}}.dump() + "\n";
}

bool AssumedState::Save(std::string* error, int* error_number) const {
  return WriteFileAtomically(path_, Text(), error, error_number);
}
