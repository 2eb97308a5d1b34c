/*
 * Runs one command at a time against lampsrv, or through a radio of the hub's own, and keeps the
 * assumed state of the units in step with what was sent and what was heard on the air. Submitted
 * commands pass the checks, wait in the queue and are taken out by Pump(), which puts the hub's
 * own LOAD and STATUS requests before them. Replies, radio changes and command ends schedule the
 * next turn. State changes go to the saver and to the observers. Start() sets the first LOAD
 * going, and Stop() comes last.
 */
#include "core/hub.h"

#include <cstring>
#include <deque>
#include <set>
#include <utility>

#include "base/log.h"
#include "core/admission.h"
#include "core/air_hearing.h"
#include "core/booking.h"
#include "core/lampsrv_health.h"
#include "core/lampsrv_link.h"
#include "core/listing_refresh.h"
#include "core/plan_runner.h"
#include "core/radio_sender.h"
#include "core/radio_words.h"
#include "core/save_writes.h"
#include "core/state_saver.h"

namespace {

// "data/state.json" gives "state.json"; a path without a slash is returned whole.
std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Members are built in the order declared here, and several take references to, or values from,
// earlier ones: admission asks SecondsPerFrame(), which reads radio, and runner is given link,
// state, booking, queue, admission and health. Keep those first when moving a member. The hooks
// capture `this` and may name later members, so they must not be run during construction.
struct Hub::Impl {
  Timers& timers;
  HubSettings settings;
  std::unique_ptr<LampsrvLink> own_link;  // unless one was handed in
  // Refers to *own_link or to the channel handed in, so the rest of the code need not know which.
  LampsrvChannel& link;
  // With a radio of the hub's own, the frames go through it.
  RadioChannel* radio_channel;
  std::unique_ptr<RadioSender> radio;
  AssumedState state;
  // A LOAD's reply, waiting for STATUS to show that lampsrv gave it.
  std::optional<std::string> load_reply;
  Booking booking;
  CommandQueue queue;
  Admission admission;
  // A wish, not a request: set several times before Pump() gets to it, it still makes one LOAD.
  // The same goes for status_wanted.
  bool load_wanted = false;
  bool status_wanted = false;
  bool stopped = false;  // nothing more goes to lampsrv
  LampsrvHealth health;
  PlanRunner runner;
  std::string save_error;  // "" or why state.json cannot be written
  // Writes state.json off the loop, at most every save_interval.
  StateSaver saver;
  ListingRefresh listing;
  AirHearing hearing;
  // Units whose level counts a remote's steps heard on the air.
  std::set<UnitCode> estimated;
  long rf_ignored = 0;

  EventLoop::TimerId refresh = 0;
  // 0 while no turn is scheduled, which is what SchedulePump() tests.
  EventLoop::TimerId pump = 0;

  Observers<UnitCode, const UnitState&> unit_observers;
  Observers<> pages_observers;
  Observers<bool> lampsrv_observers;
  Observers<> status_observers;
  Observers<const AirPress&> press_observers;

