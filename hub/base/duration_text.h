#pragma once

#include <chrono>
#include <string>

// "0.1", "2.5", "600": a duration in seconds, as the hub's log and notes
// give it.
std::string SecondsText(std::chrono::milliseconds duration);
