#include "core/plan_runner.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/duration_text.h"
#include "core/radio_words.h"

namespace {

const char kMayHaveGoneOut[] =
    ": it may have gone out, so the state is not known";

// Where a request that lampsrv may have acted on, unconfirmed, would have
// taken a unit, what the hub assumed of it is no longer known.
UnitState Uncertain(const UnitState& confirmed, const UnitState& intended) {
  UnitState result = confirmed;
  if (result.on != intended.on) result.on.reset();
  if (result.level != intended.level) result.level.reset();
  return result;
}

}  // namespace

PlanRunner::PlanRunner(Parts parts, Settings settings, Hooks hooks)
    : parts_(parts), settings_(settings), hooks_(std::move(hooks)) {}

PlanRunner::~PlanRunner() { parts_.timers.Cancel(tell_); }

// A request's normal time grows with its frames; past it, lampsrv is
// taken to be busy with another client, up to the reply limit.
LampsrvChannel::Timing PlanRunner::TimingFor(int frames) const {
  std::chrono::milliseconds normal =
      settings_.answer_time + settings_.frame_time * frames;
  return {normal, std::max(normal, settings_.reply_limit)};
}

void PlanRunner::Run(QueuedCommand command) {
  Begin(std::move(command));
  if (active_->plan.empty()) {
    Complete(CommandOutcome::Sent());
    hooks_.schedule_pump();
    return;
  }
  SendNext();
}

std::optional<CommandOutcome> PlanRunner::Stop() {
  stopped_ = true;
  if (parts_.radio != nullptr) parts_.radio->Stop();
  parts_.timers.Cancel(tell_);
  tell_ = 0;
  if (!active_) return std::nullopt;
  const std::size_t index = active_->next;
  const Plan& plan = active_->plan;
  // Only the STATUS after it still to come, which takes a command lampsrv
  // echoed as sent unless it says the port failed: sent.
  CommandOutcome outcome = CommandOutcome::Sent();
  if (index < plan.size() && !plan[index].repeat) {
    // As a lost echo leaves it: lampsrv had the request.
    if (active_->command.unit) active_->addressed = true;
    Unconfirmed(index);
    outcome = CommandOutcome::Unknown(StoppedNote(plan[index].request));
  } else if (index + 1 < plan.size()) {
    // A repeat adds nothing, lost or not; what comes after it never goes.
    outcome = CommandOutcome::Unknown(WentOutBefore(index + 1) +
                                      "; lampsrv-hub stopped before the rest");
  }
  Complete(outcome);
  return outcome;
}

void PlanRunner::Begin(QueuedCommand command) {
  active_.emplace();
  Active& now = *active_;
  // From the state now, as it was booked (the queue is booked again
  // whenever the state changes otherwise).
  now.plan = parts_.booking.PlanFor(command, parts_.state);
  if (command.unit) now.kind = hooks_.kind_of(*command.unit);
  for (UnitCode code : hooks_.reach(command)) {
    now.confirmed[code] = parts_.state.Get(code);
  }
  now.before = now.confirmed;
  now.late = command.waiting_ran;  // its units stay pending
  now.command = std::move(command);
  // A new command to a unit ends what was said of the last one.
  for (const auto& [code, unit_state] : now.confirmed) {
    if (notes_.erase(code) > 0) hooks_.unit_changed(code);
  }
}

void PlanRunner::SendNext() {
  if (parts_.radio != nullptr) {
    SendThroughRadio();
    return;
  }
  const PlanStep& step = active_->plan[active_->next];
  parts_.link.Send(
      step.request, TimingFor(step.frames),
      [this](const LampsrvChannel::Reply& reply) {
        if (!stopped_) StepAnswered(reply);
      },
      [this] {
        if (!stopped_) Late();
      });
}

void PlanRunner::SendThroughRadio() {
  parts_.radio->Send(RadioWordsOf(active_->plan[active_->next]),
                     [this](RadioSender::Result result) {
                       if (!stopped_) RadioStepDone(result);
                     });
}

// As lampsrv's answers leave a step: the radio sent it, it was not there
// to take it, or it had it and did not say it sent it.
void PlanRunner::RadioStepDone(RadioSender::Result result) {
  std::size_t index = active_->next;
  if (result == RadioSender::Result::kNotTaken) {
    std::string why = parts_.radio->radio().unavailable();
    Complete(index == 0
                 ? CommandOutcome::NotSent("not sent: " + why)
                 : CommandOutcome::Unknown(WentOutBefore(index) + "; " + why));
    hooks_.schedule_pump();
    return;
  }
  if (active_->command.unit) active_->addressed = true;
  if (result == RadioSender::Result::kSent) {
    StepWentOut(index, true);
    return;
  }
  Unconfirmed(index);
  Complete(CommandOutcome::Unknown(Sender() + " did not say it sent " +
                                   active_->plan[index].request + " within " +
                                   SecondsText(RadioSender::kAnswerWait) +
                                   " s" + kMayHaveGoneOut));
  hooks_.schedule_pump();
}