  Impl(Timers& timers, std::unique_ptr<LampsrvLink> own,
       LampsrvChannel& channel, std::unique_ptr<SaveWrites> writes,
       HubSettings given, RadioChannel* radio_given)
      : timers(timers),
        settings(std::move(given)),
        own_link(std::move(own)),
        link(channel),
        radio_channel(radio_given),
        radio(radio_given ? std::make_unique<RadioSender>(timers, *radio_given)
                          : nullptr),
        booking(
            {settings.dim_steps, settings.rf_repeat,
             [this](UnitCode code) { return KindOf(code); },
             [this](const QueuedCommand& command) { return Reach(command); }}),
        queue(
            settings.dim_steps,
            [this](const std::vector<QueuedCommand*>& order) { Book(order); }),
        admission(
            queue, [this] { return runner.OnTheAir(); }, SecondsPerFrame()),
        health(timers, link.address(),
               {settings.retry_period, settings.status_period,
                settings.idle_status_period},
               HealthHooks()),
        runner({timers, link, state, booking, queue, admission, health,
                radio.get()},
               {settings.dim_steps, settings.answer_time, settings.frame_time,
                settings.reply_limit},
               RunnerHooks()),
        saver(timers,
              StateSaver::Timing{settings.save_interval, settings.save_retry},
              std::move(writes)),
        listing(timers, saver, {settings.confirm_delay, settings.listing_retry},
                ListingHooks()),
        hearing(timers, HearingHooks()) {
    // One saver writes both state.json and the listing's file, so the path tells whose outcome it
    // is. This is set before the MarkDirty() below can ask for a write.
    saver.OnOutcome([this](const StateSaver::Outcome& outcome) {
      if (outcome.path == state.path()) Saved(outcome);
      if (outcome.path == listing.path()) listing.Saved(outcome);
    });
    std::string error;
    state = AssumedState::Load(settings.state_file, &error);
    if (!error.empty()) HubLog("state: " + error);
    // dim_steps may have been set lower since the state was saved: with 32 steps now, a saved
    // level of 40 is out of range. The lowered levels are saved at once.
    int lowered = state.ClampLevels(settings.dim_steps);
    if (lowered > 0) {
      HubLog("state: " + std::to_string(lowered) + " saved level" +
             (lowered == 1 ? "" : "s") + " above the dim steps lowered to " +
             std::to_string(settings.dim_steps));
      MarkDirty();
    }
    listing.LoadStored(settings.state_file);
    if (radio_channel) {
      radio_channel->OnAvailabilityChanged([this] { RadioChanged(); });
    }
  }

  ~Impl() {
    // The callback captures this Impl, so it is taken back before anything here is torn down.
    if (radio_channel) radio_channel->OnAvailabilityChanged(nullptr);
    Flush();
    for (EventLoop::TimerId timer : {refresh, pump}) {
      timers.Cancel(timer);
    }
  }

  UnitKind KindOf(UnitCode code) const {
    return settings.appliances.count(code) ? UnitKind::kSwitch
                                           : UnitKind::kLight;
  }

  void NotifyUnit(UnitCode code) {
    UnitState unit_state = state.Get(code);
    unit_observers.Notify(code, unit_state);
  }

  void NotifyStatus() { status_observers.Notify(); }

  // ---- the radio

  double SecondsPerFrame() const {
    // Runs during construction too, for admission, and so reads nothing declared after radio.
    if (!radio) return CommandQueue::kSecondsPerFrame;
    return std::chrono::duration<double>(RadioSender::FrameAirTime()).count();
  }

  // "" or why commands do not go out: lampsrv's port failing, or the radio
  // taking no frames.
  std::string TransmitterError() const {
    return radio ? radio_channel->unavailable() : health.transmitter();
  }

  // Nothing waiting would go out while the radio is away; once it is back,
  // the queue turns again.
  void RadioChanged() {
    std::string why = radio_channel->unavailable();
    if (!why.empty()) {
      // Empties the queue, telling each waiting command why. A command already being run is not in
      // the queue and is left to the runner.
      FailWaiting(CommandOutcome::NotSent("not sent: " + why));
    } else {
      SchedulePump();
    }
    NotifyStatus();
  }

  // ---- the turn of the queue

  // Every turn of the queue runs from the loop, so `done` never runs inside
  // a Submit call.
  void SchedulePump() {
    // One scheduled turn serves all who ask before it runs.
    if (pump != 0) return;
    pump = timers.After(std::chrono::milliseconds(0), [this] {
      // Cleared before Pump(), so that a SchedulePump() made during the turn arms a new one
      // instead of being taken for this one.
      pump = 0;
      Pump();
    });
  }

