#include "unit_code.h"

namespace {

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::optional<UnitCode> ParseUnitCode(std::string_view text) {
  if (text.size() < 2 || text.size() > 3) return std::nullopt;
  char house = AsciiUpper(text[0]);
  if (house < 'A' || house > 'P') return std::nullopt;
  int unit = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    unit = unit * 10 + (text[i] - '0');
  }
  if (text[1] == '0' || unit < 1 || unit > 16) return std::nullopt;
  return UnitCode{house, unit};
}

std::string UnitCodeText(UnitCode code) {
  return std::string(1, AsciiUpper(code.house)) + std::to_string(code.unit);
}
