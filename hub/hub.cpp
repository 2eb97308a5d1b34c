#include "hub.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "log.h"
#include "protocol.h"

namespace {

// The count behind DIM or BRIGHT in a request ("ADIM5": 5), as lampsrv
// reads it; 0 for any other request.
int RepeatCount(const std::string& request) {
  for (const char* word : {"DIM", "BRIGHT"}) {
    std::string::size_type at = request.find(word, 1);
    if (at == 1) {
      int count = std::atoi(request.c_str() + 1 + std::string(word).size());
      if (count < 0) count = 0;
      return count > kMaxRepeatCount ? kMaxRepeatCount : count;
    }
  }
  return 0;
}

// The frames lampsrv puts on the air for a request: none for LOAD, the
// count for a house dim or bright, one for anything else.
int FramesOf(const std::string& request) {
  if (request.compare(0, 3, "LOA") == 0) return 0;
  if (request.size() > 1 && (request.compare(1, 3, "DIM") == 0 ||
                             request.compare(1, 6, "BRIGHT") == 0)) {
    return RepeatCount(request);
  }
  return 1;
}

std::string Upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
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
  // The command lampsrv is working through, request by request.
  struct Active {
    QueuedCommand command;
    std::vector<std::string> requests;
    std::size_t next = 0;  // the request in flight
    // A unit target: its kind and the state the whole plan leaves.
    UnitKind kind = UnitKind::kLight;
    UnitState after;
    // Every unit the command may reach, as confirmed so far, and as it was.
    std::map<std::string, UnitState> confirmed;
    std::map<std::string, UnitState> before;
  };

  EventLoop& loop;
  HubSettings settings;
  LampsrvLink link;
  AssumedState state;
  std::vector<Page> pages;
  std::vector<HubUnit> units;
  std::string listing_text;
  bool listed = false;  // a LOAD has been answered
  CommandQueue queue;
  std::optional<Active> active;

  bool up = false;
  bool down_logged = false;
  std::string down_reason = "no answer to LOAD yet";
  bool load_wanted = false;
  EventLoop::TimerId refresh = 0;
  EventLoop::TimerId retry = 0;
  EventLoop::TimerId pump = 0;

  std::vector<std::function<void(const std::string&, const UnitState&)>>
      unit_observers;
  std::vector<std::function<void()>> pages_observers;
  std::vector<std::function<void(bool)>> lampsrv_observers;
  std::vector<std::function<void()>> status_observers;

  Impl(EventLoop& loop, HubSettings given)
      : loop(loop),
        settings(std::move(given)),
        link(loop, settings.lampsrv_host, settings.lampsrv_port) {
    std::string error;
    state = AssumedState::Load(settings.state_file, &error);
    if (!error.empty()) HubLog("state: " + error);
    std::set<std::string> appliances;
    for (const std::string& code : settings.appliances) {
      appliances.insert(Upper(code));
    }
    settings.appliances = appliances;
  }

  ~Impl() {
    loop.Cancel(refresh);
    loop.Cancel(retry);
    loop.Cancel(pump);
  }

  std::string NotAnswering() const {
    return "lampsrv at " + link.address() + " is not answering (" +
           down_reason + ")";
  }

  const HubUnit* Find(const std::string& code) const {
    std::optional<UnitCode> parsed = ParseUnitCode(code);
    if (!parsed) return nullptr;
    std::string text = UnitCodeText(*parsed);
    for (const HubUnit& unit : units) {
      if (unit.code == text) return &unit;
    }
    return nullptr;
  }

  UnitKind KindOf(const std::string& code) const {
    return settings.appliances.count(code) ? UnitKind::kSwitch
                                           : UnitKind::kLight;
  }

  // Every turn of the queue runs from the loop, so `done` never runs inside
  // a Submit call.
  void SchedulePump() {
    if (pump != 0) return;
    pump = loop.After(std::chrono::milliseconds(0), [this] {
      pump = 0;
      Pump();
    });
  }

  void Pump() {
    if (link.busy()) return;
    if (load_wanted) {
      load_wanted = false;
      SendLoad();
      return;
    }
    if (!up) return;
    if (!active) {
      std::optional<QueuedCommand> command = queue.Pop();
      if (!command) return;
      Begin(std::move(*command));
      if (active->requests.empty()) {
        Complete(true, "");
        SchedulePump();
        return;
      }
    }
    SendNext();
  }

