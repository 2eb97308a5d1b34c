#include "hub.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <utility>

#include "admission.h"
#include "booking.h"
#include "duration_text.h"
#include "lampsrv_health.h"
#include "lampsrv_link.h"
#include "listing_refresh.h"
#include "log.h"
#include "state_saver.h"

namespace {

// A code as it was typed, for a refusal of text that names no unit.
std::string Upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a request that lampsrv may have acted on, unconfirmed, would have
// taken a unit, what the hub assumed of it is no longer known.
UnitState Uncertain(const UnitState& confirmed, const UnitState& intended) {
  UnitState result = confirmed;
  if (result.on != intended.on) result.on.reset();
  if (result.level != intended.level) result.level.reset();
  return result;
}

}  // namespace

struct Hub::Impl {
  // The command lampsrv is working through, step by step, and then the
  // STATUS that tells whether its frames went out.
  struct Active {
    QueuedCommand command;
    Plan plan;
    std::size_t next = 0;              // the step in flight
    UnitKind kind = UnitKind::kLight;  // a unit target's
    // Every unit the command may reach, as confirmed so far, and as it was.
    std::map<UnitCode, UnitState> confirmed;
    std::map<UnitCode, UnitState> before;
    // A unit target reached lampsrv: its unit is the house's last addressed.
    bool addressed = false;
    bool late = false;  // lampsrv is slow to answer it
  };

  Timers& timers;
  HubSettings settings;
  std::unique_ptr<LampsrvLink> own_link;  // unless one was handed in
  LampsrvChannel& link;
  AssumedState state;
  // A LOAD's reply, waiting for STATUS to show that lampsrv gave it.
  std::optional<std::string> load_reply;
  Booking booking;
  CommandQueue queue;
  Admission admission;
  std::optional<Active> active;
  std::set<UnitCode> pending;
  std::map<UnitCode, std::string> notes;
  // The request in flight is past its normal time.
  bool link_late = false;

  bool load_wanted = false;
  bool status_wanted = false;
  LampsrvHealth health;
  std::string saving;  // "" or why state.json cannot be written
  // Writes state.json off the loop, at most every save_interval.
  StateSaver saver;
  ListingRefresh listing;

  EventLoop::TimerId refresh = 0;
  EventLoop::TimerId pump = 0;
  EventLoop::TimerId tell = 0;

  Observers<const std::string&, const UnitState&> unit_observers;
  Observers<> pages_observers;
  Observers<bool> lampsrv_observers;
  Observers<> status_observers;

  Impl(EventLoop& loop, Timers& timers, std::unique_ptr<LampsrvLink> own,
       LampsrvChannel& channel, HubSettings given)
      : timers(timers),
        settings(std::move(given)),
        own_link(std::move(own)),
        link(channel),
        booking({settings.dim_steps, settings.rf_repeat,
                 [this](const std::string& code) { return KindOfText(code); },
                 [this](const QueuedCommand& command) {
                   return ReachText(command);
                 }}),
        queue(
            settings.dim_steps,
            [this](const std::vector<QueuedCommand*>& order) { Book(order); }),
        admission(queue,
                  [this] {
                    return active ? Admission::OnTheAir{&active->plan,
                                                        active->next}
                                  : Admission::OnTheAir{};
                  }),
        health(timers, link.address(),
               {settings.retry_period, settings.status_period}, HealthHooks()),
        saver(loop,
              StateSaver::Timing{settings.save_interval, settings.save_retry}),
        listing(timers, saver, {settings.confirm_delay, settings.listing_retry},
                ListingHooks()) {
    saver.OnOutcome([this](const StateSaver::Outcome& outcome) {
      if (outcome.path == state.path()) Saved(outcome);
      if (outcome.path == listing.path()) listing.Saved(outcome);
    });
    std::string error;
    state = AssumedState::Load(settings.state_file, &error);
    if (!error.empty()) HubLog("state: " + error);
    int lowered = state.ClampLevels(settings.dim_steps);
    if (lowered > 0) {
      HubLog("state: " + std::to_string(lowered) + " saved level" +
             (lowered == 1 ? "" : "s") + " above the dim steps lowered to " +
             std::to_string(settings.dim_steps));
      MarkDirty();
    }
    listing.LoadStored(settings.state_file);
  }

