#include "core/hub_view.h"

std::optional<UnitView> ViewOfUnit(const Hub& hub, UnitCode code) {
  std::optional<HubUnit> unit = hub.FindUnit(code);
  if (!unit) return std::nullopt;
  return UnitView{unit->code,
                  unit->label,
                  unit->kind,
                  hub.StateOf(unit->code),
                  hub.PendingOf(unit->code),
                  hub.NoteOf(unit->code)};
}

std::vector<PageView> ViewOfPages(const Hub& hub) {
  std::vector<PageView> pages;
  for (const Page& page : hub.pages()) {
    PageView view{page.title, {}};
    for (const ListedUnit& listed : page.units) {
      if (std::optional<UnitView> unit = ViewOfUnit(hub, listed.code)) {
        view.units.push_back(*unit);
      }
    }
    pages.push_back(std::move(view));
  }
  return pages;
}

std::vector<UnitView> ViewOfHouse(const Hub& hub, HouseCode house) {
  std::vector<UnitView> units;
  for (const HubUnit& unit : hub.Units()) {
    if (unit.code.House() != house) continue;
    if (std::optional<UnitView> view = ViewOfUnit(hub, unit.code)) {
      units.push_back(*view);
    }
  }
  return units;
}

HubStatus StatusOf(const Hub& hub) {
  return HubStatus{hub.lampsrv_up(), hub.transmitter_error(), hub.save_error(),
                   hub.listing_problem()};
}
