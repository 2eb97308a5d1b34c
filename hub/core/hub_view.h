#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/hub.h"
#include "core/translate.h"
#include "core/unit_code.h"

// The hub's units and pages as its front ends show them (the web API, its
// event stream, the MQTT states): one unit with its label, kind, assumed
// state and whether lampsrv has answered yet; the pages in the listing's
// order; and the state of the hub's links. Built from the Hub's public
// getters only, so it knows nothing of HTTP or MQTT.

struct UnitView {
  UnitCode code;
  std::string label;
  UnitKind kind;
  UnitState state;
  bool pending = false;  // sent, and lampsrv has not answered yet
  std::string note{};    // "" or why the state is not known
};

struct PageView {
  std::string title;
  std::vector<UnitView> units;  // the listed units that the hub knows
};

// What the front ends say of the hub's links.
struct HubStatus {
  bool lampsrv_up = false;
  std::string transmitter{};  // "" or why lampsrv's serial port fails
  std::string saving{};       // "" or why state.json cannot be saved
  std::string listing{};      // "" or why lampsrv's listing gives no units

  // The units can be switched: lampsrv answers, its transmitter works and
  // its listing has units.
  bool available() const {
    return lampsrv_up && transmitter.empty() && listing.empty();
  }
};

// The unit `code`; empty when it is not in the listing.
std::optional<UnitView> ViewOfUnit(const Hub& hub, UnitCode code);
// Every page with its units.
std::vector<PageView> ViewOfPages(const Hub& hub);
// The listed units of house `house` ('A'..'P'), in the listing's order.
std::vector<UnitView> ViewOfHouse(const Hub& hub, HouseCode house);
HubStatus StatusOf(const Hub& hub);