  void Pump() {
    // A turn that finds a request or command under way does nothing and is not repeated from here.
    // Whatever ends that work must schedule the next turn, as LoadAnswered(), SendStatus() and the
    // runner's schedule_pump hook do; otherwise the queue stands still.
    if (stopped || link.busy() || runner.busy()) return;
    // First of all, so that no command comes between a LOAD and the STATUS that vouches for it.
    // This STATUS also serves any other wish for one.
    if (load_reply) {
      status_wanted = false;
      SendStatus();
      return;
    }
    // Ahead of the test of health.up(), because a LOAD and its STATUS are how lampsrv comes up
    // again.
    if (load_wanted) {
      load_wanted = false;
      SendLoad();
      return;
    }
    // While lampsrv is down the wish is kept, and the STATUS after the next answered LOAD settles
    // it.
    if (status_wanted && health.up()) {
      status_wanted = false;
      SendStatus();
      return;
    }
    if (!health.up()) return;
    std::optional<QueuedCommand> command = queue.Pop();
    if (!command) return;
    // Before Run(), while the command is still whole: the plan is worked out from the state as it
    // is now, and its words must be known before the first frame can be heard coming back.
    ListenFor(*command);
    runner.Run(std::move(*command));
  }

  // ---- hearing the air

  AirHearing::Hooks HearingHooks() {
    AirHearing::Hooks hooks;
    hooks.mark_changed = [this](UnitCode code) {
      if (listing.Find(code) != nullptr) NotifyUnit(code);
    };
    hooks.status_changed = [this] { NotifyStatus(); };
    return hooks;
  }

  // The command about to go out: its frames are listened for, and once it
  // went out its units' levels are the hub's again. Through the radio its
  // house functions are the remotes' words, not lampsrv's.
  void ListenFor(QueuedCommand& command) {
    // The frames expected back, from the plan's steps in order. By radio a step can give several
    // words; by lampsrv a request gives one or none.
    std::vector<uint16_t> words;
    for (const PlanStep& step : booking.PlanFor(command, state)) {
      if (radio) {
        for (uint16_t word : RadioWordsOf(step)) words.push_back(word);
      } else if (std::optional<uint16_t> word = WordOfRequest(step.request)) {
        words.push_back(*word);
      }
    }
    std::vector<UnitCode> units = Reach(command);
    AirHearing::CommandId id = hearing.Began(words, units);
    // `units` is copied into the callback because the listing may change before the command ends,
    // and the same units must be closed as were begun.
    command.done.push_back([this, id, units](const CommandOutcome& outcome) {
      // An unknown outcome counts as gone out, since frames may have been on the air. Only a
      // command that was not sent leaves the estimated marks alone.
      bool went_out = outcome.result != CommandOutcome::Result::kNotSent;
      hearing.Ended(id, went_out);
      if (!went_out) return;
      for (UnitCode code : units) {
        if (estimated.erase(code) > 0) NotifyUnit(code);
      }
    });
  }

  bool HearWord(uint16_t word) {
    std::optional<AirPress> press = PressOfWord(word);
    if (!press) {
      ++rf_ignored;
      return false;
    }
    AirHearing::Copy copy = hearing.Hear(word, *press);
    if (copy.own) return true;
    // A later copy of a press acts only when it brings further steps, as a held dim can; a plain
    // on or off heard three times is applied once. The press observers hear just the first copy,
    // after the state has changed.
    if (copy.first || copy.steps > 0) Apply(copy);
    if (copy.first) press_observers.Notify(copy.press);
    return true;
  }

