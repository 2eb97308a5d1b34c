// Any bytes as the start of a request: the first look reads them without
// reading out of bounds, refuses only with a known status and a message,
// passes a head only where it ends (an empty line, within the bytes), and
// decides on a prefix as it decides on the whole: what a prefix refuses the
// whole refuses with the same status, since the server decides as the
// bytes trickle in.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/head_check.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckVerdict(std::string_view data, const HeadVerdict& verdict,
                  bool window_full) {
  switch (verdict.kind) {
    case HeadVerdict::Kind::kRefuse:
      Check(verdict.status == 400 || verdict.status == 413 ||
            verdict.status == 414 || verdict.status == 431 ||
            verdict.status == 501 || verdict.status == 505);
      Check(std::strlen(verdict.message) > 0);
      break;
    case HeadVerdict::Kind::kIncomplete:
      Check(!window_full);
      break;
    case HeadVerdict::Kind::kPass:
      Check(verdict.head_bytes >= 2 && verdict.head_bytes <= data.size());
      Check(data[verdict.head_bytes - 1] == '\n');
      Check(!verdict.chunked || verdict.body_bytes == 0);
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
  CheckVerdict(whole, all, false);
  CheckVerdict(whole, CheckRequestHead(whole, true), true);
  std::string_view prefix = whole.substr(0, cut);
  HeadVerdict part = CheckRequestHead(prefix, false);
  CheckVerdict(prefix, part, false);
  if (part.kind == HeadVerdict::Kind::kRefuse) {
    Check(all.kind == HeadVerdict::Kind::kRefuse);
    Check(all.status == part.status);
  }
  if (all.kind == HeadVerdict::Kind::kIncomplete) {
    Check(part.kind == HeadVerdict::Kind::kIncomplete);
  }
  // A head that passes in a part passes the same in the whole.
  if (part.kind == HeadVerdict::Kind::kPass && !part.chunked) {
    Check(all.kind == HeadVerdict::Kind::kPass);
    Check(all.head_bytes == part.head_bytes);
    Check(all.body_bytes == part.body_bytes);
  }
  return 0;
}
