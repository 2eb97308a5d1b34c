#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_loop.h"
#include "base/subscription.h"
#include "core/air_press.h"
#include "core/assumed_state.h"
#include "core/command_queue.h"
#include "core/hub_types.h"
#include "core/lampsrv_channel.h"
#include "core/listing.h"
#include "core/translate.h"
#include "core/unit_code.h"

class SaveWrites;

struct HubSettings {
  std::string lampsrv_host = "127.0.0.1";
  int lampsrv_port = 8080;
  std::string state_file = "state.json";
  std::set<UnitCode> appliances;  // on/off only
  int dim_steps = 32;
  // Each ON, OFF, all-on and all-off request goes this many times (1 to 3):
  // X10 RF is lossy at range. Dim and bright steps go once.
  int rf_repeat = 1;
  // How long lampsrv may take to answer a request: `answer_time`, plus
  // `frame_time` for every frame the request puts on the air (a frame takes
  // about 1.23 s).
  std::chrono::milliseconds answer_time{5000};
  std::chrono::milliseconds frame_time{1500};
  // The longest the hub waits for lampsrv's reply to a request it has sent
  // (lampsrv may be serving another client: 60 s of an idle client plus a
  // capped repeat of 32 frames). Past the normal time above the command is
  // "waiting at lampsrv"; past this its units' state is unknown.
  std::chrono::milliseconds reply_limit{100000};
  // LOAD while up: lampsrv reads its house file only when it starts (and
  // a failed request asks for LOAD at once), so rarely; each LOAD puts the
  // whole listing in lampsrv's log.
  std::chrono::milliseconds refresh_period{600000};
  std::chrono::milliseconds retry_period{5000};  // LOAD while down
  // A listing that drops units is taken only when a second LOAD this much
  // later says the same.
  std::chrono::milliseconds confirm_delay{3000};
  // LOAD while lampsrv's listing is empty or no whole listing (the first
  // time after confirm_delay): until it lists units, the units stay.
  std::chrono::milliseconds listing_retry{60000};
  // STATUS while the transmitter's port fails.
  std::chrono::milliseconds status_period{30000};
  // STATUS while up: its reply names lampsrv's start, and a new start (a
  // house file read anew) asks for LOAD at once.
  std::chrono::milliseconds idle_status_period{30000};
  // The soonest a changed state is written again after a save, and the
  // first wait before a failed save is tried again (doubling up to a
  // minute).
  std::chrono::milliseconds save_interval{250};
  std::chrono::milliseconds save_retry{2000};
};

// The hub's core, shared by the web remote and the MQTT bridge: the units
// from lampsrv's listing, their assumed state, and the queue of commands
// that goes to lampsrv one request at a time.
//
// It asks lampsrv for LOAD at Start(), after every failed request, and
// otherwise every refresh_period, and STATUS after each LOAD: lampsrv is up,
// and its listing counts, only once STATUS is answered as lampsrv answers
// it. A listing that drops units is taken only once a second LOAD says the
// same; one without units, or that is no whole listing (cut short), drops
// none. The last confirmed listing is kept in listing.txt beside the state
// file, so that this holds across a restart too. A command is reported sent
// only once lampsrv replied to every request it made and STATUS did not say
// that its port failed; then the assumed state changes, is saved (soon, at most
// a few times a second) and the unit observers hear of it. A request lampsrv
// took but does not answer in its normal time leaves its units pending, up
// to reply_limit; then their state is unknown. A command whose request
// reached lampsrv but was not answered (the connection closed, a wrong
// reply), or that lampsrv stopped taking after some of its requests, ends
// unknown: what lampsrv confirmed is kept, the rest is not known, and each
// unit has a note saying so. Commands are booked at most
// CommandQueue::kMaxFrames frames ahead, each counted from the state it will
// run from. While lampsrv does not take
// connections or answer LOAD, commands are refused and LOAD is retried in
// the background; while its transmitter's port fails, too, and STATUS is
// asked every status_period. While up, STATUS is asked every
// idle_status_period, and one that names another start of lampsrv than the
// listing's asks for LOAD at once.
class Hub {
 public:
  // Its own link to lampsrv at settings.lampsrv_host:lampsrv_port.
  Hub(EventLoop& loop, HubSettings settings);
  // On `timers` and `lampsrv` (both outliving the hub), its files written
  // as `writes` writes them (InlineWrites on the same timers: no thread, no
  // descriptor, no real time).
  Hub(Timers& timers, LampsrvChannel& lampsrv,
      std::unique_ptr<SaveWrites> writes, HubSettings settings);
  ~Hub();

