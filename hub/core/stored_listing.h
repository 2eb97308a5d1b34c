#pragma once

#include <optional>
#include <string>

// The last listing the hub confirmed, kept as lampsrv sent it in
// listing.txt beside state.json, so that a restart compares lampsrv's
// first listing with it instead of taking whatever comes first (a reply
// cut short while lampsrv restarts would otherwise drop every unit).
//
// Written as the state is, off the loop (StateSaver, WriteFileAtomically):
// a reader sees the old listing or the new one whole.

// The file's text; nothing when it is absent (`error` left empty) or
// cannot be read, or is no regular file (ReadRegularFile: `error` says
// why).
std::optional<std::string> LoadStoredListing(const std::string& path,
                                             std::string* error);

// listing.txt in the folder of `state_file`.
std::string StoredListingPath(const std::string& state_file);
