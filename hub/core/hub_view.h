#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/hub.h"
#include "core/translate.h"
#include "core/unit_code.h"

// The hub's pages and houses as its front ends show them (the web API, its
// event stream, the MQTT states), each unit as Hub::ViewOf gives it. Built from
// the Hub's public getters only, so it knows nothing of HTTP or MQTT.

struct PageView {
  std::string title;
  std::vector<UnitView> units;  // the listed units that the hub knows
};

// Every page with its units.
std::vector<PageView> ViewOfPages(const Hub& hub);
// The listed units of house `house` ('A'..'P'), in the listing's order.
std::vector<UnitView> ViewOfHouse(const Hub& hub, HouseCode house);
