// Times CM17A frames through the real serial layer: the whole frame against
// its nominal 41 x 30 ms, the shortest and longest phase between line
// changes, and the processor time a frame costs.
//
//   frame_bench [device [frames]]    (default /dev/ttyS0 and 5 frames)

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cm17a.h"

namespace {

using Clock = std::chrono::steady_clock;

// A phase, as the program can see it: from the return of the line change
// that set its lines to the call of the one that ends it. The lines change
// somewhere inside those calls, so the phase on the wire is no shorter.
Clock::time_point lastChangeReturned;
bool slept = false;
std::vector<double> phaseMs;

void EndPhase() {
  if (!slept) return;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() -
                                                        lastChangeReturned)
                  .count();
  phaseMs.push_back(ms);
  slept = false;
}

void TimedChangeLine(SerialHandle port, SerialLineOp op) {
  EndPhase();
  kSystemSerialPort.change_line(port, op);
  lastChangeReturned = Clock::now();
}

void TimedSleep(unsigned ms) {
  kSystemSerialPort.sleep_ms(ms);
  slept = true;
}

void TimedClose(SerialHandle port) {
  EndPhase();
  kSystemSerialPort.close(port);
}

const SerialPortOps kTimedPort = {kSystemSerialPort.open, TimedChangeLine,
                                  TimedSleep, TimedClose};

// User and system time of this process.
double CpuMs() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  ULARGE_INTEGER k, u;
  k.LowPart = kernel.dwLowDateTime;
  k.HighPart = kernel.dwHighDateTime;
  u.LowPart = user.dwLowDateTime;
  u.HighPart = user.dwHighDateTime;
  return static_cast<double>(k.QuadPart + u.QuadPart) / 1e4;
#else
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  const char* device = argc > 1 ? argv[1] : "\\\\.\\COM1";
#else
  const char* device = argc > 1 ? argv[1] : "/dev/ttyS0";
#endif
  const int kFrames = argc > 2 ? atoi(argv[2]) : 5;
  if (kFrames < 1) return 2;
  Cm17aUsePortOps(&kTimedPort);
  Cm17aUseDevicePath(device);
  double totalMs = 0, bestMs = 1e9, worstMs = 0;
  double cpuStart = CpuMs();
  for (int i = 0; i < kFrames; ++i) {
    Clock::time_point start = Clock::now();
    if (Cm17aSendCommand(0, "A1ON") != 1) {
      fprintf(stderr, "frame_bench: %s\n", Cm17aOpenFailureText());
      return 1;
    }
    double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    totalMs += ms;
    if (ms < bestMs) bestMs = ms;
    if (ms > worstMs) worstMs = ms;
  }
  double cpuMs = (CpuMs() - cpuStart) / kFrames;
  double meanMs = totalMs / kFrames;
  printf("device            %s\n", device);
  std::sort(phaseMs.begin(), phaseMs.end());
  size_t phases = phaseMs.size();
  printf("frames            %d (%zu phases)\n", kFrames, phases);
  printf("frame mean        %.3f ms (nominal 1230 ms)\n", meanMs);
  printf("frame best        %.3f ms\n", bestMs);
  printf("frame worst       %.3f ms\n", worstMs);
  printf("ratio mean        %.5f\n", meanMs / 1230.0);
  printf("ratio worst       %.5f\n", worstMs / 1230.0);
  size_t under = 0;
  while (under < phases && phaseMs[under] < 15.0) ++under;
  printf("phase shortest    %.4f ms (%zu under 15 ms)\n", phaseMs.front(),
         under);
  printf("phase median      %.4f ms\n", phaseMs[phases / 2]);
  printf("phase 99th pct    %.4f ms\n", phaseMs[phases * 99 / 100]);
  printf("phase longest     %.4f ms\n", phaseMs.back());
  double phaseSum = 0;
  for (double ms : phaseMs) phaseSum += ms;
  // What the frame spends outside its phases: opening and closing the
  // port, and the line changes themselves.
  printf("outside phases    %.3f ms per frame\n", meanMs - phaseSum / kFrames);
  printf("cpu per frame     %.2f ms (%.2f%% of the frame)\n", cpuMs,
         100.0 * cpuMs / meanMs);
  return 0;
}
