#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "core/assumed_state.h"
#include "core/command_queue.h"
#include "core/translate.h"

// What each command will put on the air, counted from the state it will
// run from: the one on the air first, then those waiting, in their order,
// each as if lampsrv answered every request before it.
class Booking {
 public:
  struct Rules {
    int dim_steps;
    int rf_repeat;
    std::function<UnitKind(UnitCode)> kind_of;
    // The listed units a command reaches.
    std::function<std::vector<UnitCode>(const QueuedCommand&)> reach;
  };

  explicit Booking(Rules rules) : rules_(std::move(rules)) {}

  static LastAddressedIs LastIs(const AssumedState& from, UnitCode code);
  Plan PlanFor(const QueuedCommand& command, const AssumedState& from) const;
  // Takes into `into` what `plan`, from step `first` on, leaves of the
  // units `command` reaches, as if lampsrv answered every request.
  void Foresee(const QueuedCommand& command, const Plan& plan,
               std::size_t first, AssumedState* into) const;
  // Plans and counts the frames of `order` from `forecast`: the state the
  // command on the air is to leave.
  void Book(const std::vector<QueuedCommand*>& order,
            AssumedState forecast) const;

 private:
  Rules rules_;
};
