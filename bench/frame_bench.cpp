// Times one CM17A frame through the real serial layer: the whole frame
// against its nominal 41 x 30 ms, and the shortest and longest phase.
//
//   frame_bench [device]    (default /dev/ttyS0; any tty will do)

#include <chrono>
#include <cstdio>

#include "cm17a.h"

namespace {

using Clock = std::chrono::steady_clock;

double phaseShortestMs = 1e9, phaseLongestMs = 0;
int phases = 0;

void TimedSleep(unsigned ms) {
  Clock::time_point start = Clock::now();
  kSystemSerialPort.sleep_ms(ms);
  double took =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (took < phaseShortestMs) phaseShortestMs = took;
  if (took > phaseLongestMs) phaseLongestMs = took;
  ++phases;
}

const SerialPortOps kTimedPort = {kSystemSerialPort.open,
                                  kSystemSerialPort.change_line, TimedSleep,
                                  kSystemSerialPort.close};

}  // namespace

int main(int argc, char** argv) {
  const char* device = argc > 1 ? argv[1] : "/dev/ttyS0";
  Cm17aUsePortOps(&kTimedPort);
  Cm17aUseDevicePath(device);
  const int kFrames = 5;
  double totalMs = 0, worstMs = 0;
  for (int i = 0; i < kFrames; ++i) {
    Clock::time_point start = Clock::now();
    if (Cm17aSendCommand(0, "A1ON") != 1) {
      fprintf(stderr, "frame_bench: cannot open %s\n", device);
      return 1;
    }
    double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    totalMs += ms;
    if (ms > worstMs) worstMs = ms;
  }
  double meanMs = totalMs / kFrames;
  printf("device            %s\n", device);
  printf("frames            %d (%d phases)\n", kFrames, phases);
  printf("frame mean        %.2f ms (nominal 1230 ms)\n", meanMs);
  printf("frame worst       %.2f ms\n", worstMs);
  printf("ratio             %.4f\n", meanMs / 1230.0);
  printf("phase shortest    %.3f ms\n", phaseShortestMs);
  printf("phase longest     %.3f ms\n", phaseLongestMs);
  return 0;
}