  std::chrono::milliseconds TimeoutFor(const std::string& request) const {
    return settings.answer_time + settings.frame_time * FramesOf(request);
  }

  void SendLoad() {
    link.Send("LOAD", TimeoutFor("LOAD"),
              [this](const LampsrvLink::Reply& reply) { LoadAnswered(reply); });
  }

  void LoadAnswered(const LampsrvLink::Reply& reply) {
    if (!reply.ok) {
      GoDown(reply.error);
      SchedulePump();
      return;
    }
    if (!listed || reply.text != listing_text) {
      bool first = !listed;
      listed = true;
      listing_text = reply.text;
      TakeListing();
      if (!first || !pages.empty()) {
        for (const auto& changed : pages_observers) changed();
      }
    }
    if (!up) {
      up = true;
      down_logged = false;
      HubLog("lampsrv at " + link.address() + " answers");
      for (const auto& changed : lampsrv_observers) changed(true);
    }
    SchedulePump();
  }

  void TakeListing() {
    Listing listing = ParseListing(listing_text);
    for (const std::string& note : listing.notes) HubLog(note);
    pages = std::move(listing.pages);
    units.clear();
    for (const Page& page : pages) {
      for (const ListedUnit& listed_unit : page.units) {
        bool seen = false;
        for (const HubUnit& unit : units)
          seen = seen || unit.code == listed_unit.code;
        if (seen) continue;
        units.push_back(HubUnit{listed_unit.code, listed_unit.label,
                                KindOf(listed_unit.code)});
      }
    }
    if (listing_text.compare(0, 6, "NOFILE") == 0) {
      HubLog("lampsrv has no house file (LOAD answers NOFILE): no units");
    } else {
      HubLog("lampsrv lists " + std::to_string(pages.size()) + " pages, " +
             std::to_string(units.size()) + " units");
    }
  }

  void GoDown(const std::string& reason) {
    bool was_up = up;
    up = false;
    down_reason = reason;
    if (!down_logged) {
      down_logged = true;
      char period[32];
      snprintf(period, sizeof period, "%g",
               settings.retry_period.count() / 1000.0);
      HubLog(NotAnswering() + "; trying again every " + period + " s");
    }
    FailWaiting();
    if (was_up) {
      for (const auto& changed : lampsrv_observers) changed(false);
    }
    if (retry == 0) {
      retry = loop.After(settings.retry_period, [this] {
        retry = 0;
        load_wanted = true;
        Pump();
      });
    }
  }

  void FailWaiting() {
    CommandOutcome outcome = CommandOutcome::NotSent(NotAnswering());
    for (QueuedCommand& command : queue.TakeAll()) {
      for (const auto& done : command.done) done(outcome);
    }
  }

  void Begin(QueuedCommand command) {
    active.emplace();
    Active& now = *active;
    if (!command.unit.empty()) {
      UnitCode code = *ParseUnitCode(command.unit);
      now.kind = KindOf(command.unit);
      UnitState assumed = state.Get(command.unit);
      UnitPlan plan =
          PlanUnit(code, now.kind, assumed, command.target, settings.dim_steps);
      now.requests = plan.requests;
      now.after = plan.after;
      now.confirmed[command.unit] = assumed;
    } else {
      now.requests =
          PlanHouse(command.house, command.house_command, command.steps);
      for (const HubUnit& unit : units) {
        if (unit.code[0] == command.house) {
          now.confirmed[unit.code] = state.Get(unit.code);
        }
      }
    }
    now.before = now.confirmed;
    now.command = std::move(command);
  }

  void SendNext() {
    const std::string& request = active->requests[active->next];
    link.Send(
        request, TimeoutFor(request),
        [this](const LampsrvLink::Reply& reply) { CommandAnswered(reply); });
  }