  // A press heard from a remote, a wall switch or a sensor: the units of
  // its house as the modules take it.
  void Apply(const AirHearing::Copy& copy) {
    const AirPress& press = copy.press;
    std::set<UnitCode> changed;
    bool dirty = false;
    if (press.HasUnit()) {
      if (const HubUnit* unit = listing.Find(press.unit)) {
        UnitTarget target{press.kind == AirPress::Kind::kOn
                              ? UnitTarget::Kind::kOn
                              : UnitTarget::Kind::kOff};
        // Nothing is sent here: the plan is made only for the state after its last step, the same
        // reckoning the hub uses for its own commands. The plan must have at least one step.
        Plan plan = PlanUnit(unit->code, unit->kind, state.Get(unit->code),
                             target, settings.dim_steps);
        if (state.Set(unit->code, plan.back().after)) dirty = true;
        // An off ends the guess about the level; an on leaves the mark as it was.
        if (target.kind == UnitTarget::Kind::kOff) {
          estimated.erase(unit->code);
        }
        changed.insert(unit->code);
      }
      // Listed or not, it is the unit the house's dim steps act on now.
      if (state.SetLastAddressed(press.unit)) dirty = true;
    } else {
      ApplyHouse(copy, &changed, &dirty);
    }
    // Commands still waiting were counted from the state before this press, so they are booked
    // anew from the changed one.
    if (dirty) {
      MarkDirty();
      queue.Rebook();
    }
    // Told once per unit and after the whole press is applied, so an observer that reads other
    // units of the house sees them changed too.
    for (UnitCode code : changed) NotifyUnit(code);
  }

  void ApplyHouse(const AirHearing::Copy& copy, std::set<UnitCode>* changed,
                  bool* dirty) {
    const AirPress& press = copy.press;
    HouseCommand command = press.command;
    bool stepped = press.Stepped();
    for (const HubUnit& unit : listing.units()) {
      if (unit.code.House() != press.house) continue;
      // Dim and bright name no unit on the air: they act on the one the house addressed last, so
      // each unit's new state depends on whether that is itself.
      LastAddressedIs last = Booking::LastIs(state, unit.code);
      UnitState after =
          AfterHouseCommand(command, copy.steps, unit.kind, last,
                            state.Get(unit.code), settings.dim_steps);
      if (state.Set(unit.code, after)) *dirty = true;
      changed->insert(unit.code);
      // Say a remote dims house A while lamp A1 was addressed last: A1 is marked as estimated, and
      // lamp A2 is not. A later all-off clears the mark, while all-lights-on and steps meant for
      // another unit leave it.
      bool now_estimated = stepped && unit.kind == UnitKind::kLight &&
                           last == LastAddressedIs::kThis;
      if (now_estimated) {
        estimated.insert(unit.code);
      } else if (!stepped && command != HouseCommand::kAllLightsOn) {
        estimated.erase(unit.code);
      }
    }
  }

  // ---- the listing

  void SendLoad() {
    // LOAD puts no frame on the air, so its time allows for 0 frames.
    link.Send(
        "LOAD", runner.TimingFor(0),
        [this](const LampsrvChannel::Reply& reply) { LoadAnswered(reply); },
        [this] { runner.Late(); });
  }

  void LoadAnswered(const LampsrvChannel::Reply& reply) {
    // The runner is told first that the hub's own request is over, before the reply leads to
    // anything new.
    runner.OwnRequestAnswered();
    if (!reply.ok) {
      // Whatever the known pages were, they stay.
      listing.DropUnconfirmed();
      health.GoDown(reply.error);
      SchedulePump();
      return;
    }
    // A service that takes the connection and closes it gives an empty
    // reply too: the listing counts only once STATUS was answered as
    // lampsrv answers it.
    load_reply = reply.text;
    SchedulePump();
  }

  ListingRefresh::Hooks ListingHooks() {
    ListingRefresh::Hooks hooks;
    hooks.want_load = [this] {
      // The wish is kept even if Pump() returns at once because something is under way; a later
      // turn takes it up.
      load_wanted = true;
      Pump();
    };
    hooks.pages_changed = [this] { pages_observers.Notify(); };
    hooks.status_changed = [this] { NotifyStatus(); };
    hooks.kind_of = [this](UnitCode code) { return KindOf(code); };
    return hooks;
  }

  LampsrvHealth::Hooks HealthHooks() {
    LampsrvHealth::Hooks hooks;
    hooks.fail_waiting = [this](const CommandOutcome& outcome) {
      FailWaiting(outcome);
    };
    hooks.lampsrv_changed = [this](bool up) { lampsrv_observers.Notify(up); };
    hooks.status_changed = [this] { NotifyStatus(); };
    hooks.want_load = [this] {
      load_wanted = true;
      Pump();
    };
    hooks.want_status = [this] {
      status_wanted = true;
      Pump();
    };
    return hooks;
  }

