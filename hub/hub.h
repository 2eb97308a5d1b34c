#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "assumed_state.h"
#include "command_queue.h"
#include "event_loop.h"
#include "lampsrv_link.h"
#include "listing.h"
#include "translate.h"

struct HubSettings {
  std::string lampsrv_host = "127.0.0.1";
  int lampsrv_port = 8080;
  std::string state_file = "state.json";
  std::set<std::string> appliances;  // upper case codes: on/off only
  int dim_steps = 32;
  // How long lampsrv may take to answer a request: `answer_time`, plus
  // `frame_time` for every frame the request puts on the air (a frame takes
  // about 1.23 s).
  std::chrono::milliseconds answer_time{5000};
  std::chrono::milliseconds frame_time{1500};
  std::chrono::milliseconds refresh_period{60000};  // LOAD while up
  std::chrono::milliseconds retry_period{5000};     // LOAD while down
};

struct HubUnit {
  std::string code;  // "A1"
  std::string label;
  UnitKind kind;
};

// The hub's core, shared by the web remote and the MQTT bridge: the units
// from lampsrv's listing, their assumed state, and the queue of commands
// that goes to lampsrv one request at a time.
//
// It asks lampsrv for LOAD at Start() and every 60 s. A command is reported
// sent only once lampsrv replied to every request it made; then the assumed
// state changes, is saved, and the unit observers hear of it. While lampsrv
// does not answer, commands are refused and LOAD is retried in the
// background.
class Hub {
 public:
  Hub(EventLoop& loop, HubSettings settings);
  ~Hub();

  void Start();

  const std::vector<Page>& pages() const;
  // Every listed unit once, in listing order.
  std::vector<HubUnit> Units() const;
  // `code` in either case.
  std::optional<HubUnit> FindUnit(const std::string& code) const;
  // Whether the listing has a unit in house `house` (either case).
  bool HasHouse(char house) const;
  UnitState StateOf(const std::string& code) const;
  bool lampsrv_up() const;
  int dim_steps() const;

  enum class Refusal { kNone, kUnknown, kBadValue, kQueueFull, kLampsrvDown };
  struct Submitted {
    Refusal refusal = Refusal::kNone;
    std::string message;  // for the client, when refused
  };
  using Done = std::function<void(const CommandOutcome&)>;
  // Checks and queues a command; `done` runs later, from the loop, only when
  // the command was queued (refusal kNone).
  Submitted SubmitUnit(const std::string& code, UnitTarget target, Done done);
  Submitted SubmitHouse(char house, HouseCommand command, int steps, Done done);

  // Observers, called from the loop after the change.
  void OnUnitChanged(
      std::function<void(const std::string& code, const UnitState&)> changed);
  void OnPagesChanged(std::function<void()> changed);
  void OnLampsrvChanged(std::function<void(bool up)> changed);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
