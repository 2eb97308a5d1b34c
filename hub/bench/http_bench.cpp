// lampsrv-hub's web API under load, against a slow stand-in for lampsrv
// (1.2 s a request, as one frame on the air; the tests' FakeLampsrv) in a
// thread of this process:
//
// 1. GET /api/pages requests per second, over keep-alive connections;
// 2. the latency of GET /api/pages, one request after the other, while a
//    house dim of 32 steps after another keeps lampsrv busy (the hub's
//    link to lampsrv is in flight all the while): median, 99th percentile
//    and worst;
// 3. the hub's resident memory with no event stream and with 64 open, and
//    its CPU time over a few idle seconds with those 64 streams open.
//
//   http_bench LAMPSRV_HUB [seconds per phase]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_lampsrv.h"
#include "loopback.h"
#include "proc_stat.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrameMilliseconds = 1200;
constexpr int kStreams = 64;
constexpr int kThroughputConnections = 4;

// The hub takes 8 event streams from one address: the streams come from
// 127.0.0.2 on, 8 from each (`source` 0 is 127.0.0.1 itself).
int Connect(int port, int source = 0) {
  int sock = -1;
  if (source == 0) {
    sock = ConnectToLoopback(port);
  } else {
    sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + (source - 1) / 8);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(sock);
      sock = -1;
    }
  }
  if (sock < 0) return -1;
  int yes = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return sock;
}

// A listing of 4 pages of 8 units, about what a house has.
std::string Listing() {
  std::string text;
  for (char house = 'A'; house <= 'D'; ++house) {
    text += "--PAGE--\nRoom ";
    text += house;
    text += "\n";
    for (int unit = 1; unit <= 8; ++unit) {
      text += house + std::to_string(unit) + "\nLamp number " +
              std::to_string(unit) + "\n";
    }
  }
  return text;
}

// lampsrv's protocol, slowly: one client at a time, the listing for LOAD at
// once, every other request (STATUS too) echoed after a frame's time.
void ServeSlowly(FakeLampsrv& lampsrv) {
  lampsrv.listing = Listing();
  lampsrv.one_at_a_time = true;
  lampsrv.answer = [](const std::string& request) {
    FakeLampsrv::Answer how;
    if (request.compare(0, 3, "LOA") != 0) {
      how.kind = FakeLampsrv::Answer::Kind::kText;
      how.text = request;
      how.delay = std::chrono::milliseconds(kFrameMilliseconds);
    }
    return how;
  };
}

// One keep-alive HTTP/1.1 client.
class Client {
 public:
  explicit Client(int port, int source = 0)
      : port_(port), sock_(Connect(port, source)) {}
  ~Client() {
    if (sock_ >= 0) close(sock_);
  }
  bool ok() const { return sock_ >= 0; }

  // The status, and the body in `body`; 0 when the connection failed.
  int Request(const std::string& method, const std::string& path,
              const std::string& body = "", std::string* reply = nullptr) {
    std::string text = method + " " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                       "\r\n";
    if (!body.empty()) {
      text += "Content-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n" + body;
    if (send(sock_, text.data(), text.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(text.size())) {
      return 0;
    }
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive()) return 0;
    }
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    int status = std::atoi(head.c_str() + 9);
    std::size_t length = 0;
    std::size_t at = head.find("Content-Length: ");
    if (at != std::string::npos)
      length = std::strtoul(&head[at + 16], nullptr, 10);
    while (buffer_.size() < length) {
      if (!Receive()) return 0;
    }
    if (reply) *reply = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return status;
  }

  // Sends GET /api/events and reads until the first event has come.
  bool OpenStream() {
    std::string text =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\n\r\n";
    send(sock_, text.data(), text.size(), MSG_NOSIGNAL);
    while (buffer_.find("event: pages") == std::string::npos) {
      if (!Receive()) return false;
    }
    bool ok = buffer_.compare(0, 12, "HTTP/1.1 200") == 0;
    buffer_.clear();
    return ok;
  }

 private:
  bool Receive() {
    char buf[65536];
    ssize_t got = recv(sock_, buf, sizeof buf, 0);
    if (got <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(got));
    return true;
  }

  int port_;
  int sock_;
  std::string buffer_;
};