  ~Impl() {
    Flush();
    for (EventLoop::TimerId timer : {refresh, pump, tell}) {
      timers.Cancel(timer);
    }
  }

  std::string UnknownNote() const {
    return "lampsrv did not answer within " +
           SecondsText(settings.reply_limit) +
           " s: the command may have gone out, so the state is not known";
  }

  // lampsrv had `request` and did not answer it as it does: `what` happened.
  std::string MayHaveGoneOut(const std::string& what,
                             const std::string& request) const {
    return "lampsrv at " + link.address() + " " + what + " " + request +
           ": it may have gone out, so the state is not known";
  }

  UnitKind KindOf(UnitCode code) const {
    return settings.appliances.count(code) ? UnitKind::kSwitch
                                           : UnitKind::kLight;
  }

  // The booking and the listing name units as lampsrv's listing does.
  UnitKind KindOfText(const std::string& text) const {
    std::optional<UnitCode> code = ParseUnitCode(text);
    return code ? KindOf(*code) : UnitKind::kLight;
  }

  void NotifyUnit(UnitCode code) {
    UnitState unit_state = state.Get(code);
    unit_observers.Notify(code.Text(), unit_state);
  }

  void NotifyStatus() { status_observers.Notify(); }

  // ---- the turn of the queue

  // Every turn of the queue runs from the loop, so `done` never runs inside
  // a Submit call.
  void SchedulePump() {
    if (pump != 0) return;
    pump = timers.After(std::chrono::milliseconds(0), [this] {
      pump = 0;
      Pump();
    });
  }

  void Pump() {
    if (link.busy() || active) return;
    if (load_reply) {
      status_wanted = false;
      SendStatus();
      return;
    }
    if (load_wanted) {
      load_wanted = false;
      SendLoad();
      return;
    }
    if (status_wanted && health.up()) {
      status_wanted = false;
      SendStatus();
      return;
    }
    if (!health.up()) return;
    std::optional<QueuedCommand> command = queue.Pop();
    if (!command) return;
    Begin(std::move(*command));
    if (active->plan.empty()) {
      Complete(CommandOutcome::Sent());
      SchedulePump();
      return;
    }
    SendNext();
  }

  // A request's normal time grows with its frames; past it, lampsrv is
  // taken to be busy with another client, up to the reply limit.
  LampsrvChannel::Timing TimingFor(int frames) const {
    std::chrono::milliseconds normal =
        settings.answer_time + settings.frame_time * frames;
    return {normal, std::max(normal, settings.reply_limit)};
  }

  // ---- the listing

  void SendLoad() {
    link.Send(
        "LOAD", TimingFor(0),
        [this](const LampsrvChannel::Reply& reply) { LoadAnswered(reply); },
        [this] { Late(); });
  }

