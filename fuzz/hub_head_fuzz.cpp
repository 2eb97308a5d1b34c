// Any bytes as the start of a connection's first request: the first look
// reads them without reading out of bounds, refuses only with a known
// status and a message, and decides on a prefix as it decides on the
// whole: what a prefix refuses (a line already whole) the whole refuses
// with the same status, since the server decides as the bytes trickle in.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/head_check.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckVerdict(const HeadVerdict& verdict, bool window_full) {
  switch (verdict.kind) {
    case HeadVerdict::Kind::kRefuse:
      Check(verdict.status == 400 || verdict.status == 413 ||
            verdict.status == 501 || verdict.status == 505);
      Check(std::strlen(verdict.message) > 0);
      break;
    case HeadVerdict::Kind::kIncomplete:
      Check(!window_full);
      break;
    case HeadVerdict::Kind::kPass:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks where the bytes are cut in two.
  std::size_t cut = data[0] * (size - 1) / 255;
  std::string_view whole(reinterpret_cast<const char*>(data) + 1, size - 1);
  HeadVerdict all = CheckRequestHead(whole, false);
  CheckVerdict(all, false);
  CheckVerdict(CheckRequestHead(whole, true), true);
  HeadVerdict part = CheckRequestHead(whole.substr(0, cut), false);
  CheckVerdict(part, false);
  if (part.kind == HeadVerdict::Kind::kRefuse) {
    Check(all.kind == HeadVerdict::Kind::kRefuse);
    Check(all.status == part.status);
  }
  if (all.kind == HeadVerdict::Kind::kIncomplete) {
    Check(part.kind == HeadVerdict::Kind::kIncomplete);
  }
  return 0;
}
