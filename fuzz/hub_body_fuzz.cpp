// Any request body, of any bytes, parses without reading out of bounds into
// a target of the body's shape or a refusal with a message (the hub checks
// ranges when the command is submitted). The documents the
// hub renders from any bytes (a label from lampsrv's listing) are always
// valid JSON that reads back to the same label when it was UTF-8. The
// Host, Origin and Authorization checks take any bytes too.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/access_token.h"
#include "http/json_documents.h"
#include "http/request_body.h"
#include "http/request_source.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsUtf8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  UnitBody unit = ParseUnitBody(input);
  Check(unit.target.has_value() != !unit.error.empty());
  if (unit.target) Check(input.size() <= kMaxBodyBytes);

  HouseBody house = ParseHouseBody(input);
  Check(house.command.has_value() != !house.error.empty());
  if (house.command) {
    Check(input.size() <= kMaxBodyBytes);
    bool stepped = *house.command == HouseCommand::kDim ||
                   *house.command == HouseCommand::kBright;
    if (!stepped) Check(house.steps == 0);
  }

  // A document with these bytes as the label is one line of valid JSON.
  UnitView view{
      UnitCode{'A', 1}, std::string(input), UnitKind::kLight, {true, 3}};
  std::string document = UnitJson(view);
  Check(document.find('\n') == std::string::npos);
  nlohmann::json back = nlohmann::json::parse(document, nullptr, false);
  Check(!back.is_discarded() && back.is_object());
  if (IsUtf8(input)) Check(back["label"] == std::string(input));

  // A token always matches itself, never with a byte changed.
  if (!input.empty()) {
    Check(TokenMatches(input, input));
    std::string changed(input);
    changed.back() = static_cast<char>(changed.back() ^ 1);
    Check(!TokenMatches(changed, input));
  }

  // A Host with characters no host name has is never allowed, whatever
  // the allowed names.
  bool allowed = HostAllowed(input, {std::string(input)});
  if (input.find_first_of("@/?#\\") != std::string_view::npos) {
    Check(!allowed);
  }
  (void)OriginMatchesHost(input, "127.0.0.1:8081");
  (void)OriginMatchesHost("http://127.0.0.1:8081", input);
  (void)IsJsonContentType(input);
  (void)AuthorizationMatches(input, "token");
  return 0;
}