  void Start();
  // Writes a changed state now and waits for the disk (before the process
  // exits); otherwise the state is written off the loop.
  void Flush();
  // The process ends: nothing more goes to lampsrv, and a request lampsrv
  // has, which it may act on after the hub is gone, leaves its units
  // unknown with a note, as a lost reply does (the command's `done` hears
  // it); then Flush(), and one line if the state could not be written.
  // The last call before the hub goes.
  void Stop();

  const std::vector<Page>& pages() const;
  // Every listed unit once, in listing order.
  std::vector<HubUnit> Units() const;
  std::optional<HubUnit> FindUnit(UnitCode code) const;
  // Whether the listing has a unit in house `house`.
  bool HasHouse(HouseCode house) const;
  UnitState StateOf(UnitCode code) const;
  bool lampsrv_up() const;
  int dim_steps() const;
  // Whether the unit's command was sent to lampsrv and is waiting for its
  // reply (lampsrv busy with another client).
  bool PendingOf(UnitCode code) const;
  // "" or, after a command whose reply never came, the sentence saying so;
  // kept until the next command to that unit.
  std::string NoteOf(UnitCode code) const;
  // The unit `code` with its state, PendingOf and NoteOf, as the front ends
  // show it; empty when it is not in the listing.
  std::optional<UnitView> ViewOf(UnitCode code) const;
  // "" or why the transmitter's port fails (lampsrv's STATUS line after
  // "FAIL ").
  std::string transmitter_error() const;
  // "" or why state.json cannot be written.
  std::string save_error() const;
  // "" or why lampsrv's last reply to LOAD gave no units to go by ("lampsrv's
  // listing is empty ..."); the units are those of the last confirmed
  // listing meanwhile, and commands to them still go out.
  std::string listing_problem() const;
  // The four above together, as the front ends show them.
  HubStatus Status() const;
  // Status().available(): lampsrv_up(), the transmitter working and a
  // listing with units.
  bool Available() const;

  // Hearing the air (a receiver such as rtl_433): a frame heard now,
  // carrying `word` (its complements checked). Copies of one press count
  // once; a heard press of a listed house changes the units' state as the
  // modules take it (a remote's dim or bright on the house's last addressed
  // unit, its level then estimated), and the hub's own frames come back
  // without acting twice (AirHearing says how). False for a word that is
  // no press (counted as ignored).
  bool HearWord(uint16_t word);
  // An event from the receiver that is no X10 RF frame to go by: counted in
  // Status().rf_ignored.
  void CountIgnored();
  // Whether the last command to the unit was heard on the air (UnitView).
  std::optional<bool> HeardOf(UnitCode code) const;
  bool EstimatedOf(UnitCode code) const;

  // Spelled Hub::Refusal and Hub::Submitted where the hub is at hand.
  using Refusal = ::Refusal;
  using Submitted = ::Submitted;
  using Done = std::function<void(const CommandOutcome&)>;
  // Run once from the loop when the command was sent to lampsrv and not
  // answered within its normal time: its units are pending from then on,
  // and `done` comes later with kSent or kUnknown.
  using Waiting = std::function<void()>;
  // Checks and queues a command; `done` runs later, from the loop, only when
  // the command was queued (refusal kNone).
  Submitted SubmitUnit(UnitCode code, UnitTarget target, Done done,
                       Waiting waiting = nullptr);
  Submitted SubmitHouse(HouseCode house, HouseCommand command, int steps,
                        Done done, Waiting waiting = nullptr);
  // What a command to text that is no unit code (or no house letter) gets:
  // the refusal of a unit (or house) the listing lacks, naming `given` as
  // it was typed.
  Submitted RefuseUnitText(std::string_view given) const;
  Submitted RefuseHouseText(std::string_view given) const;

  // Observers, called from the loop after the change, for as long as the
  // returned subscription lives.
  // Also when PendingOf or NoteOf of a unit changes.
  Subscription OnUnitChanged(
      std::function<void(UnitCode code, const UnitState&)> changed);
  Subscription OnPagesChanged(std::function<void()> changed);
  Subscription OnLampsrvChanged(std::function<void(bool up)> changed);
  // Whenever lampsrv_up(), transmitter_error(), save_error() or
  // listing_problem() changes, and the receiver, unheard and last_heard
  // parts of Status() (not rf_ignored, which may change at any rate).
  Subscription OnStatusChanged(std::function<void()> changed);
  // Each press heard on the air, once (at its first copy), of a unit in the
  // listing or not; the hub's own frames are no press.
  Subscription OnPressHeard(std::function<void(const AirPress&)> heard);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
