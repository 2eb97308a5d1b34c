#pragma once

#include <string>

// Puts `bytes` in the file at `path` so that a reader, a crash or a power cut
// finds the old content or the new one whole, never a mix: they are written
// to PATH.tmp beside it, fsynced, renamed over the file, and the directory is
// fsynced, so the rename is on disk too when this returns true.
//
// False when a call failed: `error` names the call, its file and errno's
// words ("fsync /var/lib/x/state.json.tmp: Input/output error"), and
// `error_number` is its errno. PATH.tmp is made afresh by each write,
// never through a link (whatever has its name is removed first, and the
// file created exclusively), and removed when a write fails, so only a
// crash mid-write leaves it behind.
//
// It may wait seconds for a slow disk, so the hub calls it off its loop
// (StateSaver); it touches nothing but its arguments and the files, and is
// safe on any thread.
bool WriteFileAtomically(const std::string& path, const std::string& bytes,
                         std::string* error, int* error_number = nullptr);
