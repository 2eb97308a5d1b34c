#include "core/stored_listing.h"

#include "base/regular_file.h"

namespace {

// lampsrv's listing is under 6400 bytes; a larger file is none of ours.
constexpr std::size_t kLongestFile = 1 << 16;

}  // namespace

std::optional<std::string> LoadStoredListing(const std::string& path,
                                             std::string* error) {
  return ReadRegularFile(path, kLongestFile, "a listing", error);
}

std::string StoredListingPath(const std::string& state_file) {
  std::size_t slash = state_file.rfind('/');
  if (slash == std::string::npos) return "listing.txt";
  return state_file.substr(0, slash + 1) + "listing.txt";
}
