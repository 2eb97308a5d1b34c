#pragma once

#include <microhttpd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The answers every part of the web server sends: a status with a JSON
// body, and the headers every response carries.

struct Answer {
  unsigned status = MHD_HTTP_OK;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// {"error":"<message>"} with `status`.
Answer Error(unsigned status, std::string_view message);

// Content-Security-Policy, nosniff, no-referrer and the framing rule. Only
// Home Assistant's own page may frame the remote, and only through the
// ingress listener.
std::vector<std::pair<const char*, const char*>> SecurityHeaders(bool ingress);
void AddSecurityHeaders(MHD_Response* response, bool ingress);

// Queues `answer` as JSON (with Cache-Control no-store under /api/).
MHD_Result QueueAnswer(MHD_Connection* connection, bool ingress,
                       const Answer& answer, bool api = true);

// The raw bytes of a JSON refusal sent before libmicrohttpd has read the
// request, closing the connection.
std::string RawErrorAnswer(unsigned status, std::string_view message,
                           bool ingress);
