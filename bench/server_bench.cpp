// LOAD requests per second over loopback, one client after the other,
// against lampsrv and against a minimal accept/recv/send/close loop serving
// the same bytes (the ceiling), in alternating rounds so that both see the
// same machine; then lampsrv's CPU time while idle. lampsrv logs to a pipe,
// as under a service manager, and its log is counted as it comes.
//
//   server_bench LAMPSRV HOUSE_FILE [requests] [idle seconds]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Listen(int port) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(sock, 5) != 0) {
    perror("ceiling bind/listen");
    exit(1);
  }
  return sock;
}

// One request; the reply, or "" when the server could not be reached.
std::string Request(int port, const char* text) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    send(sock, text, strlen(text), MSG_NOSIGNAL);
    char buf[65536];
    ssize_t got;
    while ((got = recv(sock, buf, sizeof buf, 0)) > 0) reply.append(buf, got);
  }
  close(sock);
  return reply;
}

// The ceiling: what any server of this protocol must at least do.
pid_t StartCeiling(int port, const std::string& reply) {
  int sock = Listen(port);
  pid_t pid = fork();
  if (pid != 0) {
    close(sock);
    return pid;
  }
  static char buf[64000];
  for (;;) {
    int conn = accept(sock, nullptr, nullptr);
    if (conn < 0) continue;
    recv(conn, buf, sizeof buf - 1, 0);
    send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(conn);
  }
}

// Reads lampsrv's log to its end in a child of its own; the byte and line
// counts come back through `*counts` when lampsrv has exited.
pid_t StartLogReader(int logFd, int* counts) {
  int countPipe[2];
  if (pipe(countPipe) != 0) exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(countPipe[0]);
    static char buf[65536];
    unsigned long long bytes = 0, lines = 0;
    ssize_t got;
    while ((got = read(logFd, buf, sizeof buf)) > 0) {
      bytes += static_cast<unsigned long long>(got);
      for (ssize_t i = 0; i < got; ++i) lines += buf[i] == '\n';
    }
    unsigned long long result[2] = {bytes, lines};
    if (write(countPipe[1], result, sizeof result) != sizeof result) _exit(1);
    _exit(0);
  }
  close(countPipe[1]);
  close(logFd);
  *counts = countPipe[0];
  return pid;
}

