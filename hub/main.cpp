// lampsrv-hub: a web remote and a Home Assistant MQTT bridge in front of a
// running lampsrv server, in one process around one event loop.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "event_loop.h"
#include "http_server.h"
#include "hub.h"
#include "hub_options.h"
#include "log.h"
#include "mqtt_bridge.h"

namespace {

std::string RemoteAddress(const std::string& http) {
  std::string host;
  int port = 0;
  SplitHostPort(http, &host, &port);
  // A wildcard address is reached through this machine's own name.
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port) + "/";
}

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  std::optional<HubOptions> options = ParseHubOptions(argc, argv, &exit_code);
  if (!options) return exit_code;

  if (access(options->state_dir.c_str(), W_OK | X_OK) != 0) {
    fprintf(stderr, "lampsrv-hub: state directory %s: %s\n",
            options->state_dir.c_str(), strerror(errno));
    return 1;
  }

  EventLoop loop;
  HubSettings settings;
  SplitHostPort(options->lampsrv, &settings.lampsrv_host,
                &settings.lampsrv_port);
  settings.state_file = options->state_dir + "/state.json";
  settings.appliances = std::set<std::string>(options->appliances.begin(),
                                              options->appliances.end());
  settings.dim_steps = options->dim_steps;
  settings.reply_limit = std::chrono::seconds(options->lampsrv_wait_seconds);
  Hub hub(loop, settings);

  HttpServer http(loop, hub, *options);
  std::string error;
  if (!http.Start(&error)) {
    fprintf(stderr, "lampsrv-hub: %s\n", error.c_str());
    return 1;
  }

  // The MQTT bridge, only with --mqtt.
  std::unique_ptr<MqttBridge> mqtt;
  if (!options->mqtt.empty()) {
    mqtt = std::make_unique<MqttBridge>(loop, hub, *options);
    if (!mqtt->Start(&error)) {
      fprintf(stderr, "lampsrv-hub: %s\n", error.c_str());
      return 1;
    }
  }

  loop.StopOnSignals();
  hub.Start();
  HubLog(std::string(kHubVersion) + ": remote on " +
         RemoteAddress(options->http) + ", lampsrv at " + options->lampsrv);
  loop.Run();
  HubLog(std::string(kHubVersion) + ": stopped");
  return 0;
}
