#pragma once

#include <optional>
#include <string_view>

// The API's access token, as a request's Authorization header gives it.

// Compares in time that depends only on the length of `given`, never on
// where it first differs from `expected`.
bool TokenMatches(std::string_view given, std::string_view expected);
// The Authorization header "Bearer <token>" (scheme in any case).
bool AuthorizationMatches(std::optional<std::string_view> authorization,
                          std::string_view token);
