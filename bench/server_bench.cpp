// LOAD requests per second over loopback, one client after the other,
// against lampsrv and against a minimal accept/recv/send/close loop serving
// the same bytes (the ceiling); then lampsrv's CPU time while idle.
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

pid_t StartLampsrv(const char* lampsrv, const char* workdir, int port,
                   int* keyboard) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[0], STDIN_FILENO);
    close(pipeFds[1]);
    if (!freopen("/dev/null", "w", stdout) || chdir(workdir) != 0) _exit(1);
    std::string portText = std::to_string(port);
    execl(lampsrv, lampsrv, "0", portText.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[0]);
  *keyboard = pipeFds[1];
  return pid;
}

double RequestsPerSecond(int port, int requests, size_t expectedLength) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    if (Request(port, "LOAD\n").size() != expectedLength) {
      fprintf(stderr, "server_bench: short reply from port %d\n", port);
      exit(1);
    }
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return requests / took.count();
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
  int keyboard = -1;
  pid_t lampsrv = StartLampsrv(program, workdir, kLampsrvPort, &keyboard);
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

  double ceilingRate =
      RequestsPerSecond(kCeilingPort, requests, listing.size());
  double lampsrvRate =
      RequestsPerSecond(kLampsrvPort, requests, listing.size());
  kill(ceiling, SIGKILL);
  waitpid(ceiling, nullptr, 0);

  double cpuBefore = CpuSeconds(lampsrv);
  sleep(static_cast<unsigned>(idleSeconds));
  double idleCpu = CpuSeconds(lampsrv) - cpuBefore;

  if (write(keyboard, "x", 1) != 1) kill(lampsrv, SIGTERM);
  int status = 0;
  waitpid(lampsrv, &status, 0);
  std::string cleanup = std::string("rm -rf ") + workdir;
  if (system(cleanup.c_str()) != 0) return 1;

  printf("listing           %zu bytes\n", listing.size());
  printf("requests          %d each, one client after the other\n", requests);
  printf("ceiling loop      %.0f LOAD requests/s\n", ceilingRate);
  printf("lampsrv           %.0f LOAD requests/s\n", lampsrvRate);
  printf("ratio             %.3f\n", lampsrvRate / ceilingRate);
  printf("idle CPU          %.3f s over %d s\n", idleCpu, idleSeconds);
  printf("exit code         %d\n",
         WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
