#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/translate.h"

// The assumed state of every unit the hub has sent to, and for each house
// the unit addressed last, kept in state.json in the state directory.
//
//   {"units":{"A1":{"on":true,"level":20},"B2":{"on":false,"level":null}},
//    "last_addressed":{"A":"A1"}}
//
// Written atomically (WriteFileAtomically: a temporary file beside it, fsync,
// rename, fsync of the directory), so a restart or a power cut loses nothing
// and a torn file is never read. The hub writes Text() off its loop through
// a StateSaver; Save() writes it here and now.
class AssumedState {
 public:
  // A missing file is an empty state (`error` left empty); a file that does not
  // parse is moved aside to state.json.bad and an empty state used (`error`
  // says so). One that cannot be read, or is no regular file (a FIFO would
  // hold the hub in its open; ReadRegularFile), is left where it is, and
  // the state is empty (`error` says why).
  static AssumedState Load(const std::string& path, std::string* error);

  // Setting a state with both parts empty forgets it. The setters say
  // whether anything changed.
  UnitState Get(UnitCode code) const;  // unknown: both empty
  bool Set(UnitCode code, const UnitState& state);
  std::optional<UnitCode> LastAddressed(HouseCode house) const;
  // Makes `code` the last addressed unit of its house.
  bool SetLastAddressed(UnitCode code);

  // Lowers every level above `dim_steps` to it (after the dim steps were
  // lowered); gives how many it lowered.
  int ClampLevels(int dim_steps);

  // The whole state as state.json holds it.
  std::string Text() const;
  // Writes the whole state, waiting for the disk; false (with `error` naming
  // the call, and `error_number` its errno) when it could not. The temporary
  // file is state.json.tmp, made afresh by each save and removed when a save
  // fails, so only a crash mid-save leaves it behind (WriteFileAtomically).
  bool Save(std::string* error, int* error_number = nullptr) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::map<UnitCode, UnitState> units_;
  std::map<HouseCode, UnitCode> last_addressed_;
};
