#include "http/access_token.h"

#include "http/header_text.h"

bool TokenMatches(std::string_view given, std::string_view expected) {
  std::size_t difference = given.size() ^ expected.size();
  for (std::size_t i = 0; i < given.size(); ++i) {
    unsigned char want =
        expected.empty()
            ? 0
            : static_cast<unsigned char>(expected[i % expected.size()]);
    difference |= static_cast<unsigned char>(given[i]) ^ want;
  }
  return difference == 0;
}

bool AuthorizationMatches(std::optional<std::string_view> authorization,
                          std::string_view token) {
  if (!authorization) return false;
  std::string_view text = TrimBlanks(*authorization);
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos ||
      !EqualsIgnoringCase(text.substr(0, space), "bearer")) {
    return false;
  }
  return TokenMatches(TrimBlanks(text.substr(space)), token);
}
