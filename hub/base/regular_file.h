#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Reads back a file the hub keeps in its state directory (state.json,
// listing.txt) without ever waiting on what has taken its name: a FIFO's
// open waits for a writer, and the open of a device may act on it (a
// serial port's open raises its lines). Only a regular file (a link to one
// too) is opened at all, without blocking, and read when it still is one
// once open, and when it holds at most `limit` bytes.
//
// The file's bytes; nothing when there is no such file (`error` left
// empty), or it cannot be taken: `error` then says why ("open
// /var/lib/x/state.json: Permission denied", "/var/lib/x/listing.txt is no
// regular file", "/var/lib/x/listing.txt is too long for `what`").
std::optional<std::string> ReadRegularFile(const std::string& path,
                                           std::size_t limit,
                                           const std::string& what,
                                           std::string* error);
