#pragma once

#include <string_view>

// The web remote's files, embedded at build time from hub/web/.
struct WebAsset {
  std::string_view path;          // "/index.html", "/app.js"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::string_view body;
};

// "/" is "/index.html"; nothing for an unknown path.
const WebAsset* FindWebAsset(std::string_view path);
