#pragma once

#include <optional>
#include <string>

// The last listing the hub confirmed, kept as lampsrv sent it in
// listing.txt beside state.json, so that a restart compares lampsrv's
// first listing with it instead of taking whatever comes first (a reply
// cut short while lampsrv restarts would otherwise drop every unit).
//
// Written as the state is: a temporary file beside it (listing.txt.tmp),
// fsync, rename over the old one, fsync of the directory; a reader sees the
// old listing or the new one whole.

// The file's text; nothing when it is absent (`error` left empty) or
// cannot be read (`error` says why).
std::optional<std::string> LoadStoredListing(const std::string& path,
                                             std::string* error);

// False, with `error` naming the call that failed, when it could not be
// written; the old file is then left as it was.
bool SaveStoredListing(const std::string& path, const std::string& text,
                       std::string* error);

// listing.txt in the folder of `state_file`.
std::string StoredListingPath(const std::string& state_file);