  void LoadAnswered(const LampsrvChannel::Reply& reply) {
    link_late = false;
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
      load_wanted = true;
      Pump();
    };
    hooks.pages_changed = [this] { pages_observers.Notify(); };
    hooks.status_changed = [this] { NotifyStatus(); };
    hooks.kind_of = [this](const std::string& code) {
      return KindOfText(code);
    };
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
    std::deque<QueuedCommand> failed = queue.TakeAll();
    UpdatePending();
    for (QueuedCommand& command : failed) {
      for (const auto& done : command.done) done(outcome);
    }
  }

  // After a LOAD, STATUS tells whether lampsrv gave the listing; at other
  // times whether its transmitter's port opens again.
  void SendStatus() {
    link.Send(
        "STATUS", TimingFor(0),
        [this](const LampsrvChannel::Reply& reply) {
          link_late = false;
          StatusAnswered(reply);
          SchedulePump();
        },
        [this] { Late(); });
  }

  void StatusAnswered(const LampsrvChannel::Reply& reply) {
    std::optional<std::string> listing_reply = std::move(load_reply);
    load_reply.reset();
    std::optional<std::string> verdict;
    if (reply.ok) verdict = LampsrvHealth::TransmitterVerdict(reply.text);
    if (verdict) {
      health.SetTransmitter(*verdict);
      if (listing_reply) {
        listing.Arrived(*listing_reply);
        health.GoUp();
      }
      return;
    }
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

  // ---- a command's steps

  void Begin(QueuedCommand command) {
    active.emplace();
    Active& now = *active;
    // From the state now, as it was booked (the queue is booked again
    // whenever the state changes otherwise).
    now.plan = booking.PlanFor(command, state);
    if (command.unit) now.kind = KindOf(*command.unit);
    for (UnitCode code : Reach(command)) {
      now.confirmed[code] = state.Get(code);
    }
    now.before = now.confirmed;
    now.late = command.told;  // its units stay pending
    now.command = std::move(command);
    // A new command to a unit ends what was said of the last one.
    for (const auto& [code, unit_state] : now.confirmed) {
      if (notes.erase(code) > 0) NotifyUnit(code);
    }
  }

  void SendNext() {
    const PlanStep& step = active->plan[active->next];
    link.Send(
        step.request, TimingFor(step.frames),
        [this](const LampsrvChannel::Reply& reply) { StepAnswered(reply); },
        [this] { Late(); });
  }

  // lampsrv has the request but serves another client first: the
  // command's units are pending until its reply, and so are those of every
  // command waiting behind it.
  void Late() {
    link_late = true;
    std::vector<std::function<void()>> told;
    if (active) {
      active->late = true;
      told = std::move(active->command.waiting);
      active->command.waiting.clear();
    }
    for (auto& waiting : queue.TellAll()) told.push_back(std::move(waiting));
    UpdatePending();
    for (const auto& waiting : told) waiting();
  }

  // The units reached by a command: the unit of a target, the listed units
  // of its house for a house command.
  std::vector<UnitCode> Reach(const QueuedCommand& command) const {
    if (command.unit) return {*command.unit};
    std::vector<UnitCode> codes;
    for (const HubUnit& unit : listing.units()) {
      std::optional<UnitCode> code = ParseUnitCode(unit.code);
      if (code && code->House() == command.house) codes.push_back(*code);
    }
    return codes;
  }

  // As the booking counts them.
  std::vector<std::string> ReachText(const QueuedCommand& command) const {
    std::vector<std::string> texts;
    for (UnitCode code : Reach(command)) texts.push_back(code.Text());
    return texts;
  }

  // Pending: the units of the command lampsrv is slow to answer and of the
  // commands told to wait behind it. Gives the units that changed.
  std::vector<UnitCode> PendingNow() {
    std::set<UnitCode> now;
    if (active && active->late) {
      for (const auto& [code, unit_state] : active->confirmed) now.insert(code);
    }
    for (const QueuedCommand& command : queue.waiting()) {
      if (!command.told) continue;
      for (UnitCode code : Reach(command)) now.insert(code);
    }
    std::vector<UnitCode> changed;
    std::set_symmetric_difference(pending.begin(), pending.end(), now.begin(),
                                  now.end(), std::back_inserter(changed));
    pending = std::move(now);
    return changed;
  }

  void UpdatePending() {
    for (UnitCode code : PendingNow()) NotifyUnit(code);
  }

  // A command queued while lampsrv is slow to answer waits behind it: told
  // so from the loop, as `done` is.
  void TellQueuedSoon() {
    if (!link_late || tell != 0) return;
    tell = timers.After(std::chrono::milliseconds(0), [this] {
      tell = 0;
      if (!link_late) return;
      std::vector<std::function<void()>> told = queue.TellAll();
      UpdatePending();
      for (const auto& waiting : told) waiting();
    });
  }

  UnitState After(const PlanStep& step, UnitCode code,
                  const UnitState& from) const {
    return StepAfter(step, active->command.unit ? active->kind : KindOf(code),
                     Booking::LastIs(state, code.Text()), from,
                     settings.dim_steps);
  }

  // The queue's booking: the commands waiting run after the one on the air.
  void Book(const std::vector<QueuedCommand*>& order) const {
    AssumedState forecast = state;
    if (active) {
      for (const auto& [code, unit_state] : active->confirmed) {
        forecast.Set(code, unit_state);
      }
      booking.Foresee(active->command, active->plan, active->next, &forecast);
    }
    booking.Book(order, std::move(forecast));
  }

  // Step `index` was answered: its effect is taken in.
  void Confirm(std::size_t index) {
    const PlanStep& step = active->plan[index];
    for (auto& [code, unit_state] : active->confirmed) {
      unit_state = After(step, code, unit_state);
    }
  }

  // Step `index` may have gone out without an answer.
  void Unconfirmed(std::size_t index) {
    const PlanStep& step = active->plan[index];
    for (auto& [code, unit_state] : active->confirmed) {
      unit_state = Uncertain(unit_state, After(step, code, unit_state));
    }
  }

  void StepAnswered(const LampsrvChannel::Reply& reply) {
    link_late = false;
    std::size_t index = active->next;
    const PlanStep& step = active->plan[index];
    bool reached = reply.ok || reply.request_sent;
    if (active->command.unit && reached) active->addressed = true;
    bool answered = reply.ok && reply.text == step.request;
    // A repeat adds nothing to what the same request, answered just before
    // it, did: a lost one leaves the command as it was, and it goes on.
    bool lost_repeat = !answered && step.repeat && !reply.timed_out;
    if (answered || lost_repeat) {
      StepWentOut(index, answered);
    } else if (!reached) {
      StepNotTaken(index, reply.error);
    } else {
      StepUnanswered(index, reply);
    }
  }

  void StepWentOut(std::size_t index, bool answered) {
    Confirm(index);
    // A failed request: the listing is asked for again once the command
    // is done.
    if (!answered) load_wanted = true;
    if (++active->next < active->plan.size()) {
      SendNext();
    } else {
      SendStatusAfterCommand();
    }
  }

  // lampsrv did not take the connection: nothing of this step went out,
  // but the steps it answered did.
  void StepNotTaken(std::size_t index, const std::string& error) {
    std::string why = health.NotAnswering(error);
    Complete(index == 0
                 ? CommandOutcome::NotSent(why)
                 : CommandOutcome::Unknown(Answered(index) + "; " + why));
    health.GoDown(error);
    SchedulePump();
  }

  // lampsrv had the request: its frames may have gone out.
  void StepUnanswered(std::size_t index, const LampsrvChannel::Reply& reply) {
    const std::string request = active->plan[index].request;
    Unconfirmed(index);
    if (reply.timed_out) {
      Late();  // `waiting` always comes before an unknown outcome
      Complete(CommandOutcome::Unknown(UnknownNote()));
    } else if (reply.ok && reply.text.empty()) {
      Complete(CommandOutcome::Unknown(
          MayHaveGoneOut("closed the connection without answering", request)));
    } else if (reply.ok) {
      // Something answered, but not as lampsrv does: assume nothing of it.
      Complete(CommandOutcome::Unknown(MayHaveGoneOut(
          "answered \"" + reply.text.substr(0, 40) + "\" to", request)));
    } else {
      Complete(CommandOutcome::Unknown(
          MayHaveGoneOut(reply.error + " after", request)));
    }
    // A failed request: the listing is asked for again, and decides
    // whether lampsrv is down.
    load_wanted = true;
    SchedulePump();
  }

  // "only A1ON and ADIM22 went out": the steps before `index`, answered.
  std::string Answered(std::size_t index) const {
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < index; ++i) {
      if (!active->plan[i].repeat) requests.push_back(active->plan[i].request);
    }
    std::string text = "only ";
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (i > 0) text += i + 1 == requests.size() ? " and " : ", ";
      text += requests[i];
    }
    return text + " went out";
  }

  // lampsrv echoes every command, also when its port did not open; STATUS
  // says whether the frames went out.
  void SendStatusAfterCommand() {
    link.Send(
        "STATUS", TimingFor(0),
        [this](const LampsrvChannel::Reply& reply) {
          link_late = false;
          std::optional<std::string> verdict;
          if (reply.ok) verdict = LampsrvHealth::TransmitterVerdict(reply.text);
          if (verdict && !verdict->empty()) {
            // Nothing went out: the state stays what it was.
            // Told first, so that nothing is taken while it fails.
            active->confirmed = active->before;
            active->addressed = false;
            health.SetTransmitter(*verdict);
            Complete(CommandOutcome::NotSent(*verdict));
          } else {
            // Echoed, and not known to have failed.
            if (verdict) health.SetTransmitter("");
            Complete(CommandOutcome::Sent());
            if (!reply.ok && !reply.request_sent) health.GoDown(reply.error);
          }
          SchedulePump();
        },
        [this] { Late(); });
  }

  // Takes in what lampsrv confirmed, saves it and tells everyone.
  void Complete(const CommandOutcome& outcome) {
    Active done = std::move(*active);
    active.reset();
    std::set<UnitCode> told;
    bool changed = false;
    for (const auto& [code, unit_state] : done.confirmed) {
      bool addressed = done.command.unit && code == *done.command.unit;
      if (state.Set(code, unit_state)) changed = true;
      if (addressed || !(unit_state == done.before[code])) told.insert(code);
      if (outcome.result == CommandOutcome::Result::kUnknown) {
        notes[code] = outcome.error;
        told.insert(code);
      }
    }
    if (done.addressed && state.SetLastAddressed(*done.command.unit)) {
      changed = true;
    }
    if (changed) MarkDirty();
    // What waits was booked from the state this command was to leave; it
    // left another unless it went out whole.
    queue.Rebook();
    std::vector<QueuedCommand> shed = queue.Shed(CommandQueue::kMaxFrames);
    for (UnitCode code : PendingNow()) told.insert(code);
    for (UnitCode code : told) NotifyUnit(code);
    for (const auto& callback : done.command.done) callback(outcome);
    // Oldest first, each told the wait until it would fit.
    int ahead = queue.frames();
    for (auto command = shed.rbegin(); command != shed.rend(); ++command) {
      ahead += command->frames;
      CommandOutcome busy = CommandOutcome::NotSent(
          admission.Busy(ahead - CommandQueue::kMaxFrames).message);
      for (const auto& callback : command->done) callback(busy);
    }
  }

  // ---- saving

  // A changed state goes to the saver, which writes it off the loop: soon,
  // but at most every save_interval; after a failed save, again after a
  // back-off.
  void MarkDirty() { saver.Save(state.path(), state.Text()); }

  // From the loop, after each write of state.json.
  void Saved(const StateSaver::Outcome& outcome) {
    if (outcome.saved) {
      if (!saving.empty()) {
        saving.clear();
        HubLog("state: " + state.path() + " saved again");
        NotifyStatus();
      }
      return;
    }
    std::string reason = "cannot save " + BaseName(state.path()) + ": " +
                         std::strerror(outcome.error_number);
    if (reason != saving) {
      HubLog("state: " + outcome.error +
             "; the state is kept in memory, and saved again when it can be");
      saving = reason;
      NotifyStatus();
    }
  }

  // Waits for the disk: for the end of the process.
  void Flush() { saver.Flush(); }

  // ---- queueing

  Submitted Queue(QueuedCommand command, Done done, Waiting waiting) {
    if (!health.up()) return {Refusal::kLampsrvDown, health.NotAnswering()};
    if (!health.transmitter().empty()) {
      return {Refusal::kTransmitterFailing, health.transmitter()};
    }
    command.done.push_back(std::move(done));
    if (waiting) command.waiting.push_back(std::move(waiting));
    Submitted submitted = admission.Admit(std::move(command));
    if (submitted.refusal == Refusal::kNone) {
      SchedulePump();
      TellQueuedSoon();
    }
    return submitted;
  }
};