  // What a unit target's plan leaves after its request `index`, from the
  // state `from` confirmed before it: the plan's own end state for its last
  // request; for one on the way, what that request does by itself.
  UnitState UnitAfter(std::size_t index, const UnitState& from) const {
    if (index + 1 == active->requests.size()) return active->after;
    const std::string& request = active->requests[index];
    const std::string& code = active->command.unit;
    int steps = RepeatCount(request);
    if (request.compare(1, 3, "DIM") == 0 && request.size() > 1) {
      return AfterHouseCommand(HouseCommand::kDim, steps, active->kind,
                               LastAddressedIs::kThis, from,
                               settings.dim_steps);
    }
    if (request.compare(1, 6, "BRIGHT") == 0) {
      return AfterHouseCommand(HouseCommand::kBright, steps, active->kind,
                               LastAddressedIs::kThis, from,
                               settings.dim_steps);
    }
    UnitTarget target{request == code + "OFF" ? UnitTarget::Kind::kOff
                                              : UnitTarget::Kind::kOn};
    return PlanUnit(*ParseUnitCode(code), active->kind, from, target,
                    settings.dim_steps)
        .after;
  }

  // The house command's effect on `code` when request `index` has gone out.
  UnitState HouseAfter(const std::string& code, std::size_t index,
                       const UnitState& from) {
    const QueuedCommand& command = active->command;
    int steps = RepeatCount(active->requests[index]);
    std::optional<std::string> last = state.LastAddressed(command.house);
    LastAddressedIs is = !last           ? LastAddressedIs::kUnknown
                         : *last == code ? LastAddressedIs::kThis
                                         : LastAddressedIs::kOther;
    return AfterHouseCommand(command.house_command, steps, KindOf(code), is,
                             from, settings.dim_steps);
  }

  void Confirm(std::size_t index) {
    Active& now = *active;
    if (!now.command.unit.empty()) {
      UnitState& unit_state = now.confirmed[now.command.unit];
      unit_state = UnitAfter(index, unit_state);
      return;
    }
    for (auto& [code, unit_state] : now.confirmed) {
      unit_state = HouseAfter(code, index, unit_state);
    }
  }

  // Request `index` may have gone out without an answer.
  void Unconfirmed(std::size_t index) {
    Active& now = *active;
    if (!now.command.unit.empty()) {
      UnitState& unit_state = now.confirmed[now.command.unit];
      unit_state = Uncertain(unit_state, UnitAfter(index, unit_state));
      return;
    }
    for (auto& [code, unit_state] : now.confirmed) {
      unit_state = Uncertain(unit_state, HouseAfter(code, index, unit_state));
    }
  }

  void CommandAnswered(const LampsrvLink::Reply& reply) {
    std::size_t index = active->next;
    const std::string request = active->requests[index];
    if (!active->command.unit.empty() && (reply.ok || reply.request_sent)) {
      // RF dim and bright steps act on the unit addressed last in its house.
      state.SetLastAddressed(active->command.unit[0], active->command.unit);
    }
    if (reply.ok && reply.text.empty()) {
      // lampsrv always answers; a close without a word is a server gone
      // down mid-request.
      Unconfirmed(index);
      down_reason = "closed the connection without answering " + request;
      Complete(false, NotAnswering());
      GoDown(down_reason);
    } else if (reply.ok && reply.text == request) {
      Confirm(index);
      if (++active->next < active->requests.size()) {
        SendNext();
        return;
      }
      Complete(true, "");
    } else if (reply.ok) {
      // Something answered, but not as lampsrv does: assume nothing of it.
      Unconfirmed(index);
      Complete(false, "lampsrv at " + link.address() + " answered \"" +
                          reply.text.substr(0, 40) + "\" to " + request);
    } else {
      if (reply.request_sent) Unconfirmed(index);
      down_reason = reply.error;
      Complete(false, NotAnswering());
      GoDown(reply.error);
    }
    SchedulePump();
  }

  // Takes in what lampsrv confirmed, saves it and tells everyone.
  void Complete(bool sent, const std::string& error) {
    Active done = std::move(*active);
    active.reset();
    std::vector<std::string> changed;
    for (const auto& [code, unit_state] : done.confirmed) {
      bool addressed = code == done.command.unit;
      if (addressed || !(unit_state == done.before[code])) {
        state.Set(code, unit_state);
        changed.push_back(code);
      }
    }
    std::string save_error;
    if (!state.Save(&save_error)) HubLog("state: " + save_error);
    for (const std::string& code : changed) {
      UnitState unit_state = state.Get(code);
      for (const auto& observer : unit_observers) observer(code, unit_state);
    }
    CommandOutcome outcome =
        sent ? CommandOutcome::Sent() : CommandOutcome::NotSent(error);
    for (const auto& callback : done.command.done) callback(outcome);
  }