pid_t StartLampsrv(const char* lampsrv, const char* workdir, int port,
                   int* keyboard, int* log) {
  int keys[2], output[2];
  if (pipe(keys) != 0 || pipe(output) != 0) exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(keys[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    close(keys[0]);
    close(keys[1]);
    close(output[0]);
    close(output[1]);
    if (chdir(workdir) != 0) _exit(1);
    std::string portText = std::to_string(port);
    execl(lampsrv, lampsrv, "0", portText.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(keys[0]);
  close(output[1]);
  *keyboard = keys[1];
  *log = output[0];
  return pid;
}

// Seconds for one LOAD request.
double TimeRequest(int port, size_t expectedLength) {
  auto start = std::chrono::steady_clock::now();
  if (Request(port, "LOAD\n").size() != expectedLength) {
    fprintf(stderr, "server_bench: short reply from port %d\n", port);
    exit(1);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// User plus system CPU seconds of a process, from /proc.
double CpuSeconds(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* stat = fopen(path.c_str(), "r");
  if (!stat) return -1;
  char line[1024] = {};
  if (!fgets(line, sizeof line, stat)) line[0] = 0;
  fclose(stat);
  const char* fields = strrchr(line, ')');
  unsigned long utime = 0, stime = 0;
  if (!fields || sscanf(fields + 2,
                        "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u "
                        "%*u %lu %lu",
                        &utime, &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr,
            "usage: server_bench LAMPSRV HOUSE_FILE [requests] [idle]\n");
    return 2;
  }
  int requests = argc > 3 ? atoi(argv[3]) : 2000;
  int idleSeconds = argc > 4 ? atoi(argv[4]) : 30;
  char workdir[] = "/tmp/lampsrv-bench-XXXXXX";
  if (!mkdtemp(workdir)) return 1;
  std::string copy =
      std::string("cp ") + argv[2] + " " + workdir + "/lampsrv.xml";
  if (system(copy.c_str()) != 0) return 1;

  const int kLampsrvPort = 18080, kCeilingPort = 18081;
  char program[4096];
  if (!realpath(argv[1], program)) return 1;
  int keyboard = -1, log = -1, logCounts = -1;
  pid_t lampsrv = StartLampsrv(program, workdir, kLampsrvPort, &keyboard, &log);
  pid_t logReader = StartLogReader(log, &logCounts);
  std::string listing;
  for (int i = 0; i < 100 && listing.empty(); ++i) {
    usleep(50000);
    listing = Request(kLampsrvPort, "LOAD\n");
  }
  if (listing.empty()) {
    fprintf(stderr, "server_bench: lampsrv did not answer\n");
    return 1;
  }
  pid_t ceiling = StartCeiling(kCeilingPort, listing);

  // One request to each in turn, each server first every other time, so
  // that a change in the machine's load or clock speed falls on both. The
  // spread is that of the ratio over rounds of a tenth of the requests.
  double lampsrvCpu = CpuSeconds(lampsrv), ceilingCpu = CpuSeconds(ceiling);
  const int kRounds = 10;
  int perRound = requests / kRounds > 0 ? requests / kRounds : 1;
  double ceilingSeconds = 0, lampsrvSeconds = 0;
  double lowest = 1e9, highest = 0;
  for (int round = 0; round < kRounds; ++round) {
    double c = 0, l = 0;
    for (int i = 0; i < perRound; ++i) {
      if (i % 2 == 0) c += TimeRequest(kCeilingPort, listing.size());
      l += TimeRequest(kLampsrvPort, listing.size());
      if (i % 2 != 0) c += TimeRequest(kCeilingPort, listing.size());
    }
    ceilingSeconds += c;
    lampsrvSeconds += l;
    if (c / l < lowest) lowest = c / l;
    if (c / l > highest) highest = c / l;
  }
  lampsrvCpu = CpuSeconds(lampsrv) - lampsrvCpu;
  ceilingCpu = CpuSeconds(ceiling) - ceilingCpu;
  kill(ceiling, SIGKILL);
  waitpid(ceiling, nullptr, 0);
  int served = perRound * kRounds;

  double cpuBefore = CpuSeconds(lampsrv);
  sleep(static_cast<unsigned>(idleSeconds));
  double idleCpu = CpuSeconds(lampsrv) - cpuBefore;

  if (write(keyboard, "x", 1) != 1) kill(lampsrv, SIGTERM);
  int status = 0;
  waitpid(lampsrv, &status, 0);
  unsigned long long counts[2] = {0, 0};
  if (read(logCounts, counts, sizeof counts) != sizeof counts) return 1;
  waitpid(logReader, nullptr, 0);
  std::string cleanup = std::string("rm -rf ") + workdir;
  if (system(cleanup.c_str()) != 0) return 1;

  printf("listing           %zu bytes\n", listing.size());
  printf("requests          %d each, one client after the other, in turn\n",
         served);
  printf("ceiling loop      %.0f LOAD requests/s\n", served / ceilingSeconds);
  printf("lampsrv           %.0f LOAD requests/s\n", served / lampsrvSeconds);
  printf("ratio             %.3f (rounds %.3f to %.3f)\n",
         ceilingSeconds / lampsrvSeconds, lowest, highest);
  printf("CPU per request    ceiling %.1f us, lampsrv %.1f us\n",
         ceilingCpu * 1e6 / served, lampsrvCpu * 1e6 / served);
  printf("log to a pipe     %llu lines, %llu bytes in all\n", counts[1],
         counts[0]);
  printf("idle CPU          %.3f s over %d s\n", idleCpu, idleSeconds);
  printf("exit code         %d\n",
         WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
