#pragma once

#include <string>
#include <vector>

// The web remote's settings; the values here are the defaults.
struct HttpSettings {
  std::string address = "127.0.0.1:8081";  // ADDR:PORT, numeric
  std::string token;                       // empty: no Authorization needed
  std::vector<std::string> allowed_hosts;  // Host names besides IPs, localhost
  // Home Assistant's ingress: a second listener (off while empty) that
  // takes connections from `ingress_peer` only, and asks for no token.
  std::string ingress;                       // ADDR:PORT
  std::string ingress_peer = "172.30.32.2";  // a numeric address
};
