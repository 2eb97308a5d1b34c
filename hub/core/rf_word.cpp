/*
 * Packs a command word with its check bytes and unpacks it again: 0x6098 becomes 0x609F9867, while
 * 0x609F9866 gives back nothing.
 */
#include "core/rf_word.h"

uint32_t AirBitsOf(uint16_t word) {
  uint32_t first = word >> 8;
  uint32_t second = word & 0xFFu;
  // The masks drop the upper bits that ~ sets in a 32-bit value, which would overwrite the
  // neighbouring bytes.
  return first << 24 | (~first & 0xFFu) << 16 | second << 8 | (~second & 0xFFu);
}

std::optional<uint16_t> WordOfAirBits(uint32_t bits) {
  uint32_t first = bits >> 24;
  uint32_t second = bits >> 8 & 0xFFu;
  if ((bits >> 16 & 0xFFu) != (~first & 0xFFu)) return std::nullopt;
  if ((bits & 0xFFu) != (~second & 0xFFu)) return std::nullopt;
  return static_cast<uint16_t>(first << 8 | second);
}