Hub::Hub(EventLoop& loop, HubSettings settings) {
  auto link = std::make_unique<LampsrvLink>(loop, settings.lampsrv_host,
                                            settings.lampsrv_port);
  LampsrvChannel& channel = *link;
  impl_ = std::make_unique<Impl>(loop, loop, std::move(link), channel,
                                 std::move(settings));
}

Hub::Hub(EventLoop& loop, Timers& timers, LampsrvChannel& lampsrv,
         HubSettings settings)
    : impl_(std::make_unique<Impl>(loop, timers, nullptr, lampsrv,
                                   std::move(settings))) {}

Hub::~Hub() = default;

void Hub::Start() {
  impl_->load_wanted = true;
  impl_->SchedulePump();
  impl_->refresh = impl_->timers.Every(impl_->settings.refresh_period, [this] {
    impl_->load_wanted = true;
    impl_->Pump();
  });
}

void Hub::Flush() { impl_->Flush(); }

const std::vector<Page>& Hub::pages() const { return impl_->listing.pages(); }

std::vector<HubUnit> Hub::Units() const { return impl_->listing.units(); }

std::optional<HubUnit> Hub::FindUnit(const std::string& code) const {
  const HubUnit* unit = impl_->listing.Find(code);
  if (unit == nullptr) return std::nullopt;
  return *unit;
}

