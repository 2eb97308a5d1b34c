/*
 * Splits a broker URL into host, port and TLS flag, and masks logins in URLs that are to be shown.
 * ParseMqttUrl takes the scheme first, which sets the default port, then rules out what it does
 * not accept before SplitServerAddress divides the rest.
 */
#include "mqtt/mqtt_url.h"

#include "base/host_port.h"

namespace {

// `why` may be null here. The reasons start with a space or colon because they are appended to the
// quoted URL.
std::optional<MqttBroker> Refuse(std::string* why, const char* reason) {
  if (why != nullptr) *why = reason;
  return std::nullopt;
}

}  // namespace

std::optional<MqttBroker> ParseMqttUrl(const std::string& url,
                                       std::string* why) {
  MqttBroker broker;
  std::string rest;
  if (url.compare(0, 7, "mqtt://") == 0) {
    rest = url.substr(7);
    broker.port = 1883;
  } else if (url.compare(0, 8, "mqtts://") == 0) {
    rest = url.substr(8);
    broker.port = 8883;
    broker.tls = true;
  } else {
    return Refuse(why, " is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
  }
  if (rest.find('@') != std::string::npos) {
    return Refuse(why,
                  ": give the user with --mqtt-user and the password with "
                  "--mqtt-password-file, not in the URL");
  }
  // Only one slash is dropped; with "host//" the second remains and is refused below.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find_first_of("/?# ") != std::string::npos) {
    return Refuse(why, " has no usable host");
  }
  std::optional<HostAndPort> parts = SplitServerAddress(rest);
  if (!parts) {
    // A port was given when a ':' follows the host (an IPv6 address's own
    // are inside its brackets).
    bool bracketed = rest.front() == '[';
    // For "[::1]:x" the search starts at ']' and finds the port's colon, not those of the address.
    bool port_given =
        rest.find(':', bracketed ? rest.find(']') : 0) != std::string::npos;
    return Refuse(why, port_given ? " has no usable host and port"
                                  : " has no usable host");
  }
  broker.host = std::string(parts->host);
  broker.port = parts->port.value_or(broker.port);
  return broker;
}

std::string MqttUrlShown(const std::string& url) {
  std::string::size_type scheme = url.find("://");
  std::string::size_type start = scheme == std::string::npos ? 0 : scheme + 3;
  std::string::size_type end = url.find_first_of("/?#", start);
  std::string::size_type at =
      url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "..." + url.substr(at);
}
