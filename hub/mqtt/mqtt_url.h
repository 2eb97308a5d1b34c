#pragma once

#include <optional>
#include <string>

// The broker of --mqtt: "mqtt://HOST[:PORT]" (port 1883 when absent) or
// "mqtts://HOST[:PORT]" (8883), an IPv6 address in brackets; a trailing
// '/' is allowed. Nothing for anything else (a path, a user in the URL),
// with `why` (when given) finishing the sentence "--mqtt: "URL"...".
struct MqttBroker {
  std::string host;  // a name or a numeric address, without brackets
  int port = 0;
  bool tls = false;
};
std::optional<MqttBroker> ParseMqttUrl(const std::string& url,
                                       std::string* why = nullptr);

// `url` fit for a log or an error line: a login in it ("user:password@")
// is shown as "...@", so that a password never leaves the process.
std::string MqttUrlShown(const std::string& url);