bool Hub::HasHouse(char house) const {
  std::optional<HouseCode> parsed = ParseHouseCode(std::string(1, house));
  if (!parsed) return false;
  for (const HubUnit& unit : impl_->listing.units()) {
    std::optional<UnitCode> code = ParseUnitCode(unit.code);
    if (code && code->House() == *parsed) return true;
  }
  return false;
}

UnitState Hub::StateOf(const std::string& code) const {
  std::optional<UnitCode> parsed = ParseUnitCode(code);
  if (!parsed) return UnitState{};
  return impl_->state.Get(*parsed);
}

bool Hub::lampsrv_up() const { return impl_->health.up(); }

int Hub::dim_steps() const { return impl_->settings.dim_steps; }

bool Hub::PendingOf(const std::string& code) const {
  std::optional<UnitCode> parsed = ParseUnitCode(code);
  return parsed && impl_->pending.count(*parsed) > 0;
}

std::string Hub::NoteOf(const std::string& code) const {
  std::optional<UnitCode> parsed = ParseUnitCode(code);
  if (!parsed) return "";
  auto found = impl_->notes.find(*parsed);
  return found == impl_->notes.end() ? "" : found->second;
}

std::string Hub::transmitter_error() const {
  return impl_->health.transmitter();
}

std::string Hub::save_error() const { return impl_->saving; }

