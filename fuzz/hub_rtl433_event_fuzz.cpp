// Any payload on rtl_433's events topic reads without a crash, a hang or
// reading out of bounds into a verdict; a frame's word is one whose 32 bits
// on the air read back as it, and any word reads as a press or as none.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/air_press.h"
#include "core/rf_word.h"
#include "mqtt/rtl433_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  Rtl433Event event = ReadRtl433Event(payload);
  if (VerdictText(event.verdict).empty()) abort();
  if (event.verdict != Rtl433Event::Verdict::kFrame) {
    if (event.word != 0) abort();
    return 0;
  }
  if (WordOfAirBits(AirBitsOf(event.word)) != event.word) abort();
  if (std::optional<AirPress> press = PressOfWord(event.word)) {
    if (press->house.letter < 'A' || press->house.letter > 'P') abort();
    if (press->HasUnit() && press->unit.House() != press->house) abort();
  }
  return 0;
}
