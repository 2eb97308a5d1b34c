#pragma once

#include <optional>
#include <string>

#include "base/host_port.h"
#include "core/hub.h"
#include "http/http_settings.h"
#include "mqtt/mqtt_settings.h"

// lampsrv-hub's settings: the command line over the optional TOML file
// given with --config (the same names, with '_' for '-': dim_steps). Each
// part's defaults are its own: the hub's, the web remote's and the MQTT
// bridge's settings.
struct HubOptions {
  HubSettings hub;  // lampsrv's address and the state file filled in
  HttpSettings http;
  MqttSettings mqtt;  // off while mqtt.url is empty
  // lampsrv's server as given, HOST:PORT; its parts are in `hub`.
  std::string lampsrv = JoinHostPort(hub.lampsrv_host, hub.lampsrv_port);
  std::string state_dir;   // default $STATE_DIRECTORY, else "."
  std::string token_file;  // where http.token was read from, if from a file
};

// Reads the command line and the --config file. Without options to run
// with (after --help or --version, or a bad option or value, whose one-line
// error has gone to standard error) it sets `exit_code` (0 or 2).
std::optional<HubOptions> ParseHubOptions(int argc, char** argv,
                                          int* exit_code);
