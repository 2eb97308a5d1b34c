#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/hub_view.h"

// The API's JSON documents (docs/hub.md), each one line. Bytes that are not
// UTF-8 in labels and titles come out as U+FFFD.
std::string UnitJson(const UnitView& unit);
std::string PagesJson(const std::vector<PageView>& pages, int dim_steps,
                      const HubStatus& status);
std::string HouseReplyJson(HouseCode house, const std::vector<UnitView>& units);
std::string LampsrvJson(const HubStatus& status);
std::string ErrorJson(std::string_view message);
