// lampsrv-hub's MQTT bridge against Debian's mosquitto, with a stand-in for
// lampsrv (in a thread of this process) that answers at once and notes when
// each request arrives:
//
// 1. the time from a command's publish on a unit's set topic to the hub's
//    request reaching lampsrv, the frame left out (lampsrv answers at
//    once): median, 99th percentile and worst over runs of commands to one
//    lamp (ON, OFF, ON, ...), each sent once the state of the one before
//    came back. With the broker as Debian ships it: 50 ms apart, at QoS 0
//    (as Home Assistant publishes) and at QoS 1, then back to back. Back to
//    back is where Nagle's algorithm in the broker would meet the hub's
//    delayed ACK (about 40 ms) if the hub's states went out at QoS 1 (the
//    broker's PUBACK); the last runs repeat it with set_tcp_nodelay true
//    for comparison;
// 2. the hub's CPU time while connected to the broker and idle;
// 3. the latency of GET /api/pages on the hub's HTTP port while the broker
//    is named by a host name and the name server never answers (start-up,
//    the lookup given up after 10 s, the next one): a private resolv.conf
//    in a mount namespace of the hub's own (as root, with unshare; skipped
//    elsewhere) pointing at a UDP socket on port 53 that reads nothing.
//
//   mqtt_bench LAMPSRV_HUB [commands per run] [idle seconds]

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_lampsrv.h"
#include "loopback.h"
#include "proc_stat.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMosquitto[] = "/usr/sbin/mosquitto";
constexpr char kUnit[] = "A1";
constexpr char kSetTopic[] = "lampsrv/lampsrv/a1/set";
constexpr char kStateTopic[] = "lampsrv/lampsrv/a1/state";
constexpr char kStatusTopic[] = "lampsrv/lampsrv/status";
constexpr char kConfigTopic[] = "homeassistant/light/lampsrv_lampsrv/a1/config";
constexpr double kTargetP99Milliseconds = 5.0;
constexpr double kTargetGetP99Milliseconds = 10.0;

bool Listening(int port) {
  int sock = ConnectToLoopback(port);
  if (sock < 0) return false;
  close(sock);
  return true;
}

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A small house: two lamps and an appliance module.
const char kListing[] =
    "--PAGE--\nLiving room\nA1\nFloor lamp\nA2\nReading lamp\n"
    "A3\nCoffee maker\n";

// lampsrv's protocol, quickly (the tests' FakeLampsrv on a thread of its
// own): one client at a time, each request read up to its line feed and
// noted with its arrival time, the listing for LOAD, a working port for
// STATUS and the echo for anything else, at once.
class StandIn {
 public:
  struct Arrival {
    std::string request;
    Clock::time_point at;
  };

  StandIn()
      : lampsrv_([this](FakeLampsrv& lampsrv) {
          lampsrv.listing = kListing;
          lampsrv.status = "OK last frame sent\n";
          lampsrv.one_at_a_time = true;
          lampsrv.heard = [this](const std::string& request) {
            Heard(request);
          };
        }) {}
  int port() const { return lampsrv_.port(); }

  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_.size();
  }
  // The first request after the first `skip` that is not a LOAD or the
  // hub's STATUS after a command, waiting up to `patience` for it.
  bool WaitForCommand(std::size_t skip, std::chrono::milliseconds patience,
                      Arrival* found) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, patience, [&] {
      for (std::size_t i = skip; i < arrivals_.size(); ++i) {
        if (arrivals_[i].request.compare(0, 3, "LOA") != 0 &&
            arrivals_[i].request != "STATUS") {
          *found = arrivals_[i];
          return true;
        }
      }
      return false;
    });
  }

 private:
  // On the stand-in's thread.
  void Heard(const std::string& request) {
    Clock::time_point at = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      arrivals_.push_back({request, at});
    }
    arrived_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Arrival> arrivals_;
  FakeLampsrvThread lampsrv_;  // last: its thread stops before the rest goes
};

// Home Assistant's side: a libmosquitto client with its own network
// thread, keeping every message on the topics it follows.
class Watcher {
 public:
  struct Message {
    std::string topic;
    std::string payload;
  };

