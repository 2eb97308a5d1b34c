#include "core/listing_refresh.h"

#include <set>
#include <utility>

#include "base/duration_text.h"
#include "base/log.h"
#include "core/stored_listing.h"

namespace {

std::set<UnitCode> CodesOf(const std::vector<Page>& listed_pages) {
  std::set<UnitCode> codes;
  for (const Page& page : listed_pages) {
    for (const ListedUnit& unit : page.units) codes.insert(unit.code);
  }
  return codes;
}

// "" or why a reply of lampsrv's to LOAD gives no units to go by.
std::string ProblemOf(const std::string& text, const Listing& listing) {
  if (!listing.fault.empty()) {
    return "lampsrv's reply to LOAD is no whole listing (" + listing.fault +
           ")";
  }
  if (text.compare(0, 6, "NOFILE") == 0) {
    return "lampsrv has no house file (LOAD answers NOFILE)";
  }
  if (text.empty()) {
    return "lampsrv's listing is empty (its house file may be over its "
           "limit: see lampsrv's log)";
  }
  if (listing.pages.empty()) return "lampsrv's listing has no units";
  return "";
}

}  // namespace

ListingRefresh::ListingRefresh(Timers& timers, StateSaver& saver,
                               Periods periods, Hooks hooks)
    : timers_(timers),
      saver_(saver),
      periods_(periods),
      hooks_(std::move(hooks)) {}

ListingRefresh::~ListingRefresh() { timers_.Cancel(confirm_); }

const HubUnit* ListingRefresh::Find(UnitCode code) const {
  for (const HubUnit& unit : units_) {
    if (unit.code == code) return &unit;
  }
  return nullptr;
}

// lampsrv reads its house file only when it starts, and a reply may be
// cut short (lampsrv restarting) or dropped: a listing that drops units
// is taken only when a second LOAD, a little later, says the same; a
// reply without units or that is no whole listing drops none, and is
// asked for again. Only the very first listing, with none kept from an
// earlier run, is taken as it comes.
void ListingRefresh::Arrived(const std::string& text) {
  Listing listing = ParseListing(text);
  std::string problem = ProblemOf(text, listing);
  if (!problem.empty()) {
    unconfirmed_.reset();
    // Once soon (a dropped reply), then now and then.
    ScheduleLoad(problem_.empty() ? periods_.confirm : periods_.retry);
    SetProblem(problem);
    return;
  }
  SetProblem("");
  if (!listed_) {
    TakeListing(text, std::move(listing));
    return;
  }
  if (text == listing_text_) {
    ForgetUnconfirmed();
    return;
  }
  std::set<UnitCode> known = CodesOf(pages_);
  std::set<UnitCode> now = CodesOf(listing.pages);
  std::size_t dropped = 0;
  for (UnitCode code : known) dropped += now.count(code) == 0;
  if (dropped == 0 || (unconfirmed_ && *unconfirmed_ == text)) {
    ForgetUnconfirmed();
    TakeListing(text, std::move(listing));
    return;
  }
  if (!unconfirmed_) {
    HubLog("lampsrv's listing leaves out " + std::to_string(dropped) + " of " +
           std::to_string(known.size()) + " units; asking again in " +
           SecondsText(periods_.confirm) + " s before dropping them");
  }
  unconfirmed_ = text;
  ScheduleLoad(periods_.confirm);
}

void ListingRefresh::SetProblem(const std::string& problem) {
  if (problem == problem_) return;
  bool was_problem = !problem_.empty();
  problem_ = problem;
  if (!problem.empty()) {
    std::size_t kept = units_.size();
    HubLog(problem + ": " +
           (kept == 0
                ? std::string("no units")
                : "the " + std::to_string(kept) + " unit" +
                      (kept == 1 ? "" : "s") + " it listed last are kept") +
           "; asking again in " + SecondsText(periods_.confirm) +
           " s, then every " + SecondsText(periods_.retry) + " s");
  } else if (was_problem) {
    HubLog("lampsrv's listing has units again");
  }
  hooks_.status_changed();
}

void ListingRefresh::ScheduleLoad(std::chrono::milliseconds delay) {
  timers_.Cancel(confirm_);
  confirm_ = timers_.After(delay, [this] {
    confirm_ = 0;
    hooks_.want_load();
  });
}

void ListingRefresh::ForgetUnconfirmed() {
  unconfirmed_.reset();
  timers_.Cancel(confirm_);
  confirm_ = 0;
}

// The pages and units of a listing that has units.
void ListingRefresh::UseListing(const std::string& text, Listing listing) {
  listed_ = true;
  listing_text_ = text;
  pages_ = std::move(listing.pages);
  units_.clear();
  for (const Page& page : pages_) {
    for (const ListedUnit& listed_unit : page.units) {
      bool seen = false;
      for (const HubUnit& unit : units_)
        seen = seen || unit.code == listed_unit.code;
      if (seen) continue;
      units_.push_back(HubUnit{listed_unit.code, listed_unit.label,
                               hooks_.kind_of(listed_unit.code)});
    }
  }
}

void ListingRefresh::TakeListing(const std::string& text, Listing listing) {
  for (const std::string& note : listing.notes) HubLog(note);
  UseListing(text, std::move(listing));
  HubLog("lampsrv lists " + std::to_string(pages_.size()) + " pages, " +
         std::to_string(units_.size()) + " units");
  StoreListing();
  hooks_.pages_changed();
}

// The listing a restart goes by. Rarely written: only when lampsrv's
// house file changed; off the loop, as the state is.
void ListingRefresh::StoreListing() {
  if (listing_text_ == stored_text_) return;
  stored_text_ = listing_text_;
  saver_.Save(listing_file_, listing_text_);
}

void ListingRefresh::Saved(const StateSaver::Outcome& outcome) {
  if (outcome.saved) return;
  HubLog("listing: " + outcome.error +
         "; after a restart the hub will take lampsrv's first listing "
         "as it comes");
}

void ListingRefresh::LoadStored(const std::string& state_file) {
  listing_file_ = StoredListingPath(state_file);
  std::string error;
  std::optional<std::string> text = ::LoadStoredListing(listing_file_, &error);
  if (!error.empty()) HubLog("listing: " + error);
  if (!text) return;
  Listing listing = ParseListing(*text);
  if (!ProblemOf(*text, listing).empty()) {
    HubLog("listing: " + listing_file_ +
           " holds no listing with units; ignored");
    return;
  }
  stored_text_ = *text;
  UseListing(*text, std::move(listing));
  HubLog("listing: " + std::to_string(units_.size()) + " units from " +
         listing_file_ + ", until lampsrv's own listing confirms them");
}
