#pragma once

#include <string>
#include <string_view>

// One event of an event stream (text/event-stream), as sent:
// "event: unit\ndata: {...}\n\n"
std::string EventText(std::string_view name, std::string_view data);