  explicit Watcher(int port) {
    client_ = mosquitto_new("mqtt-bench", true, this);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(client_, [](mosquitto* m, void*, int rc) {
      if (rc != 0) return;
      for (const char* topic : {kConfigTopic, kStateTopic, kStatusTopic}) {
        mosquitto_subscribe(m, nullptr, topic, 1);
      }
    });
    mosquitto_message_callback_set(
        client_, [](mosquitto*, void* self, const mosquitto_message* m) {
          static_cast<Watcher*>(self)->Received(*m);
        });
    connected_ =
        mosquitto_connect(client_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
        mosquitto_loop_start(client_) == MOSQ_ERR_SUCCESS;
  }
  ~Watcher() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  bool connected() const { return connected_; }

  bool Publish(const std::string& payload, int qos) {
    return mosquitto_publish(client_, nullptr, kSetTopic,
                             static_cast<int>(payload.size()), payload.data(),
                             qos, false) == MOSQ_ERR_SUCCESS;
  }

  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  // Waits for a message after the first `skip` on `topic` whose payload
  // holds `part`.
  bool WaitFor(std::size_t skip, const std::string& topic,
               const std::string& part, std::chrono::milliseconds patience,
               std::string* payload = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    return received_.wait_for(lock, patience, [&] {
      for (std::size_t i = skip; i < messages_.size(); ++i) {
        if (messages_[i].topic == topic &&
            messages_[i].payload.find(part) != std::string::npos) {
          if (payload) *payload = messages_[i].payload;
          return true;
        }
      }
      return false;
    });
  }

 private:
  void Received(const mosquitto_message& m) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(
          {m.topic, std::string(static_cast<const char*>(m.payload),
                                static_cast<std::size_t>(m.payloadlen))});
    }
    received_.notify_all();
  }

  mosquitto* client_ = nullptr;
  bool connected_ = false;
  std::mutex mutex_;
  std::condition_variable received_;
  std::vector<Message> messages_;
};

// A child that ends with this process, its output in `log`.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) _exit(127);
    if (!freopen(log.c_str(), "w", stdout) ||
        dup2(fileno(stdout), STDERR_FILENO) < 0) {
      _exit(127);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    perror("bench: exec");
    _exit(127);
  }
  return pid;
}

int Stop(pid_t pid) {
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// The main thread's time on the CPU from the scheduler, in nanoseconds
// rather than clock ticks; -1 where the kernel does not keep it.
double SchedulerSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
  double nanoseconds = -1;
  if (!(stat >> nanoseconds)) return -1;
  return nanoseconds / 1e9;
}

std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)),
                     std::istreambuf_iterator<char>());
}

// One run of commands, `gap` apart; false when a command went astray.
bool RunCommands(Watcher* ha, StandIn* lampsrv, int commands, int qos,
                 std::chrono::milliseconds gap,
                 std::vector<double>* latencies) {
  for (int i = 0; i < commands; ++i) {
    std::this_thread::sleep_for(gap);
    bool on = i % 2 == 0;
    std::string payload = on ? "{\"state\":\"ON\"}" : "{\"state\":\"OFF\"}";
    std::string request = std::string(kUnit) + (on ? "ON" : "OFF");
    std::size_t arrivals = lampsrv->Count();
    std::size_t messages = ha->Count();
    Clock::time_point start = Clock::now();
    if (!ha->Publish(payload, qos)) {
      fprintf(stderr, "bench: publish failed\n");
      return false;
    }
    StandIn::Arrival arrival;
    if (!lampsrv->WaitForCommand(arrivals, std::chrono::seconds(5), &arrival)) {
      fprintf(stderr, "bench: no request for command %d (%s)\n", i + 1,
              payload.c_str());
      return false;
    }
    if (arrival.request != request) {
      fprintf(stderr, "bench: command %d (%s) asked lampsrv for %s\n", i + 1,
              payload.c_str(), arrival.request.c_str());
      return false;
    }
    latencies->push_back(Milliseconds(arrival.at - start));
    // The hub is done with it once it publishes the new state.
    std::string state = on ? "\"ON\"" : "\"OFF\"";
    if (!ha->WaitFor(messages, kStateTopic, state, std::chrono::seconds(5))) {
      fprintf(stderr, "bench: no state %s after command %d\n", state.c_str(),
              i + 1);
      return false;
    }
  }
  return true;
}

void Report(const std::string& what, std::vector<double> latencies) {
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
  };
  double p99 = at(0.99);
  printf(
      "  %s: %zu commands, median %.3f ms, p99 %.3f ms, max %.3f ms "
      "(target p99 < %.0f ms: %s)\n",
      what.c_str(), latencies.size(), at(0.5), p99, latencies.back(),
      kTargetP99Milliseconds, p99 < kTargetP99Milliseconds ? "met" : "missed");
}

struct Run {
  const char* what;
  int qos;
  std::chrono::milliseconds gap;
};