  Submitted Queue(QueuedCommand command, Done done) {
    if (!up) return {Refusal::kLampsrvDown, NotAnswering()};
    command.done.push_back(std::move(done));
    if (!queue.Push(std::move(command))) {
      return {Refusal::kQueueFull,
              std::to_string(CommandQueue::kMaxWaiting) +
                  " commands are waiting for lampsrv already; try again later",
              5};
    }
    SchedulePump();
    return {};
  }
};

Hub::Hub(EventLoop& loop, HubSettings settings)
    : impl_(std::make_unique<Impl>(loop, std::move(settings))) {}

Hub::~Hub() = default;

void Hub::Start() {
  impl_->load_wanted = true;
  impl_->SchedulePump();
  impl_->refresh = impl_->loop.Every(impl_->settings.refresh_period, [this] {
    impl_->load_wanted = true;
    impl_->Pump();
  });
}

const std::vector<Page>& Hub::pages() const { return impl_->pages; }

std::vector<HubUnit> Hub::Units() const { return impl_->units; }

std::optional<HubUnit> Hub::FindUnit(const std::string& code) const {
  const HubUnit* unit = impl_->Find(code);
  if (unit == nullptr) return std::nullopt;
  return *unit;
}

bool Hub::HasHouse(char house) const {
  char upper =
      static_cast<char>(std::toupper(static_cast<unsigned char>(house)));
  for (const HubUnit& unit : impl_->units) {
    if (unit.code[0] == upper) return true;
  }
  return false;
}

UnitState Hub::StateOf(const std::string& code) const {
  std::optional<UnitCode> parsed = ParseUnitCode(code);
  if (!parsed) return UnitState{};
  return impl_->state.Get(UnitCodeText(*parsed));
}

bool Hub::lampsrv_up() const { return impl_->up; }

int Hub::dim_steps() const { return impl_->settings.dim_steps; }

bool Hub::PendingOf(const std::string&) const { return false; }

std::string Hub::NoteOf(const std::string&) const { return ""; }

std::string Hub::transmitter_error() const { return ""; }

std::string Hub::save_error() const { return ""; }

bool Hub::Available() const {
  return lampsrv_up() && transmitter_error().empty();
}

Hub::Submitted Hub::SubmitUnit(const std::string& code, UnitTarget target,
                               Done done, Waiting) {
  if (!impl_->listed) return {Refusal::kLampsrvDown, impl_->NotAnswering()};
  const HubUnit* unit = impl_->Find(code);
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
  command.unit = unit->code;
  command.target = target;
  return impl_->Queue(std::move(command), std::move(done));
}

Hub::Submitted Hub::SubmitHouse(char house, HouseCommand command, int steps,
                                Done done, Waiting) {
  if (!impl_->listed) return {Refusal::kLampsrvDown, impl_->NotAnswering()};
  char upper =
      static_cast<char>(std::toupper(static_cast<unsigned char>(house)));
  if (upper < 'A' || upper > 'P' || !HasHouse(upper)) {
    return {Refusal::kUnknown,
            std::string("no unit of house ") + upper + " in lampsrv's listing"};
  }
  bool stepped =
      command == HouseCommand::kDim || command == HouseCommand::kBright;
  if (stepped && (steps < 1 || steps > impl_->settings.dim_steps)) {
    return {Refusal::kBadValue, std::to_string(steps) +
                                    " steps is outside 1 to " +
                                    std::to_string(impl_->settings.dim_steps)};
  }
  QueuedCommand queued;
  queued.house = upper;
  queued.house_command = command;
  queued.steps = stepped ? steps : 0;
  return impl_->Queue(std::move(queued), std::move(done));
}

void Hub::OnUnitChanged(
    std::function<void(const std::string& code, const UnitState&)> changed) {
  impl_->unit_observers.push_back(std::move(changed));
}

void Hub::OnPagesChanged(std::function<void()> changed) {
  impl_->pages_observers.push_back(std::move(changed));
}

void Hub::OnLampsrvChanged(std::function<void(bool up)> changed) {
  impl_->lampsrv_observers.push_back(std::move(changed));
}

void Hub::OnStatusChanged(std::function<void()> changed) {
  impl_->status_observers.push_back(std::move(changed));
}
