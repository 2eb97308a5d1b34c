#include "core/unit_code.h"

namespace {

// The one place a house letter's case is folded: everything after it holds
// upper case.
std::optional<char> HouseLetter(char c) {
  if (c >= 'a' && c <= 'p') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'P') return c;
  return std::nullopt;
}

}  // namespace

std::optional<UnitCode> ParseUnitCode(std::string_view text) {
  if (text.size() < 2 || text.size() > 3) return std::nullopt;
  std::optional<char> house = HouseLetter(text[0]);
  if (!house) return std::nullopt;
  int unit = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    unit = unit * 10 + (text[i] - '0');
  }
  if (text[1] == '0' || unit < 1 || unit > 16) return std::nullopt;
  return UnitCode{*house, unit};
}

std::optional<HouseCode> ParseHouseCode(std::string_view text) {
  if (text.size() != 1) return std::nullopt;
  std::optional<char> letter = HouseLetter(text[0]);
  if (!letter) return std::nullopt;
  return HouseCode{*letter};
}

std::string ShownAsCode(std::string_view typed) {
  std::string shown(typed);
  for (char& c : shown) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return shown;
}
