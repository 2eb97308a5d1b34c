#pragma once

#include <string>

// The hub's log: one plain line on standard output per call, written whole
// and flushed, so the journal gets it at once. No secret is ever passed here.
void HubLog(const std::string& line);