  void FailWaiting(const CommandOutcome& outcome) {
    // Taken out of the queue before any callback runs, so a `done` that submits a new command
    // cannot disturb the loop or have that command failed along with these.
    std::deque<QueuedCommand> failed = queue.TakeAll();
    runner.UpdatePending();
    for (QueuedCommand& command : failed) {
      for (const auto& done : command.done) done(outcome);
    }
  }

  // After a LOAD, STATUS tells whether lampsrv gave the listing; at other
  // times whether its transmitter's port opens again.
  void SendStatus() {
    link.Send(
        "STATUS", runner.TimingFor(0),
        [this](const LampsrvChannel::Reply& reply) {
          runner.OwnRequestAnswered();
          StatusAnswered(reply);
          SchedulePump();
        },
        [this] { runner.Late(); });
  }

  void StatusAnswered(const LampsrvChannel::Reply& reply) {
    std::optional<std::string> listing_reply = std::move(load_reply);
    // A moved-from optional still holds a value. Without this reset, Pump() would see a LOAD reply
    // waiting for ever and send STATUS after STATUS.
    load_reply.reset();
    // Stays empty when the reply failed or its text is not what lampsrv says to STATUS; the
    // branches at the end then tell these apart.
    std::optional<std::string> verdict;
    if (reply.ok) verdict = LampsrvHealth::TransmitterVerdict(reply.text);
    if (verdict) {
      // With the radio, lampsrv's port sends nothing.
      if (!radio) health.SetTransmitter(*verdict);
      health.StatusAnswered(reply.text, listing_reply.has_value());
      if (listing_reply) {
        // The listing gets its reply before GoUp(), so whatever it makes of it is in place once
        // lampsrv counts as up.
        listing.Arrived(*listing_reply);
        health.GoUp();
      }
      return;
    }
    // Not even sent: lampsrv is down. A routine STATUS that was sent but failed matches none of
    // these branches, and leaves health as it was; after a LOAD the same failure takes lampsrv
    // down, as the listing has nothing to vouch for it.
    if (!reply.ok && !reply.request_sent) {
      health.GoDown(reply.error);
    } else if (reply.ok) {
      // Taken and closed, or answered some other way: not lampsrv.
      listing.DropUnconfirmed();
      health.GoDown(LampsrvHealth::NotLampsrv(reply.text));
    } else if (listing_reply) {
      listing.DropUnconfirmed();
      health.GoDown(reply.error + " after STATUS");
    }
  }

  // The units reached by a command: the unit of a target, the listed units
  // of its house for a house command.
  std::vector<UnitCode> Reach(const QueuedCommand& command) const {
    // A unit command reaches its unit whether or not the listing still has it.
    if (command.unit) return {*command.unit};
    std::vector<UnitCode> codes;
    for (const HubUnit& unit : listing.units()) {
      if (unit.code.House() == command.house) codes.push_back(unit.code);
    }
    return codes;
  }

  // The queue's booking: the commands waiting run after the one on the air.
  void Book(const std::vector<QueuedCommand*>& order) const {
    // Works on a copy, into which Foresee() puts what the running command will do. If that command
    // takes a lamp from level 10 to 20, one waiting to set 25 is counted from 20, not from 10.
    AssumedState forecast = state;
    runner.Foresee(&forecast);
    booking.Book(order, std::move(forecast));
  }

  PlanRunner::Hooks RunnerHooks() {
    PlanRunner::Hooks hooks;
    hooks.kind_of = [this](UnitCode code) { return KindOf(code); };
    hooks.reach = [this](const QueuedCommand& command) {
      return Reach(command);
    };
    hooks.unit_changed = [this](UnitCode code) { NotifyUnit(code); };
    hooks.state_changed = [this] { MarkDirty(); };
    // Sets the wish without a turn of the queue, unlike the same hook of the listing and of
    // health; the runner asks for its turn through schedule_pump.
    hooks.want_load = [this] { load_wanted = true; };
    hooks.schedule_pump = [this] { SchedulePump(); };
    return hooks;
  }