// Starts mosquitto (with `broker_settings` added to its config), the
// stand-in and the hub, waits for the lamp's discovery config, makes the
// runs, and measures the idle CPU for `idle_seconds` (none for 0). Stops
// everything it started; false when something failed (its logs kept).
bool Session(const char* hub_program, const char* title,
             const std::string& broker_settings, const std::vector<Run>& runs,
             int commands, int idle_seconds) {
  char dir_template[] = "/tmp/mqtt-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    perror("bench: mkdtemp");
    return false;
  }
  const std::string dir = dir_template;
  const std::string broker_log = dir + "/mosquitto.log";
  const std::string hub_log = dir + "/lampsrv-hub.log";
  printf("%s\n", title);
  fflush(stdout);

  // The broker: anonymous, no persistence, loopback only.
  int broker_port = FreePort();
  const std::string conf = dir + "/mosquitto.conf";
  {
    std::ofstream file(conf);
    const passwd* me = getpwuid(getuid());
    if (me) file << "user " << me->pw_name << "\n";
    file << "listener " << broker_port << " 127.0.0.1\n"
         << "allow_anonymous true\n"
         << "persistence false\n"
         << broker_settings;
  }
  pid_t broker = Spawn({kMosquitto, "-c", conf}, broker_log);
  pid_t hub = -1;
  // Every way out goes through here, the children stopped.
  auto finish = [&](const char* failure) {
    if (failure) {
      fprintf(stderr, "bench: %s (logs kept in %s)\n", failure, dir.c_str());
    }
    int hub_exit = Stop(hub);
    Stop(broker);
    if (failure) return false;
    if (hub_exit != 0) {
      fprintf(stderr, "bench: lampsrv-hub ended with %d; its log:\n%s",
              hub_exit, ReadAll(hub_log).c_str());
      return false;
    }
    std::filesystem::remove_all(dir);
    return true;
  };

  Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
  while (!Listening(broker_port)) {
    if (!Running(broker) || Clock::now() > give_up) {
      return finish("mosquitto did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  StandIn lampsrv;
  Watcher ha(broker_port);
  if (!ha.connected()) return finish("cannot connect to mosquitto");
  const std::string state_dir = dir + "/state";
  std::filesystem::create_directory(state_dir);
  hub = Spawn(
      {hub_program, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker_port),
       "--lampsrv", "127.0.0.1:" + std::to_string(lampsrv.port()), "--http",
       "127.0.0.1:" + std::to_string(FreePort()), "--state-dir", state_dir,
       "--appliances", "A3"},
      hub_log);
  // Ready once the lamp is announced and the hub says lampsrv is up.
  if (!ha.WaitFor(0, kConfigTopic, "\"unique_id\"", std::chrono::seconds(20)) ||
      !ha.WaitFor(0, kStatusTopic, "online", std::chrono::seconds(20))) {
    return finish("lampsrv-hub announced nothing");
  }

  for (const Run& run : runs) {
    std::vector<double> latencies;
    if (!RunCommands(&ha, &lampsrv, commands, run.qos, run.gap, &latencies)) {
      return finish("a command went astray");
    }
    Report(run.what, latencies);
    fflush(stdout);
  }

  if (idle_seconds > 0) {
    // Idle: connected, nothing to do. Let the last state settle first.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double before = CpuSeconds(hub);
    double scheduler_before = SchedulerSeconds(hub);
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    double cpu = CpuSeconds(hub) - before;
    double scheduler = SchedulerSeconds(hub) - scheduler_before;
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    printf(
        "  idle CPU, connected to the broker: utime+stime %.0f ms over %.1f "
        "s = %.1f ms CPU per minute (%.3f %%; counted in %ld ms ticks)\n",
        cpu * 1000, wall, cpu * 1000 * 60 / wall, cpu * 100 / wall,
        1000 / sysconf(_SC_CLK_TCK));
    if (scheduler_before >= 0) {
      printf(
          "  idle CPU, the hub's main thread by the scheduler: %.2f ms over "
          "%.1f s = %.2f ms CPU per minute (%.4f %%)\n",
          scheduler * 1000, wall, scheduler * 1000 * 60 / wall,
          scheduler * 100 / wall);
    }
  }
  return finish(nullptr);
}

// One GET /api/pages on a fresh connection; its time, or a negative one
// when nothing came within `patience`.
double TimedGet(int port, std::chrono::seconds patience) {
  Clock::time_point start = Clock::now();
  int sock = ConnectToLoopback(port);
  if (sock < 0) return -1;
  timeval limit{static_cast<time_t>(patience.count()), 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const char request[] =
      "GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Connection: close\r\n\r\n";
  std::string reply;
  if (send(sock, request, sizeof request - 1, MSG_NOSIGNAL) > 0) {
    char buf[4096];
    ssize_t got;
    while ((got = recv(sock, buf, sizeof buf, 0)) > 0) {
      reply.append(buf, static_cast<std::size_t>(got));
    }
  }
  close(sock);
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
  return Milliseconds(Clock::now() - start);
}

bool CanUnshare() {
  if (geteuid() != 0) return false;
  pid_t pid = Spawn({"/usr/bin/unshare", "--mount", "/bin/true"}, "/dev/null");
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// GETs while the broker's name server is silent, for `seconds`.
bool SilentNameServerSession(const char* hub_program, int seconds) {
  printf(
      "GET /api/pages while the broker's name does not resolve (the name "
      "server never answers):\n");
  fflush(stdout);
  if (!CanUnshare()) {
    printf("  skipped: needs root and unshare --mount\n");
    return true;
  }
  char dir_template[] = "/tmp/mqtt-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    perror("bench: mkdtemp");
    return false;
  }
  const std::string dir = dir_template;
  // A UDP socket on port 53 that takes every question and reads none.
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string server;
  for (int last = 53; last < 80 && server.empty(); ++last) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    std::string text = "127.83.0." + std::to_string(last);
    inet_pton(AF_INET, text.c_str(), &addr.sin_addr);
    if (bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      server = text;
    }
  }
  if (server.empty()) {
    fprintf(stderr, "bench: no loopback address free for port 53\n");
    close(silent);
    return false;
  }
  const std::string resolv = dir + "/resolv.conf";
  std::ofstream(resolv) << "nameserver " << server
                        << "\noptions timeout:30 attempts:1\n";
  int broker_port = FreePort();
  const std::string conf = dir + "/mosquitto.conf";
  {
    std::ofstream file(conf);
    const passwd* me = getpwuid(getuid());
    if (me) file << "user " << me->pw_name << "\n";
    file << "listener " << broker_port << " 127.0.0.1\n"
         << "allow_anonymous true\npersistence false\n";
  }
  pid_t broker = Spawn({kMosquitto, "-c", conf}, dir + "/mosquitto.log");
  StandIn lampsrv;
  int http_port = FreePort();
  const std::string state_dir = dir + "/state";
  std::filesystem::create_directory(state_dir);
  std::string command =
      "mount --bind " + resolv + " /etc/resolv.conf && exec " + hub_program +
      " --mqtt mqtt://mqtt-broker.home.arpa:" + std::to_string(broker_port) +
      " --lampsrv 127.0.0.1:" + std::to_string(lampsrv.port()) +
      " --http 127.0.0.1:" + std::to_string(http_port) + " --state-dir " +
      state_dir;
  pid_t hub = Spawn({"/usr/bin/unshare", "--mount", "--propagation", "private",
                     "/bin/sh", "-c", command},
                    dir + "/lampsrv-hub.log");
  Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
  while (!Listening(http_port) && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<double> latencies;
  int failed = 0;
  Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    double ms = TimedGet(http_port, std::chrono::seconds(5));
    if (ms < 0) {
      ++failed;
    } else {
      latencies.push_back(ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string log = ReadAll(dir + "/lampsrv-hub.log");
  bool hung = log.find("no address for mqtt-broker.home.arpa within") !=
              std::string::npos;
  int hub_exit = Stop(hub);
  Stop(broker);
  close(silent);
  if (latencies.empty() || !hung || hub_exit != 0) {
    fprintf(stderr, "bench: %s (logs kept in %s)\n",
            latencies.empty() ? "no GET answered"
            : !hung           ? "the lookup did not hang"
                              : "lampsrv-hub did not stop cleanly",
            dir.c_str());
    return false;
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
  };
  double p99 = at(0.99);
  printf(
      "  start-up and a reconnect, %d s: %zu GETs, median %.3f ms, p99 %.3f "
      "ms, max %.3f ms, %d unanswered within 5 s (target p99 < %.0f ms: "
      "%s)\n",
      seconds, latencies.size(), at(0.5), p99, latencies.back(), failed,
      kTargetGetP99Milliseconds,
      p99 < kTargetGetP99Milliseconds && failed == 0 ? "met" : "missed");
  std::filesystem::remove_all(dir);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: mqtt_bench LAMPSRV_HUB [commands per run] [idle "
            "seconds]\n");
    return 2;
  }
  int commands = argc > 2 ? std::atoi(argv[2]) : 500;
  int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  if (commands < 1 || idle_seconds < 1) {
    fprintf(stderr, "mqtt_bench: commands and idle seconds must be >= 1\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  mosquitto_lib_init();
  using std::chrono::milliseconds;
  bool ok =
      Session(argv[1],
              "publish on lampsrv/lampsrv/a1/set to the request at lampsrv, "
              "mosquitto as Debian ships it:",
              "",
              {{"50 ms apart, QoS 0", 0, milliseconds(50)},
               {"50 ms apart, QoS 1", 1, milliseconds(50)},
               {"back to back, QoS 0", 0, milliseconds(0)}},
              commands, idle_seconds) &&
      Session(argv[1], "the same with set_tcp_nodelay true in mosquitto.conf:",
              "set_tcp_nodelay true\n",
              {{"back to back, QoS 0", 0, milliseconds(0)},
               {"back to back, QoS 1", 1, milliseconds(0)}},
              commands, 0) &&
      SilentNameServerSession(argv[1], 15);
  mosquitto_lib_cleanup();
  return ok ? 0 : 1;
}
