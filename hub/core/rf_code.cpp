/*
 * Turns a command word into the mark and space timings of a whole frame, copies included, and adds
 * up how long such timings last.
 */
#include "core/rf_code.h"

#include <cstdlib>

#include "core/rf_word.h"

namespace {

constexpr int kHeaderMarkUs = 8800;
constexpr int kHeaderSpaceUs = 4400;
constexpr int kPulseUs = 550;
constexpr int kZeroSpaceUs = 550;
constexpr int kOneSpaceUs = 1650;
constexpr int kGapUs = 40000;

}  // namespace

std::vector<int> RfCodeOf(uint16_t word) {
  const uint32_t bits = AirBitsOf(word);
  std::vector<int> copy{kHeaderMarkUs, -kHeaderSpaceUs};
  for (int bit = 31; bit >= 0; --bit) {
    copy.push_back(kPulseUs);
    copy.push_back((bits >> bit & 1u) ? -kOneSpaceUs : -kZeroSpaceUs);
  }
  // A space's length shows only when the next mark begins, so this closing pulse ends the last
  // bit's space.
  copy.push_back(kPulseUs);
  copy.push_back(-kGapUs);
  std::vector<int> code;
  code.reserve(copy.size() * kRfCopies);
  for (int i = 0; i < kRfCopies; ++i) {
    code.insert(code.end(), copy.begin(), copy.end());
  }
  return code;
}

// Spaces are negative, hence the absolute values. One copy is 13200 + 16 * 2200 + 16 * 1100 +
// 40550 = 106550 us, so five take 532750 us.
std::chrono::microseconds AirTimeOf(const std::vector<int>& code) {
  long long total = 0;
  for (int timing : code) total += std::abs(timing);
  return std::chrono::microseconds(total);
}
