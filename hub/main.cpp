// lampsrv-hub: a web remote and a Home Assistant MQTT bridge in front of a
// running lampsrv server, in one process around one event loop.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/event_loop.h"
#include "base/host_port.h"
#include "base/log.h"
#include "base/version.h"
#include "core/hub.h"
#include "http/http_server.h"
#include "hub_options.h"
#include "mqtt/esphome_radio.h"
#include "mqtt/mqtt_bridge.h"

namespace {

std::string RemoteAddress(const std::string& http) {
  std::string host;
  int port = 0;
  SplitHostPort(http, &host, &port);
  // A wildcard address is reached through this machine's own name.
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return "http://" + JoinHostPort(host, port) + "/";
}

// The log drains from the loop while it runs, and what waits goes out when
// the process ends, whichever way main() returns.
class LogOnLoop {
 public:
  explicit LogOnLoop(EventLoop& loop) { HubLogUseLoop(&loop); }
  ~LogOnLoop() {
    HubLogUseLoop(nullptr);
    HubLogFlush();
  }
  LogOnLoop(const LogOnLoop&) = delete;
  LogOnLoop& operator=(const LogOnLoop&) = delete;
};

// One hub to a state directory: a second one would interleave its saves
// with the first's. The lock lasts as long as the process (its descriptor
// stays open, and closes on exec).
bool LockStateDirectory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "lampsrv-hub: state directory %s: %s\n", directory.c_str(),
            strerror(errno));
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      fprintf(stderr,
              "lampsrv-hub: state directory %s is in use by another "
              "lampsrv-hub\n",
              directory.c_str());
    } else {
      fprintf(stderr, "lampsrv-hub: lock state directory %s: %s\n",
              directory.c_str(), strerror(errno));
    }
    close(fd);
    return false;
  }
  return true;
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
  if (!LockStateDirectory(options->state_dir)) return 1;

  EventLoop loop;
  LogOnLoop log_on_loop(loop);
  std::string error;
  // The ESPHome radio, only with --esphome: before the hub, which sends
  // through it, and after it.
  std::unique_ptr<EsphomeRadio> radio;
  if (!options->mqtt.esphome.empty()) {
    radio = std::make_unique<EsphomeRadio>(loop, options->mqtt);
    if (!radio->Start(&error)) {
      fprintf(stderr, "lampsrv-hub: %s\n", error.c_str());
      return 1;
    }
  }
  Hub hub(loop, options->hub, radio.get());

  HttpServer http(loop, hub, options->http);
  if (!http.Start(&error)) {
    fprintf(stderr, "lampsrv-hub: %s\n", error.c_str());
    return 1;
  }

  // The MQTT bridge, only with --mqtt.
  std::unique_ptr<MqttBridge> mqtt;
  if (!options->mqtt.url.empty()) {
    mqtt = std::make_unique<MqttBridge>(loop, hub, options->mqtt);
    if (!mqtt->Start(&error)) {
      fprintf(stderr, "lampsrv-hub: %s\n", error.c_str());
      return 1;
    }
  }

  loop.StopOnSignals();
  hub.Start();
  HubLog(std::string(kHubVersion) + ": remote on " +
         RemoteAddress(options->http.address) + ", lampsrv at " +
         options->lampsrv +
         (radio ? ", frames through " + radio->name() : std::string()));
  bool stopped = loop.Run();
  // A command lampsrv still has may go out after the process: its units
  // are not known. That, and whatever changed last, is on disk before the
  // process goes; the clients waiting are answered as the servers go.
  hub.Stop();
  if (!stopped) {
    fprintf(stderr, "lampsrv-hub: %s; stopping\n", loop.failure().c_str());
    HubLog(std::string(kHubVersion) + ": stopped: " + loop.failure());
    return 1;
  }
  HubLog(std::string(kHubVersion) + ": stopped");
  return 0;
}
