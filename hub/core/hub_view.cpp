/*
 * Builds the front ends' snapshots, by page or for one house, from the hub's own view of each
 * unit; a unit the hub gives no view of is left out.
 */
#include "core/hub_view.h"

std::vector<PageView> ViewOfPages(const Hub& hub) {
  std::vector<PageView> pages;
  for (const Page& page : hub.pages()) {
    PageView view{page.title, {}};
    for (const ListedUnit& listed : page.units) {
      if (std::optional<UnitView> unit = hub.ViewOf(listed.code)) {
        view.units.push_back(*unit);
      }
    }
    // Kept even when it has no units to show.
    pages.push_back(std::move(view));
  }
  return pages;
}

std::vector<UnitView> ViewOfHouse(const Hub& hub, HouseCode house) {
  std::vector<UnitView> units;
  for (const HubUnit& unit : hub.Units()) {
    if (unit.code.House() != house) continue;
    if (std::optional<UnitView> view = hub.ViewOf(unit.code)) {
      units.push_back(*view);
    }
  }
  return units;
}