  // ---- saving

  // A changed state goes to the saver, which writes it off the loop: soon,
  // but at most every save_interval; after a failed save, again after a
  // back-off.
  void MarkDirty() { saver.Save(state.path(), state.Text()); }

  // From the loop, after each write of state.json.
  void Saved(const StateSaver::Outcome& outcome) {
    if (outcome.saved) {
      if (!save_error.empty()) {
        save_error.clear();
        HubLog("state: " + state.path() + " saved again");
        NotifyStatus();
      }
      return;
    }
    std::string reason = "cannot save " + BaseName(state.path()) + ": " +
                         std::strerror(outcome.error_number);
    // Each failed retry comes through here, so the same reason is logged and announced once;
    // another reason, or a good save in between, makes it news again.
    if (reason != save_error) {
      HubLog("state: " + outcome.error +
             "; the state is kept in memory, and saved again when it can be");
      save_error = reason;
      NotifyStatus();
    }
  }

  // Waits for the disk: for the end of the process.
  void Flush() { saver.Flush(); }

  void Stop() {
    // Set before the runner is stopped, so that a callback run by that cannot start another
    // request through Pump().
    stopped = true;
    // By pointer, so that the members themselves become 0.
    for (EventLoop::TimerId* timer : {&refresh, &pump}) {
      timers.Cancel(*timer);
      *timer = 0;
    }
    // Before Flush(), so that what the interrupted command changes in the state is still written.
    std::optional<CommandOutcome> ended = runner.Stop();
    if (ended && ended->result == CommandOutcome::Result::kUnknown) {
      HubLog("state: " + ended->error);
    }
    Flush();
    // Flush() has waited for the disk by now, so anything unsaved here stays unsaved.
    if (saver.Unsaved(state.path())) {
      HubLog(
          "state: stopping, and what changed since the last save is "
          "lost: " +
          save_error);
    }
  }

  // ---- queueing

  // Before lampsrv ever gave a listing, and while it does not answer, no
  // code can be checked: commands are refused as lampsrv being down.
  std::optional<Submitted> RefuseUnlisted() const {
    // With a listing kept from an earlier run, codes can be checked even while lampsrv is down: a
    // wrong code is then refused as unknown, and a right one as lampsrv being down, in Queue().
    if (listing.listed() || health.up()) return std::nullopt;
    return Submitted{Refusal::kLampsrvDown, health.NotAnswering()};
  }

  static Submitted NoSuchUnit(const std::string& shown) {
    return {Refusal::kUnknown, "no unit " + shown + " in lampsrv's listing"};
  }

  static Submitted NoSuchHouse(const std::string& shown) {
    return {Refusal::kUnknown,
            "no unit of house " + shown + " in lampsrv's listing"};
  }

