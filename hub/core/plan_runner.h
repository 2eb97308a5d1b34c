#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "core/admission.h"
#include "core/assumed_state.h"
#include "core/booking.h"
#include "core/command_queue.h"
#include "core/lampsrv_channel.h"
#include "core/lampsrv_health.h"
#include "core/radio_sender.h"
#include "core/translate.h"
#include "core/unit_code.h"

// Takes one command at a time through lampsrv, request by request, then
// asks STATUS whether its frames went out; takes in what lampsrv confirmed,
// and keeps which units are pending behind a slow lampsrv and what was
// said of a command whose outcome is not known. With a radio of the hub's
// own, each request's frames go through the radio instead, and the radio's
// word that it sent them stands for lampsrv's echo and STATUS.
class PlanRunner {
 public:
  struct Settings {
    int dim_steps;
    // A request's normal time: answer_time plus frame_time for each frame;
    // past the reply limit, lampsrv is not answering it.
    std::chrono::milliseconds answer_time;
    std::chrono::milliseconds frame_time;
    std::chrono::milliseconds reply_limit;
  };

  struct Hooks {
    std::function<UnitKind(UnitCode)> kind_of;
    // The units a command reaches.
    std::function<std::vector<UnitCode>(const QueuedCommand&)> reach;
    std::function<void(UnitCode)> unit_changed;
    std::function<void()> state_changed;  // the state is to be saved
    // The listing is to be asked for again once the link is free.
    std::function<void()> want_load;
    std::function<void()> schedule_pump;
  };

  struct Parts {
    Timers& timers;
    LampsrvChannel& link;
    AssumedState& state;
    const Booking& booking;
    CommandQueue& queue;
    const Admission& admission;
    LampsrvHealth& health;
    RadioSender* radio = nullptr;  // none: lampsrv's CM17A sends
  };

  PlanRunner(Parts parts, Settings settings, Hooks hooks);
  ~PlanRunner();
  PlanRunner(const PlanRunner&) = delete;
  PlanRunner& operator=(const PlanRunner&) = delete;

  bool busy() const { return active_.has_value(); }
  // Starts `command`; only while not busy.
  void Run(QueuedCommand command);
  // The hub stops: the command on the air ends now, as it would end if
  // lampsrv's reply to the request in flight were lost (lampsrv may act on
  // that request after the hub has gone: it may be serving another client
  // first); one whose requests were all echoed ends sent. Gives its
  // outcome. Nothing of lampsrv's is heard after this.
  std::optional<CommandOutcome> Stop();

  LampsrvChannel::Timing TimingFor(int frames) const;
  // lampsrv is slow to answer the request in flight, whichever it is.
  void Late();
  // lampsrv answered a request of the hub's own (LOAD, STATUS): the link is
  // no longer late.
  void OwnRequestAnswered() { link_late_ = false; }
  // A command just queued waits behind a slow lampsrv: it is told so.
  void TellQueuedSoon();
  void UpdatePending();

  Admission::OnTheAir OnTheAir() const;
  // Takes into `forecast` what the command on the air is to leave.
  void Foresee(AssumedState* forecast) const;

  bool Pending(UnitCode code) const { return pending_.count(code) > 0; }
  std::string NoteOf(UnitCode code) const;

 private:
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

  void Begin(QueuedCommand command);
  void SendNext();
  void SendThroughRadio();
  void RadioStepDone(RadioSender::Result result);
  void CommandWentOut();
  // What sends the frames, in a note: "lampsrv at 127.0.0.1:8080".
  std::string Sender() const;
  std::vector<UnitCode> PendingNow();
  UnitState After(const PlanStep& step, UnitCode code,
                  const UnitState& from) const;
  void Confirm(std::size_t index);
  void Unconfirmed(std::size_t index);
  void StepAnswered(const LampsrvChannel::Reply& reply);
  void StepWentOut(std::size_t index, bool answered);
  void StepNotTaken(std::size_t index, const std::string& error);
  void StepUnanswered(std::size_t index, const LampsrvChannel::Reply& reply);
  std::string WentOutBefore(std::size_t index) const;
  void SendStatusAfterCommand();
  void StatusAfterCommand(const LampsrvChannel::Reply& reply);
  void Complete(const CommandOutcome& outcome);
  void TellShed(std::vector<QueuedCommand> shed) const;
  std::string UnknownNote() const;
  std::string StoppedNote(const std::string& request) const;
  std::string MayHaveGoneOut(const std::string& what,
                             const std::string& request) const;

  Parts parts_;
  Settings settings_;
  Hooks hooks_;
  std::optional<Active> active_;
  std::set<UnitCode> pending_;
  std::map<UnitCode, std::string> notes_;
  // The request in flight is past its normal time.
  bool link_late_ = false;
  Timers::TimerId tell_ = 0;
  bool stopped_ = false;
};