// lampsrv has the request but serves another client first: the command's
// units are pending until its reply, and so are those of every command
// waiting behind it.
void PlanRunner::Late() {
  link_late_ = true;
  std::vector<std::function<void()>> to_run;
  if (active_) {
    active_->late = true;
    to_run = std::move(active_->command.waiting);
    active_->command.waiting.clear();
  }
  for (auto& waiting : parts_.queue.TellAll()) {
    to_run.push_back(std::move(waiting));
  }
  // Pending first, so that a `waiting` that asks finds its units pending.
  UpdatePending();
  for (const auto& waiting : to_run) waiting();
}

// Pending: the units of the command lampsrv is slow to answer and of the
// commands told to wait behind it. Gives the units that changed.
std::vector<UnitCode> PlanRunner::PendingNow() {
  std::set<UnitCode> now;
  if (active_ && active_->late) {
    for (const auto& [code, unit_state] : active_->confirmed) now.insert(code);
  }
  for (const QueuedCommand& command : parts_.queue.waiting()) {
    if (!command.waiting_ran) continue;
    for (UnitCode code : hooks_.reach(command)) now.insert(code);
  }
  std::vector<UnitCode> changed;
  std::set_symmetric_difference(pending_.begin(), pending_.end(), now.begin(),
                                now.end(), std::back_inserter(changed));
  pending_ = std::move(now);
  return changed;
}

void PlanRunner::UpdatePending() {
  for (UnitCode code : PendingNow()) hooks_.unit_changed(code);
}

// A command queued while lampsrv is slow to answer waits behind it: told so
// from the loop, as `done` is.
void PlanRunner::TellQueuedSoon() {
  if (!link_late_ || tell_ != 0) return;
  tell_ = parts_.timers.After(std::chrono::milliseconds(0), [this] {
    tell_ = 0;
    if (!link_late_) return;
    std::vector<std::function<void()>> to_run = parts_.queue.TellAll();
    UpdatePending();
    for (const auto& waiting : to_run) waiting();
  });
}

Admission::OnTheAir PlanRunner::OnTheAir() const {
  return active_ ? Admission::OnTheAir{&active_->plan, active_->next}
                 : Admission::OnTheAir{};
}

void PlanRunner::Foresee(AssumedState* forecast) const {
  if (!active_) return;
  for (const auto& [code, unit_state] : active_->confirmed) {
    forecast->Set(code, unit_state);
  }
  parts_.booking.Foresee(active_->command, active_->plan, active_->next,
                         forecast);
}

std::string PlanRunner::NoteOf(UnitCode code) const {
  auto found = notes_.find(code);
  return found == notes_.end() ? "" : found->second;
}

UnitState PlanRunner::After(const PlanStep& step, UnitCode code,
                            const UnitState& from) const {
  UnitKind kind = active_->command.unit ? active_->kind : hooks_.kind_of(code);
  return StepAfter(step, kind, Booking::LastIs(parts_.state, code), from,
                   settings_.dim_steps);
}

// Step `index` was answered: its effect is taken in.
void PlanRunner::Confirm(std::size_t index) {
  const PlanStep& step = active_->plan[index];
  for (auto& [code, unit_state] : active_->confirmed) {
    unit_state = After(step, code, unit_state);
  }
}

// Step `index` may have gone out without an answer.
void PlanRunner::Unconfirmed(std::size_t index) {
  const PlanStep& step = active_->plan[index];
  for (auto& [code, unit_state] : active_->confirmed) {
    unit_state = Uncertain(unit_state, After(step, code, unit_state));
  }
}

