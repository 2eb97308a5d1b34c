#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "core/hub_types.h"
#include "core/listing.h"
#include "core/state_saver.h"

// The units the hub goes by: the last listing confirmed, from lampsrv or,
// after a restart, from listing.txt beside the state file. lampsrv reads its
// house file only when it starts, and a reply may be cut short or dropped,
// so a listing that drops units counts only once a second LOAD, a little
// later, says the same; one without units, or that is no whole listing,
// drops none and is a problem until units come.
class ListingRefresh {
 public:
  struct Hooks {
    std::function<void()> want_load;  // a LOAD is due again
    std::function<void()> pages_changed;
    std::function<void()> status_changed;  // problem() changed
    std::function<UnitKind(UnitCode)> kind_of;
  };
  struct Periods {
    std::chrono::milliseconds confirm;  // the second LOAD's delay
    std::chrono::milliseconds retry;    // LOAD while there is a problem
  };

  ListingRefresh(Timers& timers, StateSaver& saver, Periods periods,
                 Hooks hooks);
  ~ListingRefresh();
  ListingRefresh(const ListingRefresh&) = delete;
  ListingRefresh& operator=(const ListingRefresh&) = delete;

  // Takes listing.txt beside `state_file`, if it holds a listing with units.
  void LoadStored(const std::string& state_file);
  // lampsrv's reply to LOAD, once STATUS showed that lampsrv gave it.
  void Arrived(const std::string& text);
  // A LOAD or its STATUS failed: a listing waiting to be confirmed is
  // forgotten (its timer still asks again).
  void DropUnconfirmed() { unconfirmed_.reset(); }
  // The saver's outcome for listing.txt.
  void Saved(const StateSaver::Outcome& outcome);

  const std::string& path() const { return listing_file_; }
  bool listed() const { return listed_; }
  const std::vector<Page>& pages() const { return pages_; }
  const std::vector<HubUnit>& units() const { return units_; }
  const HubUnit* Find(UnitCode code) const;
  // "" or why lampsrv's last reply to LOAD gave no units to go by.
  const std::string& problem() const { return problem_; }

 private:
  void SetProblem(const std::string& problem);
  void ScheduleLoad(std::chrono::milliseconds delay);
  void ForgetUnconfirmed();
  void UseListing(const std::string& text, Listing listing);
  void TakeListing(const std::string& text, Listing listing);
  void StoreListing();

  Timers& timers_;
  StateSaver& saver_;
  Periods periods_;
  Hooks hooks_;
  std::vector<Page> pages_;
  std::vector<HubUnit> units_;
  std::string listing_text_;
  bool listed_ = false;  // there is such a listing
  std::string listing_file_;
  std::string stored_text_;  // what listing.txt holds
  // A listing that drops units, waiting for a second LOAD to say the same.
  std::optional<std::string> unconfirmed_;
  // "" or why lampsrv's last listing is not taken (empty, no whole
  // listing): the units stay as they were.
  std::string problem_;
  Timers::TimerId confirm_ = 0;
};
