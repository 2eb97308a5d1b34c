/*
 * Frames one event; `data` must be a single line of text.
 */
#include "http/event_text.h"

std::string EventText(std::string_view name, std::string_view data) {
  std::string text = "event: ";
  text += name;
  text += "\ndata: ";
  text += data;
  text += "\n\n";
  return text;
}
