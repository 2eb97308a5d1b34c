/*
 * Plans queued commands against the state their predecessors are expected to leave. Book goes
 * through them in running order: PlanFor makes each plan, and Foresee applies it to the forecast
 * from which the next one is planned.
 */
#include "core/booking.h"

#include <optional>

LastAddressedIs Booking::LastIs(const AssumedState& from, UnitCode code) {
  std::optional<UnitCode> last = from.LastAddressed(code.House());
  return !last           ? LastAddressedIs::kUnknown
         : *last == code ? LastAddressedIs::kThis
                         : LastAddressedIs::kOther;
}

Plan Booking::PlanFor(const QueuedCommand& command,
                      const AssumedState& from) const {
  if (!command.unit) {
    return PlanHouse(command.house, command.house_command, command.steps,
                     rules_.rf_repeat);
  }
  return PlanUnit(*command.unit, rules_.kind_of(*command.unit),
                  from.Get(*command.unit), command.target, rules_.dim_steps,
                  rules_.rf_repeat);
}

void Booking::Foresee(const QueuedCommand& command, const Plan& plan,
                      std::size_t first, AssumedState* into) const {
  for (UnitCode code : rules_.reach(command)) {
    UnitState unit_state = into->Get(code);
    // Read before the command's own unit is recorded below, and kept for all the steps, so
    // StepAfter sees the addressing as it was when the command began.
    LastAddressedIs last = LastIs(*into, code);
    for (std::size_t i = first; i < plan.size(); ++i) {
      unit_state = StepAfter(plan[i], rules_.kind_of(code), last, unit_state,
                             rules_.dim_steps);
    }
    into->Set(code, unit_state);
  }
  if (command.unit) into->SetLastAddressed(*command.unit);
}

// `forecast` is taken by value, so the updates made here leave the caller's state untouched.
void Booking::Book(const std::vector<QueuedCommand*>& order,
                   AssumedState forecast) const {
  for (QueuedCommand* command : order) {
    command->plan = PlanFor(*command, forecast);
    command->frames = PlanFrames(command->plan);
    Foresee(*command, command->plan, 0, &forecast);
  }
}