void PlanRunner::StepAnswered(const LampsrvChannel::Reply& reply) {
  link_late_ = false;
  std::size_t index = active_->next;
  const PlanStep& step = active_->plan[index];
  bool reached = reply.ok || reply.request_sent;
  if (active_->command.unit && reached) active_->addressed = true;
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

void PlanRunner::StepWentOut(std::size_t index, bool answered) {
  Confirm(index);
  // A failed request: the listing is asked for again once the command is
  // done.
  if (!answered) hooks_.want_load();
  if (++active_->next < active_->plan.size()) {
    SendNext();
  } else {
    CommandWentOut();
  }
}

// Through lampsrv, its STATUS says whether the frames went out; the radio
// has said so of each.
void PlanRunner::CommandWentOut() {
  if (parts_.radio == nullptr) {
    SendStatusAfterCommand();
    return;
  }
  Complete(CommandOutcome::Sent());
  hooks_.schedule_pump();
}

// lampsrv did not take the connection: nothing of this step went out, but
// the steps it answered did.
void PlanRunner::StepNotTaken(std::size_t index, const std::string& error) {
  std::string why = parts_.health.NotAnswering(error);
  Complete(index == 0
               ? CommandOutcome::NotSent(why)
               : CommandOutcome::Unknown(WentOutBefore(index) + "; " + why));
  parts_.health.GoDown(error);
  hooks_.schedule_pump();
}

// lampsrv had the request: its frames may have gone out.
void PlanRunner::StepUnanswered(std::size_t index,
                                const LampsrvChannel::Reply& reply) {
  const std::string request = active_->plan[index].request;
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
  // A failed request: the listing is asked for again, and decides whether
  // lampsrv is down.
  hooks_.want_load();
  hooks_.schedule_pump();
}

// "only A1ON and ADIM22 went out": the steps before `index`, answered.
std::string PlanRunner::WentOutBefore(std::size_t index) const {
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < index; ++i) {
    if (!active_->plan[i].repeat) requests.push_back(active_->plan[i].request);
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
void PlanRunner::SendStatusAfterCommand() {
  parts_.link.Send(
      "STATUS", TimingFor(0),
      [this](const LampsrvChannel::Reply& reply) {
        if (stopped_) return;
        link_late_ = false;
        StatusAfterCommand(reply);
        hooks_.schedule_pump();
      },
      [this] {
        if (!stopped_) Late();
      });
}

void PlanRunner::StatusAfterCommand(const LampsrvChannel::Reply& reply) {
  std::optional<std::string> verdict;
  if (reply.ok) verdict = LampsrvHealth::TransmitterVerdict(reply.text);
  if (verdict && !verdict->empty()) {
    // Nothing went out: the state stays what it was.
    // Told first, so that nothing is taken while it fails.
    active_->confirmed = active_->before;
    active_->addressed = false;
    parts_.health.SetTransmitter(*verdict);
    Complete(CommandOutcome::NotSent(*verdict));
    return;
  }
  // Echoed, and not known to have failed.
  if (verdict) parts_.health.SetTransmitter("");
  Complete(CommandOutcome::Sent());
  if (!reply.ok && !reply.request_sent) parts_.health.GoDown(reply.error);
}

// Takes in what lampsrv confirmed, saves it and tells everyone.
void PlanRunner::Complete(const CommandOutcome& outcome) {
  Active done = std::move(*active_);
  active_.reset();
  // The units whose observers hear of this command: those whose state it
  // changed, its own unit even when unchanged, and every one it leaves with
  // a note or that is no longer pending.
  std::set<UnitCode> to_notify;
  bool changed = false;
  for (const auto& [code, unit_state] : done.confirmed) {
    bool addressed = done.command.unit && code == *done.command.unit;
    if (parts_.state.Set(code, unit_state)) changed = true;
    if (addressed || !(unit_state == done.before[code])) to_notify.insert(code);
    if (outcome.result == CommandOutcome::Result::kUnknown) {
      notes_[code] = outcome.error;
      to_notify.insert(code);
    }
  }
  if (done.addressed && parts_.state.SetLastAddressed(*done.command.unit)) {
    changed = true;
  }
  if (changed) hooks_.state_changed();
  // What waits was booked from the state this command was to leave; it
  // left another unless it went out whole.
  parts_.queue.Rebook();
  std::vector<QueuedCommand> shed = parts_.queue.Shed(CommandQueue::kMaxFrames);
  for (UnitCode code : PendingNow()) to_notify.insert(code);
  for (UnitCode code : to_notify) hooks_.unit_changed(code);
  for (const auto& callback : done.command.done) callback(outcome);
  TellShed(std::move(shed));
}

// Oldest first, each told the wait until it would fit.
void PlanRunner::TellShed(std::vector<QueuedCommand> shed) const {
  int ahead = parts_.queue.frames();
  for (auto command = shed.rbegin(); command != shed.rend(); ++command) {
    ahead += command->frames;
    CommandOutcome busy = CommandOutcome::NotSent(
        parts_.admission.Busy(ahead - CommandQueue::kMaxFrames).message);
    for (const auto& callback : command->done) callback(busy);
  }
}

std::string PlanRunner::UnknownNote() const {
  return "lampsrv did not answer within " + SecondsText(settings_.reply_limit) +
         " s: the command may have gone out, so the state is not known";
}

// lampsrv had `request` and did not answer it as it does: `what` happened.
std::string PlanRunner::MayHaveGoneOut(const std::string& what,
                                       const std::string& request) const {
  return "lampsrv at " + parts_.link.address() + " " + what + " " + request +
         kMayHaveGoneOut;
}

std::string PlanRunner::StoppedNote(const std::string& request) const {
  return "lampsrv-hub stopped before " + Sender() + " answered " + request +
         kMayHaveGoneOut;
}

std::string PlanRunner::Sender() const {
  if (parts_.radio != nullptr) return parts_.radio->radio().name();
  return "lampsrv at " + parts_.link.address();
}