std::string Hub::listing_problem() const { return impl_->listing.problem(); }

bool Hub::Available() const {
  return lampsrv_up() && transmitter_error().empty() &&
         listing_problem().empty();
}

Hub::Submitted Hub::SubmitUnit(const std::string& code, UnitTarget target,
                               Done done, Waiting waiting) {
  if (!impl_->listing.listed() && !impl_->health.up()) {
    return {Refusal::kLampsrvDown, impl_->health.NotAnswering()};
  }
  std::optional<UnitCode> parsed = ParseUnitCode(code);
  const HubUnit* unit = impl_->listing.Find(code);
  if (unit == nullptr) {
    return {Refusal::kUnknown,
            "no unit " + Upper(code) + " in lampsrv's listing"};
  }
  if (target.kind == UnitTarget::Kind::kLevel) {
    if (unit->kind == UnitKind::kSwitch) {
      return {Refusal::kBadValue,
              unit->code + " is a switch: it takes on and off, not a level"};
    }
    if (target.level < 0 || target.level > impl_->settings.dim_steps) {
      return {Refusal::kBadValue,
              "level " + std::to_string(target.level) + " is outside 0 to " +
                  std::to_string(impl_->settings.dim_steps)};
    }
  }
  QueuedCommand command;
  command.unit = parsed;
  command.target = target;
  return impl_->Queue(std::move(command), std::move(done), std::move(waiting));
}

Hub::Submitted Hub::SubmitHouse(char house, HouseCommand command, int steps,
                                Done done, Waiting waiting) {
  if (!impl_->listing.listed() && !impl_->health.up()) {
    return {Refusal::kLampsrvDown, impl_->health.NotAnswering()};
  }
  std::optional<HouseCode> parsed = ParseHouseCode(std::string(1, house));
  if (!parsed || !HasHouse(house)) {
    return {Refusal::kUnknown, "no unit of house " +
                                   Upper(std::string(1, house)) +
                                   " in lampsrv's listing"};
  }
  bool stepped =
      command == HouseCommand::kDim || command == HouseCommand::kBright;
  if (stepped && (steps < 1 || steps > impl_->settings.dim_steps)) {
    return {Refusal::kBadValue, std::to_string(steps) +
                                    " steps is outside 1 to " +
                                    std::to_string(impl_->settings.dim_steps)};
  }
  QueuedCommand queued;
  queued.house = *parsed;
  queued.house_command = command;
  queued.steps = stepped ? steps : 0;
  return impl_->Queue(std::move(queued), std::move(done), std::move(waiting));
}

Subscription Hub::OnUnitChanged(
    std::function<void(const std::string& code, const UnitState&)> changed) {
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