  Submitted Queue(QueuedCommand command, Done done, Waiting waiting) {
    // These checks run from the broadest cause to the narrowest, and admission may still refuse
    // after them. `done` goes with the command, so a refused one never runs it.
    if (!health.up()) return {Refusal::kLampsrvDown, health.NotAnswering()};
    if (!health.transmitter().empty()) {
      return {Refusal::kTransmitterFailing, health.transmitter()};
    }
    if (radio && !radio_channel->unavailable().empty()) {
      return {Refusal::kTransmitterFailing,
              "not sent: " + radio_channel->unavailable()};
    }
    command.done.push_back(std::move(done));
    // An empty callback is left out, so whoever runs the list need not test for one.
    if (waiting) command.waiting.push_back(std::move(waiting));
    Submitted submitted = admission.Admit(std::move(command));
    if (submitted.refusal == Refusal::kNone) {
      SchedulePump();
      runner.TellQueuedSoon();
    }
    return submitted;
  }
};

Hub::Hub(EventLoop& loop, HubSettings settings, RadioChannel* radio) {
  auto link = std::make_unique<LampsrvLink>(loop, settings.lampsrv_host,
                                            settings.lampsrv_port);
  // Stays good after the move below: moving the unique_ptr leaves the link itself where it is.
  LampsrvChannel& channel = *link;
  impl_ = std::make_unique<Impl>(loop, std::move(link), channel,
                                 std::make_unique<WorkerWrites>(loop),
                                 std::move(settings), radio);
}

Hub::Hub(Timers& timers, LampsrvChannel& lampsrv,
         std::unique_ptr<SaveWrites> writes, HubSettings settings,
         RadioChannel* radio)
    : impl_(std::make_unique<Impl>(timers, nullptr, lampsrv, std::move(writes),
                                   std::move(settings), radio)) {}

// Defined here, where Impl is complete; the header only declares it, and unique_ptr could not
// delete it there.
Hub::~Hub() = default;

// To be called once, as `refresh` holds a single timer. The first LOAD goes out from the loop, not
// from inside this call.
void Hub::Start() {
  impl_->load_wanted = true;
  impl_->SchedulePump();
  impl_->refresh = impl_->timers.Every(impl_->settings.refresh_period, [this] {
    impl_->load_wanted = true;
    impl_->Pump();
  });
}

void Hub::Flush() { impl_->Flush(); }

void Hub::Stop() { impl_->Stop(); }

// A reference into the hub, which changes with the listing; copy it to keep it.
const std::vector<Page>& Hub::pages() const { return impl_->listing.pages(); }

std::vector<HubUnit> Hub::Units() const { return impl_->listing.units(); }

// Gives a copy, so that no pointer into the listing gets out.
std::optional<HubUnit> Hub::FindUnit(UnitCode code) const {
  const HubUnit* unit = impl_->listing.Find(code);
  if (unit == nullptr) return std::nullopt;
  return *unit;
}

bool Hub::HasHouse(HouseCode house) const {
  for (const HubUnit& unit : impl_->listing.units()) {
    if (unit.code.House() == house) return true;
  }
  return false;
}

UnitState Hub::StateOf(UnitCode code) const { return impl_->state.Get(code); }

bool Hub::lampsrv_up() const { return impl_->health.up(); }

int Hub::dim_steps() const { return impl_->settings.dim_steps; }

bool Hub::PendingOf(UnitCode code) const { return impl_->runner.Pending(code); }

std::string Hub::NoteOf(UnitCode code) const {
  return impl_->runner.NoteOf(code);
}

std::optional<UnitView> Hub::ViewOf(UnitCode code) const {
  const HubUnit* unit = impl_->listing.Find(code);
  if (unit == nullptr) return std::nullopt;
  // Filled by position, so this order must match the fields of UnitView.
  return UnitView{unit->code,
                  unit->label,
                  unit->kind,
                  impl_->state.Get(code),
                  impl_->runner.Pending(code),
                  impl_->runner.NoteOf(code),
                  impl_->hearing.HeardOf(code),
                  EstimatedOf(code)};
}

bool Hub::HearWord(uint16_t word) { return impl_->HearWord(word); }

void Hub::CountIgnored() { ++impl_->rf_ignored; }

std::optional<bool> Hub::HeardOf(UnitCode code) const {
  return impl_->hearing.HeardOf(code);
}

bool Hub::EstimatedOf(UnitCode code) const {
  return impl_->estimated.count(code) > 0;
}

std::string Hub::transmitter_error() const { return impl_->TransmitterError(); }

std::string Hub::save_error() const { return impl_->save_error; }

std::string Hub::listing_problem() const { return impl_->listing.problem(); }

// Put together afresh at each call, so it does not follow later changes.
HubStatus Hub::Status() const {
  HubStatus status{lampsrv_up(), transmitter_error(), save_error(),
                   listing_problem(), impl_->radio != nullptr};
  status.receiver = impl_->hearing.receiver();
  status.unheard = impl_->hearing.unheard();
  status.last_heard = impl_->hearing.last_heard();
  status.rf_ignored = impl_->rf_ignored;
  return status;
}

bool Hub::Available() const { return Status().available(); }

Hub::Submitted Hub::SubmitUnit(UnitCode code, UnitTarget target, Done done,
                               Waiting waiting) {
  if (std::optional<Submitted> refused = impl_->RefuseUnlisted()) {
    return *refused;
  }
  const HubUnit* unit = impl_->listing.Find(code);
  if (unit == nullptr) return impl_->NoSuchUnit(code.Text());
  if (target.kind == UnitTarget::Kind::kLevel) {
    if (unit->kind == UnitKind::kSwitch) {
      return {Refusal::kBadValue, unit->code.Text() +
                                      " is a switch: it takes on and off, "
                                      "not a level"};
    }
    // Both ends are allowed: with 32 dim steps, 0 and 32 pass and 33 is refused.
    if (target.level < 0 || target.level > impl_->settings.dim_steps) {
      return {Refusal::kBadValue,
              "level " + std::to_string(target.level) + " is outside 0 to " +
                  std::to_string(impl_->settings.dim_steps)};
    }
  }
  QueuedCommand command;
  command.unit = code;
  command.target = target;
  return impl_->Queue(std::move(command), std::move(done), std::move(waiting));
}

Hub::Submitted Hub::SubmitHouse(HouseCode house, HouseCommand command,
                                int steps, Done done, Waiting waiting) {
  if (std::optional<Submitted> refused = impl_->RefuseUnlisted()) {
    return *refused;
  }
  if (!HasHouse(house)) return impl_->NoSuchHouse(house.Text());
  bool stepped =
      command == HouseCommand::kDim || command == HouseCommand::kBright;
  // Unlike a level, a step count of 0 is refused. For the other house commands `steps` is not
  // looked at, and 0 is queued: an all-off given 7 steps is queued with 0.
  if (stepped && (steps < 1 || steps > impl_->settings.dim_steps)) {
    return {Refusal::kBadValue, std::to_string(steps) +
                                    " steps is outside 1 to " +
                                    std::to_string(impl_->settings.dim_steps)};
  }
  QueuedCommand queued;
  queued.house = house;
  queued.house_command = command;
  queued.steps = stepped ? steps : 0;
  return impl_->Queue(std::move(queued), std::move(done), std::move(waiting));
}

Hub::Submitted Hub::RefuseUnitText(std::string_view given) const {
  // Same order as in SubmitUnit(), so mistyped text and an unlisted code get the same answer while
  // no listing is known.
  std::optional<Submitted> refused = impl_->RefuseUnlisted();
  return refused ? *refused : impl_->NoSuchUnit(ShownAsCode(given));
}

Hub::Submitted Hub::RefuseHouseText(std::string_view given) const {
  std::optional<Submitted> refused = impl_->RefuseUnlisted();
  return refused ? *refused : impl_->NoSuchHouse(ShownAsCode(given));
}

// A call does not prove that the state differs from before: it also comes for changes of the heard
// and estimated marks.
Subscription Hub::OnUnitChanged(
    std::function<void(UnitCode code, const UnitState&)> changed) {
  return impl_->unit_observers.Add(std::move(changed));
}

Subscription Hub::OnPagesChanged(std::function<void()> changed) {
  return impl_->pages_observers.Add(std::move(changed));
}

Subscription Hub::OnLampsrvChanged(std::function<void(bool up)> changed) {
  return impl_->lampsrv_observers.Add(std::move(changed));
}

Subscription Hub::OnStatusChanged(std::function<void()> changed) {
  return impl_->status_observers.Add(std::move(changed));
}

// Called after the press was applied, so StateOf() already gives the new state.
Subscription Hub::OnPressHeard(std::function<void(const AirPress&)> heard) {
  return impl_->press_observers.Add(std::move(heard));
}