pid_t StartHub(const char* program, int lampsrv_port, int http_port,
               const std::string& state_dir) {
  std::string lampsrv = "127.0.0.1:" + std::to_string(lampsrv_port);
  std::string http = "127.0.0.1:" + std::to_string(http_port);
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    execl(program, program, "--lampsrv", lampsrv.c_str(), "--http",
          http.c_str(), "--state-dir", state_dir.c_str(),
          static_cast<char*>(nullptr));
    perror("bench: exec lampsrv-hub");
    _exit(127);
  }
  return pid;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: http_bench LAMPSRV_HUB [seconds per phase]\n");
    return 2;
  }
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  signal(SIGPIPE, SIG_IGN);

  FakeLampsrvThread lampsrv(ServeSlowly);
  int lampsrv_port = lampsrv.port();

  char state_dir[] = "/tmp/http-bench-XXXXXX";
  if (mkdtemp(state_dir) == nullptr) {
    perror("bench: mkdtemp");
    return 1;
  }
  int http_port = FreePort();
  pid_t hub = StartHub(argv[1], lampsrv_port, http_port, state_dir);
  // Ready once the pages list lampsrv's units.
  Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    Client probe(http_port);
    std::string pages;
    if (probe.ok() && probe.Request("GET", "/api/pages", "", &pages) == 200 &&
        pages.find("\"lampsrv\":\"up\"") != std::string::npos) {
      break;
    }
    if (Clock::now() > give_up) {
      fprintf(stderr, "bench: lampsrv-hub did not come up\n");
      kill(hub, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string sample;
  Client(http_port).Request("GET", "/api/pages", "", &sample);
  printf("GET /api/pages: %zu bytes, 4 pages of 8 units\n", sample.size());

  // 1. Throughput.
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int i = 0; i < kThroughputConnections; ++i) {
    clients.emplace_back([&] {
      Client client(http_port);
      while (Clock::now() < until) {
        if (client.Request("GET", "/api/pages") != 200) {
          failed = true;
          return;
        }
        ++done;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  if (failed) fprintf(stderr, "bench: a request failed\n");
  printf("throughput: %.0f requests/s (%d keep-alive connections, %d s)\n",
         static_cast<double>(done) / seconds, kThroughputConnections, seconds);

  // 2. Latency while lampsrv is busy sending dim frames.
  std::atomic<bool> dimming{true};
  std::atomic<int> dims{0};
  std::thread dimmer([&] {
    Client client(http_port);
    while (dimming) {
      if (client.Request("POST", "/api/houses/A",
                         "{\"command\":\"dim\",\"steps\":32}") != 200) {
        break;
      }
      ++dims;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> latencies;
  {
    Client client(http_port);
    until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      Clock::time_point start = Clock::now();
      if (client.Request("GET", "/api/pages") != 200) {
        fprintf(stderr, "bench: a request failed during the dim\n");
        break;
      }
      latencies.push_back(Milliseconds(Clock::now() - start));
    }
  }
  dimming = false;
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    auto at = [&](double q) {
      return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
    };
    printf(
        "latency with frames on the air: median %.3f ms, p99 %.3f ms, "
        "worst %.3f ms over %zu requests (target p99 < 10 ms)\n",
        at(0.5), at(0.99), latencies.back(), latencies.size());
  }

  // 3. Memory with 64 event streams, and idle CPU with them open.
  long before = ResidentKiB(hub);
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<Client>(http_port, i + 1));
    if (!streams.back()->ok() || !streams.back()->OpenStream()) {
      fprintf(stderr, "bench: event stream %d did not open\n", i + 1);
      break;
    }
  }
  long after = ResidentKiB(hub);
  printf("resident memory: %ld KiB without event streams, %ld KiB with %zu\n",
         before, after, streams.size());
  // Let the last dim finish (it holds the link), then sit idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(kFrameMilliseconds));
  double cpu_before = CpuSeconds(hub);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  printf("idle CPU with %zu event streams open: %.2f s over %d s\n",
         streams.size(), CpuSeconds(hub) - cpu_before, seconds);

  streams.clear();
  kill(hub, SIGTERM);
  int status = 0;
  waitpid(hub, &status, 0);
  dimmer.join();  // its connection closed with the hub
  std::filesystem::remove_all(state_dir);
  printf("lampsrv-hub ended with %d; %d house dims of 32 steps went out\n",
         WIFEXITED(status) ? WEXITSTATUS(status) : -1, dims.load());
  return 0;
}
