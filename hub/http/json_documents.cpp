#include "http/json_documents.h"

#include <nlohmann/json.hpp>

namespace {

using OrderedJson = nlohmann::ordered_json;

std::string Dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

OrderedJson UnitObject(const UnitView& unit) {
  OrderedJson object;
  object["code"] = unit.code.Text();
  object["label"] = unit.label;
  object["kind"] = unit.kind == UnitKind::kLight ? "light" : "switch";
  if (unit.state.on) {
    object["on"] = *unit.state.on;
  } else {
    object["on"] = nullptr;
  }
  if (unit.kind == UnitKind::kLight && unit.state.level) {
    object["level"] = *unit.state.level;
  } else {
    object["level"] = nullptr;
  }
  object["pending"] = unit.pending;
  if (unit.note.empty()) {
    object["note"] = nullptr;
  } else {
    object["note"] = unit.note;
  }
  if (unit.heard) {
    object["heard"] = *unit.heard;
  } else {
    object["heard"] = nullptr;
  }
  object["estimated"] = unit.estimated;
  return object;
}

OrderedJson TextOrNull(const std::string& text) {
  if (text.empty()) return nullptr;
  return text;
}

void AddStatus(OrderedJson* document, const HubStatus& status) {
  (*document)["lampsrv"] = status.lampsrv_up ? "up" : "down";
  (*document)["transmitter"] = TextOrNull(status.transmitter);
  (*document)["saving"] = TextOrNull(status.saving);
  (*document)["listing"] = TextOrNull(status.listing);
  (*document)["receiver"] = status.receiver;
  (*document)["unheard"] = status.unheard;
}

}  // namespace

std::string UnitJson(const UnitView& unit) { return Dump(UnitObject(unit)); }

std::string PagesJson(const std::vector<PageView>& pages, int dim_steps,
                      const HubStatus& status) {
  OrderedJson document;
  OrderedJson list = OrderedJson::array();
  for (const PageView& page : pages) {
    OrderedJson units = OrderedJson::array();
    for (const UnitView& unit : page.units) units.push_back(UnitObject(unit));
    OrderedJson entry;
    entry["title"] = page.title;
    entry["units"] = std::move(units);
    list.push_back(std::move(entry));
  }
  document["pages"] = std::move(list);
  document["dim_steps"] = dim_steps;
  AddStatus(&document, status);
  document["rf_ignored"] = status.rf_ignored;
  return Dump(document);
}

std::string HouseReplyJson(HouseCode house,
                           const std::vector<UnitView>& units) {
  OrderedJson document;
  document["house"] = house.Text();
  OrderedJson list = OrderedJson::array();
  for (const UnitView& unit : units) list.push_back(UnitObject(unit));
  document["units"] = std::move(list);
  return Dump(document);
}

std::string LampsrvJson(const HubStatus& status) {
  OrderedJson document;
  AddStatus(&document, status);
  return Dump(document);
}

std::string ErrorJson(std::string_view message) {
  OrderedJson document;
  document["error"] = std::string(message);
  return Dump(document);
}
