#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mqtt/mqtt_url.h"
#include "core/unit_code.h"

// lampsrv-hub's settings: the command line over the optional TOML file
// given with --config (the same names, with '_' for '-': dim_steps). The
// values here are the defaults.
struct HubOptions {
  std::string lampsrv = "127.0.0.1:8080";  // HOST:PORT
  std::string http = "127.0.0.1:8081";     // ADDR:PORT
  std::string state_dir;                   // default $STATE_DIRECTORY, else "."
  std::string token;                       // empty: no Authorization needed
  std::string token_file;  // where `token` was read from, if from a file
  std::set<UnitCode> appliances;
  int dim_steps = 32;
  std::vector<std::string> allowed_hosts;  // Host names besides IPs, localhost
  // Home Assistant's ingress: a second listener (off while empty) that
  // takes connections from `ingress_peer` only, and asks for no token.
  std::string ingress;                       // ADDR:PORT
  std::string ingress_peer = "172.30.32.2";  // a numeric address
  // The longest wait for lampsrv's reply to a request it was sent (lampsrv
  // serves one client at a time: another may hold it for about 100 s).
  int lampsrv_wait_seconds = 100;
  // How often each on, off, all-on and all-off request goes out (X10 RF is
  // lossy at range); a dim or bright step never repeats, as each moves the
  // lamp.
  int rf_repeat = 1;

  // MQTT (off while mqtt is empty)
  std::string mqtt;  // mqtt://host:port or mqtts://host:port
  std::string mqtt_user;
  std::string mqtt_password_file;  // read by the bridge, which keeps it
  std::string mqtt_ca;
  std::string node = "lampsrv";
  std::string discovery_prefix = "homeassistant";
  MqttBroker mqtt_broker;  // mqtt's parts, filled in with mqtt's check
};

// Reads the command line and the --config file. Without options to run
// with (after --help or --version, or a bad option or value, whose one-line
// error has gone to standard error) it sets `exit_code` (0 or 2).
std::optional<HubOptions> ParseHubOptions(int argc, char** argv,
                                          int* exit_code);
